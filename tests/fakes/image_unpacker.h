// The image's own unpacker, run on the host: the objects of the image build (unpack.cpp,
// string.cpp and the freestanding zstd) combined into one object whose every symbol carries the
// prefix image_, so that nothing of it replaces or clashes with the hosted libraries or libc's
// string routines. Host programs (the in-place test, the benchmark) call it through these
// declarations; image_unpacker.cpp supplies what the objects need from their surroundings.
#pragma once

#include <cstddef>

#include "boot/core/unpack.h"

struct ZSTD_DCtx_s;

extern "C" {
size_t image_ZSTD_estimateDCtxSize(void);
ZSTD_DCtx_s* image_ZSTD_initStaticDCtx(void* workspace, size_t size);
size_t image_ZSTD_findFrameCompressedSize(const void* src, size_t size);
size_t image_ZSTD_decompressDCtx(ZSTD_DCtx_s* ctx, void* dst, size_t capacity, const void* src, size_t size);
unsigned image_ZSTD_isError(size_t code);
}

u64 image_unpack_payload_from(const payload_view& payload, u64 output, u64 virtual_base, decompress_error_fn callback)
    __asm__("image__Z19unpack_payload_fromRK12payload_viewmmPFvPKcE");
