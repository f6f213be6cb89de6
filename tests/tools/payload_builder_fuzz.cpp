// The payload builder's ELF reading on arbitrary bytes: every check must fail cleanly or
// succeed, never read outside the file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/payload_builder/kernel_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const u8> elf(data, size);
    (void)check_load_segments(elf);
    relocation_lists lists;
    if (collect_relocations(elf, lists).empty()) (void)encode_relocation_table(lists);
    return 0;
}
