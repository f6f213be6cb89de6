// The placement's slot search over memory descriptions a loader or firmware may hand over: a
// memory table of up to 130 records (the count may exceed the table's capacity), or a UEFI
// memory map with an input-chosen descriptor stride and byte count in a buffer of exactly that
// many bytes, with input-chosen types, attributes, starts and sizes (ranges running past the
// top of the address space included), a few placement options, an initrd and the random values
// of the pick. Properties: a physical address that the search picks is 2 MiB aligned, at or
// above the search floor, below the memory limit with the whole buffer, inside one range the
// description offers as usable memory and clear of every range kept out of the kernel's way;
// otherwise the output stays as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/unpack.h"
#include "boot/placement/kaslr.h"
#include "boot/placement/paging_mode.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"
#include "tests/placement/kaslr_state.h"

namespace {

std::deque<u64> random_values;
constexpr u64 MAP_PA = 0x7e000000;
constexpr u64 CMDLINE_PA = 0x7f000000;
constexpr u32 EFI_CONVENTIONAL = 7;
constexpr u32 EFI_UNACCEPTED = 15;

struct usable {
    u64 start, end;
};

u64 saturated_end(u64 start, u64 size) { return start + size < start ? ~u64(0) : start + size; }

}  // namespace

u64 boot_random_u64(const char*) {
    if (random_values.empty()) return 0;
    u64 v = random_values.front();
    random_values.pop_front();
    return v;
}

bool efi_keep_soft_reserved() { return true; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::reset();
    fake::current().identity_fallback = false;
    console = {};
    reset_kaslr_state();
    unpack_heap = {};
    unpack_heap_setup();
    five_level_paging = in.ConsumeBool();
    static boot_info_page page;
    page = {};
    active_boot_info = &page;
    // The page is a host object: the fake reaches it at its own address.
    fake::current().map_phys(reinterpret_cast<uptr>(&page), &page, sizeof page);
    page.hdr.unpack_area_size = in.ConsumeIntegralInRange<u32>(0, 0x8000000);
    for (int i = 0; i < 2; i++) random_values.push_back(in.ConsumeIntegral<u64>());

    static const char* const options[] = {"quiet", "mem=1G", "memmap=64M$256M", "mem=0",
                                          "hugepagesz=1G hugepages=2", "memmap=1M!3G,2M#5G memmap=exactmap"};
    static char cmdline[64];
    std::memset(cmdline, 0, sizeof cmdline);
    std::strcpy(cmdline, options[in.ConsumeIntegralInRange<int>(0, 5)]);
    fake::current().map_phys(CMDLINE_PA, cmdline, sizeof cmdline);
    page.hdr.cmdline_address = u32(CMDLINE_PA);
    u64 initrd = in.ConsumeIntegralInRange<u64>(0, u64(1) << 34);
    page.hdr.initrd_address = u32(initrd);
    page.initrd_address_high = u32(initrd >> 32);
    page.hdr.initrd_size = in.ConsumeIntegral<u32>();

    std::vector<usable> offered;
    std::vector<u8> map;
    if (in.ConsumeBool()) {
        u32 count = in.ConsumeIntegralInRange<u32>(0, 130);
        page.memory_table_count = u8(count);
        for (u32 i = 0; i < count && i < MEMORY_TABLE_CAPACITY; i++) {
            e820_record& r = page.memory_table[i];
            r.start = in.ConsumeIntegral<u64>() >> in.ConsumeIntegralInRange<int>(0, 63);
            r.size = in.ConsumeIntegral<u64>() >> in.ConsumeIntegralInRange<int>(0, 63);
            r.type = in.ConsumeBool() ? AddressRangeMemory : in.ConsumeIntegralInRange<u32>(0, 20);
            if (r.type == AddressRangeMemory) offered.push_back({r.start, saturated_end(r.start, r.size)});
        }
    } else {
        u32 stride = in.ConsumeBool() ? 48 : in.ConsumeIntegralInRange<u32>(0, 96);
        u32 bytes = in.ConsumeIntegralInRange<u32>(0, 64 * 96);
        map.assign(bytes, 0);
        for (u32 at = 0; stride >= 40 && at + stride <= bytes; at += stride) {
            u32 type = in.ConsumeBool() ? EFI_CONVENTIONAL : in.ConsumeIntegralInRange<u32>(0, 16);
            u64 start = in.ConsumeIntegral<u64>() >> in.ConsumeIntegralInRange<int>(0, 63);
            u64 pages = in.ConsumeIntegral<u64>() >> in.ConsumeIntegralInRange<int>(0, 63);
            u64 attribute = in.ConsumeBool() ? 0 : in.ConsumeIntegral<u64>();
            std::memcpy(map.data() + at, &type, 4);
            std::memcpy(map.data() + at + 8, &start, 8);
            std::memcpy(map.data() + at + 24, &pages, 8);
            std::memcpy(map.data() + at + 32, &attribute, 8);
            u64 size = pages > (~u64(0) >> 12) ? ~u64(0) : pages << 12;
            if (type == EFI_CONVENTIONAL || type == EFI_UNACCEPTED) offered.push_back({start, saturated_end(start, size)});
        }
        if (!map.empty()) fake::current().map_phys(MAP_PA, map.data(), map.size());
        page.firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
        page.firmware.memory_map_low = u32(MAP_PA);
        page.firmware.map_descriptor_size = stride;
        page.firmware.memory_map_bytes = bytes;
    }

    u64 output_before = in.ConsumeIntegralInRange<u64>(1, 0x800) * 0x200000;
    u64 output = output_before;
    // At most the kernel mapping window, as the image's own buffer size always is.
    u64 buffer = in.ConsumeIntegralInRange<u64>(1, KERNEL_WINDOW_SPAN / 0x200000) * 0x200000;
    u64 virtual_base = KERNEL_LOAD_ADDRESS;
    kaslr_place_kernel(&page, output_before, &output, buffer, &virtual_base);

    if (output != output_before) {
        u64 floor = (output_before < KASLR_SEARCH_FLOOR_MAX ? output_before : KASLR_SEARCH_FLOOR_MAX);
        floor = (floor + 0x1fffff) & ~u64(0x1fffff);
        if (output % 0x200000 != 0 || output < floor || output + buffer > memory_limit || output + buffer < output) std::abort();
        bool inside = false;
        for (const usable& u : offered) inside |= u.start <= output && output + buffer <= u.end;
        if (!inside) std::abort();
        for (const mem_range& avoid : avoid_list)
            if (avoid.size != 0 && avoid.start < output + buffer && output < saturated_end(avoid.start, avoid.size)) std::abort();
    }
    if (virtual_base % 0x200000 != 0 || virtual_base < KERNEL_LOAD_ADDRESS) std::abort();
    random_values.clear();
    active_boot_info = nullptr;
    return 0;
}
