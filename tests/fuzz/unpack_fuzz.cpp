// Damaged payload frames fed to the unpacker. The input is either a list of byte flips (and an
// optional truncation) applied to the demo kernel's real frame, or a whole frame of its own.
// Properties: a frame that does not decode is reported through the callback with exactly one
// of the unpacker's messages and gives -1; the pristine content unpacks; nothing is written
// outside the output buffer (guard pages on both sides, ASan poison on the slack); the heap is
// rewound after every run.
//
// The ELF and relocation stages trust the payload that the build made. A damaged frame that
// still decodes (possible only without a content checksum) to different content is therefore
// not unpacked: the harness decodes each frame with the library first and skips those.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/core/payload_fixture.h"
#include "tests/fuzz/unpack_run.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

namespace {

constexpr u64 OUTPUT = 0x1000000;
constexpr u64 VIRTUAL_BASE = 0x1400000;

payload_fixture::bytes pristine;  // the stored payload: frame and trailer
payload_fixture::bytes pristine_content;
u8* output_buffer;
u8* scratch;
u64 capacity;
u64 entry_offset;

using unpack_run::fail;

const char* const known_messages[] = {
    "ZSTD decompressor ran out of memory",     "Input is not in the ZSTD format (wrong magic bytes)",
    "ZSTD-compressed data is corrupt",         "ZSTD-compressed data is probably corrupt",
    "Out of memory while allocating zstd_dctx"};

// Runs the library on the frame: true when it decodes; *same when the content is the pristine one.
bool decodes(const u8* frame, size_t size, bool* same) {
    size_t n = ZSTD_findFrameCompressedSize(frame, size);
    if (ZSTD_isError(n)) return false;
    size_t produced = ZSTD_decompress(scratch, capacity, frame, n);
    if (ZSTD_isError(produced)) return false;
    *same = produced == pristine_content.size() && std::memcmp(scratch, pristine_content.data(), produced) == 0;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    unpack_run::target = "unpack_fuzz";
    pristine = payload_fixture::read_file(DEMO_PAYLOAD_PATH);
    std::memcpy(&capacity, pristine.data() + pristine.size() - 4, 4);
    capacity &= 0xffffffff;
    output_buffer = guarded_buffer(capacity);
    scratch = static_cast<u8*>(std::malloc(capacity));
    size_t produced = ZSTD_decompress(scratch, capacity, pristine.data(), pristine.size() - 4);
    if (ZSTD_isError(produced)) fail("the pristine payload does not decode");
    pristine_content.assign(scratch, scratch + produced);
    std::memcpy(&entry_offset, pristine_content.data() + 0x18, 8);
    entry_offset -= KERNEL_LOAD_ADDRESS;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) return 0;
    payload_fixture::bytes frame;
    if (data[0] & 1) {
        frame.assign(data + 1, data + size);
    } else {
        frame = pristine;
        size_t at = 1;
        if ((data[0] & 2) && size >= 5) {
            u32 keep;
            std::memcpy(&keep, data + 1, 4);
            frame.resize(keep % frame.size());
            at = 5;
        }
        for (; at + 5 <= size && !frame.empty(); at += 5) {
            u32 offset;
            std::memcpy(&offset, data + at, 4);
            frame[offset % frame.size()] ^= data[at + 4];
        }
    }

    bool same = false;
    bool ok = decodes(frame.data(), frame.size(), &same);
    if (ok && !same) return 0;  // different content: outside what the trusted stages accept

    payload_view view = {.data = frame.data(), .packed_size = u32(frame.size()), .unpacked_size = u32(capacity)};
    u64 result = unpack_run::unpack_checked(view, OUTPUT, output_buffer, capacity, VIRTUAL_BASE, known_messages);
    if (ok && result != entry_offset) fail("the pristine content did not unpack");
    if (!ok && result != UNPACK_FAILED) fail("a frame that does not decode was not reported as a failure");
    return 0;
}
