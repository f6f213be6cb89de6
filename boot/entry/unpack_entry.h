// The unpack entry of the legacy paths.
#pragma once

#include "include/boot_info.h"
#include "include/types.h"

// Brings up the unpacker's runtime on the page, places, checks, unpacks and relocates the
// kernel and returns the address of its entry point. Every failure halts with a message.
extern "C" u64 unpack_kernel(boot_info_page* page, u64 output);

// The unpacker's runtime up to its first message: the page made active and sanitised, the text
// screen, the port I/O table (the trust-domain probe may replace it) and the serial console.
void unpack_console_setup(boot_info_page* page);
