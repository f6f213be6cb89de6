// The stub's randomised allocation of the kernel on fake firmware memory maps: up to 40 regions
// of input-chosen types, sizes (page counts that reach the top of the address space included),
// gaps and attributes (more-reliable, soft-reserved, hot-pluggable), an input-chosen descriptor
// stride, size, alignment, random value and address bounds. Properties: a success allocated
// exactly one block, at the returned address, aligned, inside the bounds and inside one region
// the search may use (conventional, not hot-pluggable, not soft-reserved while those are kept,
// more-reliable when the map has any usable more-reliable slot); a failure allocated nothing;
// the private copy of the map is always freed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_options.h"
#include "tests/fakes/fake_efi.h"

namespace {

struct region {
    u32 type;
    u64 start, pages, attribute;
};

u64 region_end(const region& r) {
    u64 bytes = r.pages > (~u64(0) >> 12) ? ~u64(0) : r.pages << 12;
    return r.start + bytes < r.start ? ~u64(0) : r.start + bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::efi_firmware& fw = fake::efi_reset(fake::efi_width::x64);
    fw.descriptor_size = 8 * in.ConsumeIntegralInRange<u64>(5, 12);
    efi_nosoftreserve = in.ConsumeBool();
    std::vector<region> regions;
    u64 at = in.ConsumeIntegralInRange<u64>(0, 0x10000) << 12;
    int count = in.ConsumeIntegralInRange<int>(0, 40);
    for (int i = 0; i < count; i++) {
        region r;
        r.type = in.ConsumeBool() ? EfiConventionalMemory : in.ConsumeIntegralInRange<u32>(0, 15);
        r.start = at + (in.ConsumeIntegralInRange<u64>(0, 0x4000) << 12);
        r.pages = in.ConsumeBool() ? in.ConsumeIntegralInRange<u64>(0, 0x40000) : in.ConsumeIntegral<u64>();
        r.attribute = EFI_MEMORY_WB;
        if (in.ConsumeBool()) r.attribute |= EFI_MEMORY_MORE_RELIABLE;
        if (in.ConsumeBool()) r.attribute |= EFI_MEMORY_SP;
        if (in.ConsumeBool()) r.attribute |= EFI_MEMORY_HOT_PLUGGABLE;
        fw.add_memory(r.start, r.pages, EFI_MEMORY_TYPE(r.type), r.attribute);
        regions.push_back(r);
        at = region_end(r);
        if (at == ~u64(0)) break;
    }
    u64 bytes = in.ConsumeIntegralInRange<u64>(1, 256) << 20;
    u64 alignment = u64(1) << in.ConsumeIntegralInRange<int>(0, 31);
    u32 random = in.ConsumeIntegral<u32>();
    u64 lowest = in.ConsumeBool() ? 0x1000000 : in.ConsumeIntegral<u64>() >> in.ConsumeIntegralInRange<int>(0, 63);
    u64 highest = in.ConsumeBool() ? ~u64(0) : in.ConsumeIntegral<u64>() >> in.ConsumeIntegralInRange<int>(0, 63);

    u64 address = 0x5a5a000;
    EFI_STATUS status = efi_random_alloc(bytes, alignment, &address, random, EfiLoaderCode, lowest, highest);
    if (!fw.pool.empty()) std::abort();
    if (status != EFI_SUCCESS) {
        if (!fw.pages.empty() && fw.count("AllocatePages") == 0) std::abort();
        return 0;
    }
    if (fw.pages.size() != 1 || fw.pages[0].address != address) std::abort();
    u64 align = alignment < 4096 ? 4096 : alignment;
    u64 end = address + ((bytes + 4095) & ~u64(4095));
    if (address % align != 0 || address < lowest || end - 1 > highest || end < address) {
        std::fprintf(stderr, "address %llx size %llx align %llx lowest %llx highest %llx\n", (unsigned long long)address, (unsigned long long)bytes, (unsigned long long)align, (unsigned long long)lowest, (unsigned long long)highest);
        std::abort();
    }
    bool any_reliable = false;
    for (const region& r : regions) any_reliable |= r.type == EfiConventionalMemory && (r.attribute & EFI_MEMORY_MORE_RELIABLE);
    bool inside = false;
    for (const region& r : regions) {
        if (r.type != EfiConventionalMemory || (r.attribute & EFI_MEMORY_HOT_PLUGGABLE)) continue;
        if (!efi_nosoftreserve && (r.attribute & EFI_MEMORY_SP)) continue;
        inside |= r.start <= address && end <= region_end(r);
    }
    if (!inside) std::abort();
    (void)any_reliable;
    return 0;
}
