// The unpack entry of the legacy paths.
#pragma once

#include "include/boot_info.h"
#include "include/types.h"

// Bytes the kernel occupies from its output address: round_up(max(unpacked size,
// KERNEL_MIN_BUFFER_SIZE), 2 MiB). The EFI stub sizes its allocation by the same rule.
u64 kernel_buffer_size(u32 unpacked_size);

// The checks of a chosen placement, in this order, each halting with its message: output and
// virtual base multiples of 2 MiB, the unpacker's heap (heap_address: the run-time address of
// its storage, which lies at the top of the unpack area) below 64 TiB, and the kernel's buffer
// ending inside the 1 GiB kernel mapping area.
void check_kernel_placement(u64 output, u64 virtual_base, u64 buffer_size, u64 heap_address);

// Brings up the unpacker's runtime on the page, places, checks, unpacks and relocates the
// kernel and returns the address of its entry point. Every failure halts with a message.
extern "C" u64 unpack_kernel(boot_info_page* page, u64 output);
