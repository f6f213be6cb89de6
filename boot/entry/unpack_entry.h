// The unpack entry of the legacy paths.
#pragma once

#include "include/boot_info.h"
#include "include/types.h"

// Brings up the unpacker's runtime on the page, places, checks, unpacks and relocates the
// kernel and returns the address of its entry point. Every failure halts with a message.
extern "C" u64 unpack_kernel(boot_info_page* page, u64 output);
