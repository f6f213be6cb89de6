/* Force-included ahead of every zstd source of the image. It fills zstd's documented
 * freestanding seam (common/zstd_deps.h): the library's memory routines become compiler
 * builtins, which resolve to the image's own memcpy, memmove and memset, and its allocation
 * macros yield nothing, so the library references no allocator at all. The image only ever
 * gives zstd a static context (ZSTD_initStaticDCtx) in unpacker-heap memory. */
#ifndef BOOT_ZSTD_IMAGE_DEPS_H
#define BOOT_ZSTD_IMAGE_DEPS_H

#define ZSTD_DEPS_COMMON
#define ZSTD_DEPS_MALLOC

#include <limits.h>
#include <stddef.h>

#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))

#define ZSTD_malloc(s) ((void)(s), (void*)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void*)0)
#define ZSTD_free(p) ((void)(p))

#endif
