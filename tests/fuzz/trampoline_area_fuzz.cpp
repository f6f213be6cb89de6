// The choice of the paging switch's low-memory area on arbitrary boot information pages and
// BIOS data areas: the area is always 8 KiB below the bound, 4 KiB aligned, and, unless it is
// the fallback below the bound, lies inside a usable record; nothing beyond the page's memory
// table is read (the page is a heap object of exactly 4096 bytes).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/placement/paging_mode.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "trampoline area: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::reset();
    fake::current().identity_fallback = false;
    std::vector<u8> bda(0x1000, 0);
    fake::current().map_phys(0, bda.data(), bda.size());
    u16 base_kib = in.ConsumeIntegral<u16>(), ebda_segment = in.ConsumeIntegral<u16>();
    std::memcpy(&bda[0x413], &base_kib, 2);
    std::memcpy(&bda[0x40e], &ebda_segment, 2);

    auto page = std::make_unique<boot_info_page>();
    std::vector<u8> bytes = in.ConsumeBytes<u8>(sizeof(boot_info_page));
    bytes.resize(sizeof(boot_info_page), 0);
    std::memcpy(page.get(), bytes.data(), sizeof(boot_info_page));

    u64 bound = trampoline_area_bound(*page);
    u64 area = trampoline_area_choose(*page);
    require(bound >= 0x20000 && bound <= 0x9f000 && bound % 0x1000 == 0, "bound outside 128 KiB..0x9f000");
    require(area % 0x1000 == 0, "area not 4 KiB aligned");
    require(area + TRAMPOLINE_AREA_SIZE <= bound, "area reaches beyond the bound");
    if (area != bound - TRAMPOLINE_AREA_SIZE) {
        bool inside = false;
        u32 count = page->memory_table_count < MEMORY_TABLE_CAPACITY ? page->memory_table_count : MEMORY_TABLE_CAPACITY;
        for (u32 i = 0; i < count; ++i) {
            const e820_record& r = page->memory_table[i];
            u64 start = r.start, end = r.start + r.size;
            if (r.type == AddressRangeMemory && end >= start && area >= start && area + TRAMPOLINE_AREA_SIZE <= end)
                inside = true;
        }
        require(inside, "area outside every usable record");
    }
    return 0;
}
