// The ACPI root-pointer search and the SRAT walk on arbitrary table bytes. Every table sits in
// its own host buffer exactly as long as its declared length (at least the 8 bytes of signature
// and length), a 1.0 root pointer in a 20-byte buffer, and every table address the walk follows
// (RSDP root addresses, RSDT/XSDT entries) is pointed at one of these buffers, so any read past
// a declared length or of memory that was not set up aborts the run. A second mode fills the
// BIOS areas with the input and runs the root-pointer scan.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/placement/acpi.h"
#include "include/boot_info.h"
#include "tests/placement/acpi_tables.h"

namespace {

using namespace acpi_test;

constexpr u64 CMDLINE_PA = 0x20000;
constexpr u64 RSDP_PA = 0x100000;
constexpr u64 OTHER_RSDP_PA = 0x180000;
constexpr u64 TABLE_BASE_PA = 0x10000000;
constexpr u64 TABLE_STRIDE = 0x1000000;
constexpr u32 MAX_TABLE_LENGTH = 0x1000;
constexpr int MAX_TABLES = 4;
constexpr u64 LOW_MEMORY_BYTES = 0x100000 + 0x1000;  // the first MiB and what a candidate at its end reads

// A table's declared length: mostly the bytes built, sometimes a cut anywhere in them.
u32 declared_length(FuzzedDataProvider& in, size_t built) {
    if (in.ConsumeIntegral<u8>() >= 32) return u32(built);
    return in.ConsumeIntegralInRange<u32>(0, u32(built));
}

// An SRAT built from input-chosen sub-tables, mostly memory affinity entries of odd lengths,
// so that the walk meets cut, short and zero-length sub-tables often.
bytes structured_srat(FuzzedDataProvider& in) {
    bytes t(48, 0);
    std::memcpy(t.data(), "SRAT", 4);
    int subtables = in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < subtables && in.remaining_bytes() > 0; i++) {
        u8 type = in.ConsumeBool() ? 1 : in.ConsumeIntegral<u8>();
        u8 length = in.ConsumeBool() ? 40 : in.ConsumeIntegral<u8>();
        bytes sub = in.ConsumeBool() ? memory_affinity(in.ConsumeIntegral<u64>(), in.ConsumeIntegral<u64>(), in.ConsumeIntegral<u32>())
                                     : in.ConsumeBytes<u8>(length);
        sub.resize(std::max<size_t>(length, 2), 0);
        sub[0] = type;
        sub[1] = length;
        append(t, sub);
        if (length == 0) break;
    }
    return t;
}

enum option_choice { NO_OPTION, ACPI_RSDT, ACPI_RSDP, ACPI_OFF, OPTION_COUNT };

