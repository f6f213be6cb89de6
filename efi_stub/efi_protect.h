// Kernel memory protection: makes code the stub placed in firmware pages (the unpacked
// kernel's text, the paging trampoline) executable, and read-only where the firmware can.
#pragma once

#include "include/efi/base.h"
#include "include/types.h"

// Makes [start, start + size), widened to whole 4 KiB pages, executable: read-only and
// executable through the memory-attribute protocol when the firmware has one; otherwise the
// system-memory pieces that the DXE services table marks read-only or no-execute become plain
// write-back memory; with neither, nothing is done. Only the protocol route can fail.
[[nodiscard]] EFI_STATUS efi_protect_code_range(u64 start, u64 size);
