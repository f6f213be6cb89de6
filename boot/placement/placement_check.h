// The checks that a chosen kernel placement must pass on both roads before the kernel is
// unpacked there.
#pragma once

#include "include/types.h"

// The checks of a chosen placement, in this order, each halting with its message: output and
// virtual base multiples of 2 MiB, the unpacker's heap (heap_address: the run-time address of
// its storage, which lies at the top of the unpack area) below 64 TiB, and the kernel's buffer
// ending inside the 1 GiB kernel mapping area.
void check_kernel_placement(u64 output, u64 virtual_base, u64 buffer_size, u64 heap_address);
