// The SRAT walk over one flat physical memory taken from the input: every table pointer (the
// root pointer from the page or "acpi_rsdp=", RsdtAddress, XsdtAddress, the root table's
// entries) is whatever the bytes say, so pointers lead anywhere, into the middle of tables,
// past the end of the memory or far beyond it. The memory is [0, N) in a buffer of exactly N
// bytes and the reachable end (ident_map_limit) is N, as the processor's physical width is on
// a machine: any read at or past N is refused by the fake and aborts the run, and so does a
// read past the buffer (AddressSanitizer). A few input bytes may plant a valid root pointer and
// valid checksums, so that the walk goes deep.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/placement/acpi.h"
#include "boot/placement/ident_map.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"

namespace {

constexpr u64 CMDLINE_PA = 0x7f000000;  // outside the flat memory, in its own window

// [at, at + length) lies inside the memory (without overflow).
bool fits(const std::vector<u8>& memory, u64 at, u64 length) { return at <= memory.size() && length <= memory.size() - at; }

void fix_checksum(std::vector<u8>& memory, u64 at, u64 length, u64 checksum_offset) {
    if (!fits(memory, at, length) || length <= checksum_offset) return;
    u8 sum = 0;
    memory[at + checksum_offset] = 0;
    for (u64 i = 0; i < length; i++) sum = u8(sum + memory[at + i]);
    memory[at + checksum_offset] = u8(-sum);
}

u32 length_at(const std::vector<u8>& memory, u64 at) {
    u32 length = 0;
    if (fits(memory, at, 8)) std::memcpy(&length, memory.data() + at + 4, 4);
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    u8 plan = in.ConsumeIntegral<u8>();
    u64 rsdp = in.ConsumeIntegralInRange<u64>(0, 0x4000);
    std::vector<u8> memory = in.ConsumeRemainingBytes<u8>();
    if (memory.empty()) return 0;

    // Optionally make the structures at the pointers the bytes hold look right, so that the
    // walk gets past its checks: a root pointer with its checksums, then the root table and
    // the SRAT it names with theirs.
    if ((plan & 1) && fits(memory, rsdp, 36)) {
        std::memcpy(memory.data() + rsdp, "RSD PTR ", 8);
        fix_checksum(memory, rsdp, 20, 8);
        fix_checksum(memory, rsdp, 36, 32);
        u32 rsdt;
        u64 xsdt;
        std::memcpy(&rsdt, memory.data() + rsdp + 16, 4);
        std::memcpy(&xsdt, memory.data() + rsdp + 24, 8);
        for (u64 root : {u64(rsdt), xsdt}) {
            if (!fits(memory, root, 36)) continue;
            std::memcpy(memory.data() + root, root == rsdt ? "RSDT" : "XSDT", 4);
            if (plan & 2) {
                u64 entry_size = root == rsdt ? 4 : 8;
                u64 length = length_at(memory, root);
                for (u64 e = root + 36; e - root + entry_size <= length && fits(memory, e, entry_size); e += entry_size) {
                    u64 table = 0;
                    std::memcpy(&table, memory.data() + e, entry_size);
                    if (fits(memory, table, 48)) {
                        std::memcpy(memory.data() + table, "SRAT", 4);
                        fix_checksum(memory, table, length_at(memory, table), 9);
                    }
                }
            }
            fix_checksum(memory, root, length_at(memory, root), 9);
        }
        fix_checksum(memory, rsdp, 20, 8);
        fix_checksum(memory, rsdp, 36, 32);
    }

    fake::reset();
    fake::current().identity_fallback = false;
    console = {};  // no serial port: warnings print nothing
    fake::current().map_phys(0, memory.data(), memory.size());
    ident_map_limit = memory.size();
    static boot_info_page page;
    page = {};
    active_boot_info = &page;
    page.rsdp_physical_address = rsdp;
    static const char* const options[] = {"quiet", "acpi=rsdt", "acpi_rsdp=0", "acpi_rsdp=40", "acpi_rsdp=ffffffffffff"};
    std::string cmdline = options[(plan >> 2) % 5];
    if (plan & 0x80) cmdline = "acpi_rsdp=" + std::to_string(rsdp + 16);
    static char cmdline_buffer[64];
    std::memset(cmdline_buffer, 0, sizeof cmdline_buffer);
    std::memcpy(cmdline_buffer, cmdline.c_str(), cmdline.size());
    fake::current().map_phys(CMDLINE_PA, cmdline_buffer, sizeof cmdline_buffer);
    page.hdr.cmdline_address = u32(CMDLINE_PA);

    i32 count = collect_immovable_ranges();
    if (count < 0 || count >= IMMOVABLE_RANGE_CAPACITY) std::abort();
    ident_map_limit = 0;
    active_boot_info = nullptr;
    return 0;
}
