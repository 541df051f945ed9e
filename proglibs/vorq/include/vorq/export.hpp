/*
 * Defines the macro that makes marked declarations visible across the shared library's boundary.
 */
#pragma once

#if defined(_WIN32)
#if defined(VORQ_BUILDING)
#define VORQ_API __declspec(dllexport)
#else
#define VORQ_API __declspec(dllimport)
#endif
#else
#define VORQ_API __attribute__((visibility("default")))
#endif
