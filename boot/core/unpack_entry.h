// The unpack entry of the legacy paths.
#pragma once

#include "include/boot_info.h"
#include "include/types.h"

// Bytes the kernel occupies from its output address: round_up(max(unpacked size,
// KERNEL_MIN_BUFFER_SIZE), 2 MiB). The EFI stub sizes its allocation by the same rule.
u64 kernel_buffer_size(u32 unpacked_size);

// Brings up the unpacker's runtime on the page, places, checks, unpacks and relocates the
// kernel and returns the address of its entry point. Every failure halts with a message.
extern "C" u64 unpack_kernel(boot_info_page* page, u64 output);