void run_srat_walk(FuzzedDataProvider& in, boot_info_page& page, phys_memory& memory) {
    int option = in.ConsumeIntegralInRange<int>(0, OPTION_COUNT - 1);
    bool page_has_rsdp = in.ConsumeBool();
    int table_count = in.ConsumeIntegralInRange<int>(1, MAX_TABLES);
    auto table_address = [&](int choice) -> u64 { return choice < table_count ? TABLE_BASE_PA + u64(choice) * TABLE_STRIDE : 0; };

    bytes pointer = in.ConsumeBytes<u8>(36);
    pointer.resize(36, 0);
    u8 revision = pointer[15];
    put<u32>(pointer, 16, u32(table_address(in.ConsumeIntegralInRange<int>(0, table_count))));
    u64 xsdt = table_address(in.ConsumeIntegralInRange<int>(0, table_count));
    put<u64>(pointer, 24, xsdt);
    if (revision <= 1) pointer.resize(20);  // a 1.0 root pointer has no XSDT address

    // Mostly a root pointer that passes its checks (signature and checksums), so that the walk
    // goes on to the tables; sometimes the input's bytes as they are.
    bool valid_pointer = in.ConsumeIntegral<u8>() >= 16;
    bool sealed_tables = in.ConsumeIntegral<u8>() >= 16;
    if (valid_pointer) {
        std::memcpy(pointer.data(), "RSD PTR ", 8);
        pointer[8] = 0;
        pointer[8] = u8(-sum(pointer, 20));
        if (pointer.size() >= 36) {
            pointer[32] = 0;
            pointer[32] = u8(-sum(pointer, 36));
        }
    }

    bool uses_xsdt = option != ACPI_RSDT && revision > 1 && xsdt != 0;
    u64 root = uses_xsdt ? xsdt : u64(pointer[16] | pointer[17] << 8 | pointer[18] << 16 | u32(pointer[19]) << 24);
    u64 entry_size = uses_xsdt ? 8 : 4;

    std::vector<bytes> tables;
    for (int i = 0; i < table_count; i++) {
        bytes t = in.ConsumeBool() ? structured_srat(in) : in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<u32>(0, MAX_TABLE_LENGTH));
        u32 length = declared_length(in, t.size());
        t.resize(std::max<u32>(length, 8), 0);
        if (in.ConsumeBool()) std::memcpy(t.data(), "SRAT", 4);
        put<u32>(t, 4, length);
        if (sealed_tables && t.size() >= 10) seal(t);
        tables.push_back(std::move(t));
    }
    // The root table: a few entries naming the tables (or 0), then a partial entry, with its
    // declared length again exact or cut.
    if (root != 0) {
        bytes r(36, 0);
        std::memcpy(r.data(), uses_xsdt ? "XSDT" : "RSDT", 4);
        int entries = in.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < entries; i++) {
            u64 target = table_address(in.ConsumeIntegralInRange<int>(0, table_count));
            if (entry_size == 8)
                put<u64>(r, r.size(), target);
            else
                put<u32>(r, r.size(), u32(target));
        }
        r.resize(r.size() + in.ConsumeIntegralInRange<u64>(0, entry_size - 1), 0x5a);  // less than an entry
        u32 length = declared_length(in, r.size());
        r.resize(std::max<u32>(length, 8));
        put<u32>(r, 4, length);
        if (sealed_tables && r.size() >= 10) seal(r);
        tables[(root - TABLE_BASE_PA) / TABLE_STRIDE] = std::move(r);
    }

    memory.place(RSDP_PA, pointer);
    memory.place(OTHER_RSDP_PA, pointer);
    for (int i = 0; i < table_count; i++) memory.place(table_address(i), tables[i]);
    page.rsdp_physical_address = page_has_rsdp ? RSDP_PA : 0;

    static const char* const options[OPTION_COUNT] = {"quiet", "acpi=rsdt", "acpi_rsdp=0x180000", "acpi=off"};
    memory.place_string(CMDLINE_PA, options[option]);
    page.hdr.cmdline_address = u32(CMDLINE_PA);

    i32 count = collect_immovable_ranges();
    if (count < 0 || count >= IMMOVABLE_RANGE_CAPACITY) std::abort();
    if (option == ACPI_OFF && count != 0) std::abort();
    for (i32 i = 0; i < count; i++)
        if (immovable_ranges[i].size == 0) std::abort();
}

void run_bios_scan(FuzzedDataProvider& in, boot_info_page& page) {
    static bytes low(LOW_MEMORY_BYTES);
    std::memset(low.data(), 0, low.size());
    put<u16>(low, 0x40e, in.ConsumeIntegral<u16>());
    // A few input-chosen 16-byte positions receive input bytes, often a near-valid pointer.
    while (in.remaining_bytes() > 0) {
        u64 position = in.ConsumeIntegralInRange<u64>(0, 0xffff) * 16;
        bytes content = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<int>(0, 40));
        if (in.ConsumeBool() && content.size() >= 20) {
            std::memcpy(content.data(), "RSD PTR ", 8);
            content[8] = u8(content[8] - sum(content, 20));
        }
        if (!content.empty()) std::memcpy(low.data() + position, content.data(), content.size());
    }
    fake::current().map_phys(0, low.data(), low.size());
    const u8* host = low.data();
    page.rsdp_physical_address = 0;
    u64 found = acpi_locate_rsdp(&page);
    if (found != 0 && (found % 16 != 0 || std::memcmp(host + found, "RSD PTR ", 8) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake::reset();
    fake::current().identity_fallback = false;
    console = {};  // no serial port: warnings print nothing
    static boot_info_page page;
    page = {};
    active_boot_info = &page;
    phys_memory memory;

    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        run_srat_walk(in, page, memory);
    else
        run_bios_scan(in, page);
    active_boot_info = nullptr;
    return 0;
}
