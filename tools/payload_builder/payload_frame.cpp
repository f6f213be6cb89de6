// Compression of the payload with the host's zstd library (see payload_frame.h).
#include "tools/payload_builder/payload_frame.h"

#include <cstdio>
#include <cstring>
#include <memory>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>

namespace {

struct cctx_deleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using cctx_ptr = std::unique_ptr<ZSTD_CCtx, cctx_deleter>;

std::string zstd_failure(const char* step, size_t result) {
    return std::string("zstd: ") + step + ": " + ZSTD_getErrorName(result);
}

// The level's parameters for content of this size (so the match tables fit the content, as when
// the size is known) with the window forced to 2^27, no content size and a checksum.
std::string set_parameters(ZSTD_CCtx* context, int level, size_t content_size) {
    ZSTD_compressionParameters sized = ZSTD_getCParams(level, content_size, 0);
    const struct {
        ZSTD_cParameter parameter;
        int value;
    } settings[] = {
        {ZSTD_c_compressionLevel, level},
        {ZSTD_c_windowLog, PAYLOAD_WINDOW_LOG},
        {ZSTD_c_hashLog, int(sized.hashLog)},
        {ZSTD_c_chainLog, int(sized.chainLog)},
        {ZSTD_c_searchLog, int(sized.searchLog)},
        {ZSTD_c_minMatch, int(sized.minMatch)},
        {ZSTD_c_targetLength, int(sized.targetLength)},
        {ZSTD_c_strategy, int(sized.strategy)},
        {ZSTD_c_checksumFlag, 1},
        {ZSTD_c_contentSizeFlag, 0},
    };
    for (const auto& s : settings) {
        size_t result = ZSTD_CCtx_setParameter(context, s.parameter, s.value);
        if (ZSTD_isError(result)) return zstd_failure("setting a compression parameter", result);
    }
    return {};
}

// Streams the content in, then ends the frame with no input left. The size is never pledged:
// given the whole input in the call that ends the frame (or a known size), the library would
// shrink the window to fit the content, and the header would no longer carry window 2^27.
std::string compress_unpledged(ZSTD_CCtx* context, std::span<const u8> content, std::vector<u8>& frame) {
    frame.assign(ZSTD_compressBound(content.size()) + ZSTD_CStreamOutSize(), 0);
    ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
    ZSTD_inBuffer in = {content.data(), content.size(), 0};
    for (;;) {
        bool ending = in.pos == in.size;
        size_t left = ZSTD_compressStream2(context, &out, &in, ending ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) return zstd_failure("compressing", left);
        if (ending && left == 0) break;
        if (out.pos == out.size) return "zstd: output buffer exhausted";
    }
    frame.resize(out.pos);
    return {};
}

// The frame holds exactly the content: one frame, decompressing to the same bytes.
std::string verify_round_trip(std::span<const u8> frame, std::span<const u8> content) {
    size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frame_size) || frame_size != frame.size()) return "zstd: output is not exactly one frame";
    std::vector<u8> check(content.size() + 1);
    size_t produced = ZSTD_decompress(check.data(), check.size(), frame.data(), frame.size());
    if (ZSTD_isError(produced)) return zstd_failure("decompressing the new frame", produced);
    if (produced != content.size() || std::memcmp(check.data(), content.data(), content.size()) != 0)
        return "zstd: the new frame does not decompress to the payload content";
    return {};
}

}  // namespace

std::string check_frame_header(std::span<const u8> frame) {
    if (frame.size() < sizeof PAYLOAD_FRAME_HEADER) return "frame shorter than its header";
    for (size_t i = 0; i < sizeof PAYLOAD_FRAME_HEADER; ++i) {
        if (frame[i] != PAYLOAD_FRAME_HEADER[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "frame header byte %zu is 0x%02x, expected 0x%02x", i, frame[i],
                          PAYLOAD_FRAME_HEADER[i]);
            return text;
        }
    }
    return {};
}

std::string build_payload(std::span<const u8> content, int level, std::vector<u8>& payload) {
    if (content.empty() || content.size() > 0xffffffffu) return "payload content size does not fit a u32";
    cctx_ptr context(ZSTD_createCCtx());
    if (!context) return "zstd: cannot create a compression context";
    if (std::string error = set_parameters(context.get(), level, content.size()); !error.empty()) return error;
    if (std::string error = compress_unpledged(context.get(), content, payload); !error.empty()) return error;
    if (std::string error = check_frame_header(payload); !error.empty()) return error;
    if (std::string error = verify_round_trip(payload, content); !error.empty()) return error;
    u32 length = u32(content.size());
    for (int i = 0; i < 4; ++i) payload.push_back(u8(length >> (8 * i)));
    return {};
}
