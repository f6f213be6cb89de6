// accept_pending_range on an arbitrary firmware table: any version-1 header (unit, base,
// bitmap length) with a bitmap buffer exactly as long as it declares, and an arbitrary range.
// A fake TDX module accepts every page. Any read or write beyond the bitmap aborts the run;
// afterwards no bit of a unit the range touches may still be set, every acceptance must be a
// whole marked run, and the bits outside the range must be unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/coco/accept.h"
#include "boot/coco/tdx.h"
#include "tests/fakes/fake_hw.h"

namespace {

bool bit(const std::vector<u8>& bytes, u64 i) { return (bytes[i / 8] >> (i % 8)) & 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    FuzzedDataProvider in(data, size);
    u32 unit = u32(0x1000) << in.ConsumeIntegralInRange<u32>(0, 12);  // 4 KiB .. 16 MiB
    u64 base = in.ConsumeIntegralInRange<u64>(0, 1 << 20) * 0x1000;
    u64 bitmap_bytes = in.ConsumeIntegralInRange<u64>(0, 64);
    u64 start = base + in.ConsumeIntegralInRange<u64>(0, bitmap_bytes * 8 + 4) * unit - in.ConsumeIntegralInRange<u64>(0, unit);
    if (start > base + bitmap_bytes * 8 * unit + 4 * u64(unit)) start = 0;
    u64 length = in.ConsumeIntegralInRange<u64>(0, (bitmap_bytes * 8 + 4) * u64(unit));

    std::vector<u8> storage(sizeof(unaccepted_memory_table) + bitmap_bytes);
    auto* table = reinterpret_cast<unaccepted_memory_table*>(storage.data());
    *table = {.version = 1, .unit_bytes = unit, .base_address = base, .bitmap_bytes = bitmap_bytes};
    std::vector<u8> before = in.ConsumeBytes<u8>(bitmap_bytes);
    before.resize(bitmap_bytes, 0);
    if (bitmap_bytes) std::memcpy(table->bitmap, before.data(), bitmap_bytes);

    fake::reset();
    tdx_checked = true;
    tdx_detected = true;
    std::vector<std::pair<u64, u64>> accepted;
    fake::current().tdcall = [&](u64, tdcall_registers& r) {
        u64 level = r.rcx & 7, page = r.rcx & ~u64(7);
        u64 bytes = level == 0 ? 0x1000 : level == 1 ? 0x200000 : 0x40000000;
        if (!accepted.empty() && accepted.back().second == page)
            accepted.back().second += bytes;
        else
            accepted.push_back({page, page + bytes});
        return u64(0);
    };
    active_unaccepted_table = table;
    accept_pending_range(start, length);
    active_unaccepted_table = nullptr;

    std::vector<u8> after(table->bitmap, table->bitmap + bitmap_bytes);
    u64 end = start + length;
    for (u64 i = 0; i < bitmap_bytes * 8; i++) {
        u64 unit_start = base + i * unit, unit_end = unit_start + unit;
        bool touched = end >= base && unit_end > start && unit_start < end;
        if (touched && bit(after, i)) std::abort();
        if (!touched && bit(after, i) != bit(before, i)) std::abort();
        if (!bit(before, i) && bit(after, i)) std::abort();
    }
    for (auto& [from, to] : accepted) {
        if ((from - base) % unit || (to - base) % unit) std::abort();
        for (u64 a = from; a < to; a += unit)
            if (!bit(before, (a - base) / unit)) std::abort();  // accepted only what was marked
    }
    return 0;
}
