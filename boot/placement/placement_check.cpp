// The checks of a chosen kernel placement (see placement_check.h).
#include "boot/placement/placement_check.h"

#include "boot/core/console.h"

namespace {

// The kernel mapping area: virtual base + kernel buffer size may not exceed its span.
constexpr u64 KERNEL_MAPPING_SPAN = 0x40000000;
// The unpacker's own memory must lie below 64 TiB.
constexpr u64 UNPACKER_ADDRESS_LIMIT = u64(1) << 46;

}  // namespace

void check_kernel_placement(u64 output, u64 virtual_base, u64 buffer_size, u64 heap_address) {
    if (output % SZ_2M) boot_fatal("Destination physical address inappropriately aligned");
    if (virtual_base % SZ_2M) boot_fatal("Destination virtual address inappropriately aligned");
    if (heap_address >= UNPACKER_ADDRESS_LIMIT) boot_fatal("Destination address too large");
    if (virtual_base + buffer_size > KERNEL_MAPPING_SPAN)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}
