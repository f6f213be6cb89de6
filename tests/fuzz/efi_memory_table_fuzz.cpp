// The stub's conversion of the firmware's final memory map into the page's memory table and its
// extension node, on maps of input-chosen descriptor stride (a multiple of 8 from the
// descriptor's 40 bytes up, as firmware lays out its array) and length in a buffer of exactly
// that length (what GetMemoryMap hands back), with input-chosen types (out-of-range ones too),
// attributes, starts and page counts, and an extension of input-chosen room. Nothing may be
// read past the map or written past the extension; on success the page holds at most its
// capacity, the extension node (when appended) exactly the rest, and no two neighbouring
// records could have been merged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi_stub/efi_exit_boot.h"
#include "efi_stub/efi_options.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::reset();
    u32 stride = in.ConsumeBool() ? 48 : 8 * in.ConsumeIntegralInRange<u32>(5, 12);
    u32 bytes = in.ConsumeIntegralInRange<u32>(0, 300 * 48);
    std::vector<u8> map(bytes);
    u64 next_start = in.ConsumeIntegral<u32>() * u64(4096);
    for (u32 at = 0; at + stride <= bytes; at += stride) {
        EFI_MEMORY_DESCRIPTOR d = {};
        // Mostly types the conversion keeps, never unaccepted memory (that needs the bitmap).
        d.Type = in.ConsumeBool() ? in.ConsumeIntegralInRange<u32>(0, 14) : in.ConsumeIntegralInRange<u32>(16, 0x80000000);
        d.NumberOfPages = in.ConsumeBool() ? in.ConsumeIntegralInRange<u64>(0, 0x10000) : in.ConsumeIntegral<u64>();
        // Mostly contiguous with the one before, so that merging is exercised.
        d.PhysicalStart = in.ConsumeBool() ? next_start : in.ConsumeIntegral<u64>() & ~u64(0xfff);
        d.Attribute = in.ConsumeBool() ? 0 : in.ConsumeIntegral<u64>();
        next_start = d.PhysicalStart + d.NumberOfPages * 4096;
        std::memcpy(map.data() + at, &d, sizeof d);
    }
    u64 extension_bytes = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<u64>(16, 300 * 20 + 16);
    std::vector<u8> extension_storage(extension_bytes);
    auto* extension = extension_bytes ? reinterpret_cast<boot_data_node*>(extension_storage.data()) : nullptr;

    static boot_info_page page;
    page = {};
    u64 map_address = reinterpret_cast<uptr>(map.data());
    page.firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
    page.firmware.memory_map_low = u32(map_address);
    page.firmware.memory_map_high = u32(map_address >> 32);
    page.firmware.map_descriptor_size = stride;
    page.firmware.memory_map_bytes = bytes;

    EFI_STATUS status = efi_build_memory_table(&page, extension, extension_bytes);
    if (status != EFI_SUCCESS) return 0;
    if (page.memory_table_count > MEMORY_TABLE_CAPACITY) std::abort();
    std::vector<e820_record> records(page.memory_table, page.memory_table + page.memory_table_count);
    if (page.hdr.boot_data_head != 0) {
        if (extension == nullptr || page.hdr.boot_data_head != reinterpret_cast<uptr>(extension)) std::abort();
        if (page.memory_table_count != MEMORY_TABLE_CAPACITY || extension->length % sizeof(e820_record) != 0 ||
            extension->length + sizeof(boot_data_node) > extension_bytes)
            std::abort();
        auto* more = reinterpret_cast<const e820_record*>(extension->data);
        records.insert(records.end(), more, more + extension->length / sizeof(e820_record));
    }
    for (size_t i = 1; i < records.size(); i++)
        if (records[i].type == records[i - 1].type && records[i - 1].start + records[i - 1].size == records[i].start) std::abort();
    return 0;
}
