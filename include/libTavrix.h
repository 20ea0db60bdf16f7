/*
 * libTavrix: numerical routines for X-ray area-detector frames and
 * small-angle scattering curves.
 *
 * This is the library's one public header. The part a C host sees comes
 * first: the KV_ entry points, the message callback and the C-linkage
 * workers. The C++ parts (the statistics, fitting and analysis workers and
 * the object-stream classes) follow behind __cplusplus.
 *
 * General contract, unless a function says otherwise:
 *  - every buffer belongs to the caller; nothing is written past a stated
 *    capacity, and nothing is read past a stated length;
 *  - functions keep no state between calls and may run concurrently on
 *    separate buffers; the exceptions (the callback global, the moments
 *    work buffer, the fitting engine) say so;
 *  - failures are results (a negative status or a zero byte count); nothing
 *    throws across the boundary and nothing aborts the host.
 */
#ifndef LIBTAVRIX_H
#define LIBTAVRIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define TAVRIX_API
#elif defined(__GNUC__)
#  define TAVRIX_API __attribute__((visibility("default")))
#else
#  define TAVRIX_API
#endif

#ifdef __cplusplus
struct CNiraSys;
extern "C" {
#else
#include <stdbool.h>
/** Opaque host type; the library only passes pointers to it on. */
typedef struct CNiraSys CNiraSys;
#endif

/* ==== BEGIN Library frame C interface ==== */

/**
 * Host message callback.
 * @param system opaque host pointer, passed through untouched
 * @param code   message code: 1 = text message, 32 = progress
 * @param value  code 32: low 16 bits state (0 running, 1 finished),
 *               high 16 bits percentage; not read for code 1
 * @param data   zero-terminated text
 * @return a host-defined value; nothing in the library reads it
 */
typedef int (*MessageCallback)(CNiraSys *system, uint32_t code, uint32_t value, void *data);

/**
 * The current host message callback. Holds the built-in callback from load
 * until the first KV_SetCallback. A plain, unguarded variable: install the
 * callback before other threads read it. Nothing inside the library calls it.
 */
TAVRIX_API extern MessageCallback _sFuncCB;

/**
 * Library version. Writes four 16-bit numbers, least significant first:
 * for version 0.0.3.78 the array holds 78, 3, 0, 0 (read as one
 * little-endian 64-bit number: 196686).
 * @param versionParts four writable 16-bit numbers
 * @return 0
 */
TAVRIX_API int32_t KV_GetVersion(uint16_t *versionParts);

/**
 * Installs a host message callback in _sFuncCB. Any value, null included, is
 * stored unchanged. Not thread safe (see _sFuncCB).
 * @return the callback held before
 */
TAVRIX_API MessageCallback KV_SetCallback(MessageCallback callback);

/** @return the built-in callback (LibKorvex::DefaultCallback), whatever _sFuncCB holds. */
TAVRIX_API MessageCallback KV_GetDefaultCallback(void);

/* ==== END Library frame C interface ==== */

/* ==== BEGIN Block codecs C interface ==== */
/* ==== END Block codecs C interface ==== */

/* ==== BEGIN Zero-run packer C interface ==== */
/* ==== END Zero-run packer C interface ==== */

/* ==== BEGIN CBF codec C interface ==== */
/* ==== END CBF codec C interface ==== */

/* ==== BEGIN Byte shuffle C interface ==== */
/* ==== END Byte shuffle C interface ==== */

/* ==== BEGIN Pixel conversion C interface ==== */
/* ==== END Pixel conversion C interface ==== */

/* ==== BEGIN Detector statistics C interface ==== */
/* ==== END Detector statistics C interface ==== */

/* ==== BEGIN Scattering analysis C interface ==== */
/* ==== END Scattering analysis C interface ==== */

#ifdef __cplusplus
} /* extern "C" */

/* ==== BEGIN Library frame C++ interface ==== */
namespace LibKorvex {
/**
 * The built-in message callback. Never reads `system`; always returns 0.
 *  - code 1: prints "libKorvex:<text>\n" (the line cut to 4095 characters);
 *  - code 32, state 0: prints "<percentage>%: <text>\r" (no line feed);
 *  - code 32, state 1: prints a line break and the line "done.";
 *  - anything else: prints nothing.
 * Thread safe (its buffer is on the stack), though lines may interleave.
 */
TAVRIX_API int DefaultCallback(CNiraSys *system, uint32_t code, uint32_t value, void *data);
} // namespace LibKorvex
/* ==== END Library frame C++ interface ==== */

/* ==== BEGIN Detector statistics C++ interface ==== */
/* ==== END Detector statistics C++ interface ==== */

/* ==== BEGIN Object stream file C++ interface ==== */
/* ==== END Object stream file C++ interface ==== */

/* ==== BEGIN Least-squares fitting C++ interface ==== */
/* ==== END Least-squares fitting C++ interface ==== */

/* ==== BEGIN Scattering models C++ interface ==== */
/* ==== END Scattering models C++ interface ==== */

/* ==== BEGIN Scattering analysis C++ interface ==== */
/* ==== END Scattering analysis C++ interface ==== */

#endif /* __cplusplus */

#endif /* LIBTAVRIX_H */
