/*
 * Exports marked symbols while building the library, imports them for users.
 */
#pragma once

#if defined(_WIN32)
#if defined(DATETIME_BUILDING)
#define DATETIME_API __declspec(dllexport)
#else
#define DATETIME_API __declspec(dllimport)
#endif
#else
// Holds even under -fvisibility=hidden.
#define DATETIME_API __attribute__((visibility("default")))
#endif
