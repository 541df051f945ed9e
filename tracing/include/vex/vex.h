/* vex: trace records and fatal diagnostics, callable from C and C++. */
#ifndef VEX_VEX_H
#define VEX_VEX_H

#if defined(_WIN32)
#if defined(VEX_BUILDING)
#define VEX_API __declspec(dllexport)
#else
#define VEX_API __declspec(dllimport)
#endif
#else
#define VEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What vex_trc_msg and vex_sds_fatal hand to the matching _log call. It only points at the
 * caller's text, which must stay alive until the _log call returns; nothing is allocated, so a
 * message that is never logged costs nothing. */
typedef struct vex_message {
  int kind;         /* 0: trace, 1: diagnostic */
  int severity;     /* diagnostics: 1 is fatal */
  int code;         /* diagnostics: the diagnostic code */
  const char* text; /* never null */
} vex_message;

/* Non-zero when records of `level` are wanted (level 1 and up; 0 switches tracing off). */
VEX_API int trace_enabled(int level);
VEX_API vex_message vex_trc_msg(const char* text);
VEX_API int vex_trc_log(const char* file, int line, const char* function, const char* tag,
                        vex_message message);
/* A fatal diagnostic is recorded and returns: it never ends the program. Fatal (1) is the only
 * severity vex knows; a diagnostic of any other severity is recorded as fatal all the same, since
 * dropping a report is worse than overstating it. */
VEX_API vex_message vex_sds_fatal(int severity, int code, const char* text);
VEX_API int vex_sds_log(const char* file, int line, const char* function, const char* tag,
                        vex_message message);

#ifdef __cplusplus
}
#endif

#endif
