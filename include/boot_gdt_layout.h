/* The image's descriptor table boot_gdt (boot/entry/entry.S), which the legacy paths, the
   early interrupt table and the paging switch run on: its selectors and the descriptors it
   holds. The EFI stub's switch table keeps the two code segments in the same slots.
   Preprocessor constants, so that the assembler can include this file; in C++ the values are
   checked against the descriptor encoding. */
#pragma once

#include "include/x86.h"

#define BOOT_CS32 0x08
#define BOOT_CS64 0x10
#define BOOT_DS 0x18
#define BOOT_TSS 0x20
#define BOOT_GDT_LIMIT 0x2f

/* Flat 4 GiB 32-bit code (execute/read), 64-bit code, flat 4 GiB data (read/write), and an
   available 64-bit TSS with base 0 and limit 0 (in 4 KiB units). */
#define BOOT_GDT_CS32_DESCRIPTOR 0x00cf9a000000ffff
#define BOOT_GDT_CS64_DESCRIPTOR 0x00af9a000000ffff
#define BOOT_GDT_DS_DESCRIPTOR 0x00cf92000000ffff
#define BOOT_GDT_TSS_DESCRIPTOR 0x0080890000000000

#if !defined(__ASSEMBLER__)
constexpr u8 BOOT_CODE_ACCESS = SEG_ACCESS_PRESENT | SEG_ACCESS_CODE_DATA | SEG_ACCESS_EXECUTABLE | SEG_ACCESS_READ_WRITE;
constexpr u8 BOOT_DATA_ACCESS = SEG_ACCESS_PRESENT | SEG_ACCESS_CODE_DATA | SEG_ACCESS_READ_WRITE;
static_assert(BOOT_GDT_CS32_DESCRIPTOR ==
              segment_descriptor(0, 0xfffff, BOOT_CODE_ACCESS, SEG_FLAG_GRANULARITY | SEG_FLAG_DEFAULT_32));
static_assert(BOOT_GDT_CS64_DESCRIPTOR ==
              segment_descriptor(0, 0xfffff, BOOT_CODE_ACCESS, SEG_FLAG_GRANULARITY | SEG_FLAG_LONG));
static_assert(BOOT_GDT_DS_DESCRIPTOR ==
              segment_descriptor(0, 0xfffff, BOOT_DATA_ACCESS, SEG_FLAG_GRANULARITY | SEG_FLAG_DEFAULT_32));
static_assert(BOOT_GDT_TSS_DESCRIPTOR ==
              segment_descriptor(0, 0, SEG_ACCESS_PRESENT | SEG_TYPE_TSS_AVAILABLE, SEG_FLAG_GRANULARITY));
/* Six 8-byte slots: null, the four above, and the TSS descriptor's upper half. */
static_assert(BOOT_CS32 == 1 * 8 && BOOT_CS64 == 2 * 8 && BOOT_DS == 3 * 8 && BOOT_TSS == 4 * 8);
static_assert(BOOT_GDT_LIMIT == 6 * 8 - 1);
#endif
