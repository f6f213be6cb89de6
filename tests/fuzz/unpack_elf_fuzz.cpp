// Frames that decode, with damaged content: the demo kernel's real unpacked content (ELF file
// and relocation table) with input-chosen byte changes, mostly in the ELF and program headers
// and in the relocation table at the end, optionally cut short, stored again as a valid frame
// (raw blocks with a correct content checksum). The ELF checks and the relocation walk then
// meet every kind of damaged field. Properties: the unpack either succeeds without a message or
// gives up with exactly one of its messages through the callback; nothing is read or written
// outside the content and the kernel's buffer (guard pages on both sides, ASan poison on the
// slack); the heap is rewound.
#include <cstring>

#include "include/payload_format.h"
#include "tests/core/payload_fixture.h"
#include "tests/fuzz/unpack_run.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

namespace {

constexpr u64 OUTPUT = 0x1000000;

payload_fixture::bytes pristine_content;
u8* output_buffer;
u64 buffer_size;

const char* const known_messages[] = {
    "Kernel is not a valid ELF file", "Kernel's program headers lie outside the kernel",
    "LOAD segment lies outside the kernel", "Alignment of LOAD segment isn't multiple of 2MB",
    "Failed to allocate space for phdrs", "Relocation table runs past the start of the kernel",
    "32-bit relocation outside of kernel!\n", "inverse 32-bit relocation outside of kernel!\n",
    "64-bit relocation outside of kernel!\n"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    unpack_run::target = "unpack_elf_fuzz";
    payload_fixture::bytes payload = payload_fixture::read_file(DEMO_PAYLOAD_PATH);
    u32 unpacked;
    std::memcpy(&unpacked, payload.data() + payload.size() - 4, 4);
    pristine_content.resize(unpacked);
    size_t produced = ZSTD_decompress(pristine_content.data(), unpacked, payload.data(), payload.size() - 4);
    if (ZSTD_isError(produced) || produced != unpacked) unpack_run::fail("the pristine payload does not decode");
    buffer_size = kernel_buffer_size(unpacked);
    output_buffer = guarded_buffer(buffer_size);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 2) return 0;
    payload_fixture::bytes content = pristine_content;
    u8 mode = data[0];
    size_t at = 1;
    if ((mode & 1) && size >= 5) {
        u32 keep;
        std::memcpy(&keep, data + 1, 4);
        content.resize(keep % (content.size() + 1));
        at = 5;
    }
    // Each change: u16 position, one byte XORed in. Mode bit 1 aims the positions at the
    // relocation table at the end, bit 2 anywhere; otherwise at the first 4 KiB (headers).
    for (; at + 3 <= size && !content.empty(); at += 3) {
        u16 position;
        std::memcpy(&position, data + at, 2);
        u64 offset = (mode & 2) ? content.size() - 1 - position % content.size()
                     : (mode & 4) ? u64(position) * 37 % content.size()
                                  : position % (content.size() < 4096 ? content.size() : 4096);
        content[offset] ^= data[at + 2];
    }
    payload_fixture::bytes frame = payload_fixture::raw_frame_payload(content);

    u64 virtual_base = (mode & 8) ? KERNEL_LOAD_ADDRESS : KERNEL_LOAD_ADDRESS + 0x600000;
    payload_view view = {.data = frame.data(), .packed_size = u32(frame.size()), .unpacked_size = u32(content.size())};
    (void)unpack_run::unpack_checked(view, OUTPUT, output_buffer, buffer_size, virtual_base, known_messages);
    return 0;
}
