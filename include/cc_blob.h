// The firmware's confidential-computing record of an SEV-SNP guest (AMD SEV-SNP firmware ABI,
// CC blob): where the SNP secrets page and the SNP CPUID table lie. The firmware publishes it as
// a configuration table (CC_BLOB_TABLE_GUID), or a loader names it in a NODE_CC_BLOB node; the
// image records its address in boot_info_page.cc_blob_location for the kernel.
#pragma once

#include "include/efi.h"
#include "include/types.h"

constexpr u32 CC_BLOB_MAGIC = 0x45444d41;  // bytes 41 4D 44 45, "AMDE"

struct cc_blob {
    u32 magic;
    u8 reserved0[4];
    u64 secrets_page_address;  // read only when the guest is not at VMPL0
    u32 secrets_page_length;   // then exactly 4096
    u8 reserved1[4];
    u64 cpuid_table_address;
    u32 cpuid_table_length;  // at least 4096
    u8 reserved2[4];
} __attribute__((packed));
static_assert(sizeof(cc_blob) == 40);
static_assert(__builtin_offsetof(cc_blob, secrets_page_address) == 8);
static_assert(__builtin_offsetof(cc_blob, secrets_page_length) == 16);
static_assert(__builtin_offsetof(cc_blob, cpuid_table_address) == 24);
static_assert(__builtin_offsetof(cc_blob, cpuid_table_length) == 32);

// 067b1f5f-cf26-44c5-8554-93d777912d42
constexpr EFI_GUID CC_BLOB_TABLE_GUID = {0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};
