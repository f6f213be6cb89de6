// The command line of an EFI start and the stub's own options. efi_convert_cmdline turns the
// loaded image's UTF-16 LoadOptions into the UTF-8 command line the kernel receives (taking the
// OptionalData of a whole EFI_LOAD_OPTION that some firmware passes instead);
// efi_parse_options reads the stub's options from that command line into the flags below,
// which the other stub files read.
#pragma once

#include "include/efi/image.h"
#include "include/types.h"

// Longest command line kept, in bytes without the NUL.
constexpr u32 CMDLINE_LIMIT = 2047;

// The attribute bits an EFI_LOAD_OPTION may carry (UEFI 2.10 section 3.1.3): LOAD_OPTION_ACTIVE,
// LOAD_OPTION_FORCE_RECONNECT and the category field.
constexpr u32 LOAD_OPTION_ACTIVE = 0x00000001;
constexpr u32 LOAD_OPTION_FORCE_RECONNECT = 0x00000008;
constexpr u32 LOAD_OPTION_CATEGORY_MASK = 0x00001f00;
constexpr u32 LOAD_OPTION_ATTRIBUTE_MASK = LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT | LOAD_OPTION_CATEGORY_MASK;
static_assert(LOAD_OPTION_ATTRIBUTE_MASK == 0x1f09);

// Offsets in an EFI_LOAD_OPTION: Attributes (u32), FilePathListLength (u16), then the
// NUL-terminated UTF-16 Description, FilePathList and OptionalData.
constexpr u32 LOAD_OPTION_FILE_PATH_LIST_LENGTH_OFFSET = 4;
constexpr u32 LOAD_OPTION_DESCRIPTION_OFFSET = 6;

// The option flags: zero-initialised stub data, written only by efi_parse_options
// (efi_log_threshold, the console's, is set here too: "quiet" and "efi=debug").
extern u8 efi_nokaslr;          // "nokaslr"
extern u8 efi_noinitrd;         // "noinitrd"
extern u8 efi_no5lvl;           // "no5lvl"
extern i32 efi_mem_encrypt;     // "mem_encrypt": 1 on, -1 off, 0 not given
extern u8 efi_nochunk;          // "efi=nochunk"
extern u8 efi_nosoftreserve;    // "efi=nosoftreserve"
extern u8 efi_disable_pci_dma;  // "efi=disable_early_pci_dma" / "efi=no_disable_early_pci_dma"

// Each of the two load-option warnings prints once per boot, whichever caller of
// efi_unwrap_load_option meets a load option first.
extern u8 efi_load_option_warned;
extern u8 efi_optional_data_warned;

// The UTF-8 command line of the loaded image's LoadOptions in pool memory (EfiLoaderData),
// NUL-terminated and at most CMDLINE_LIMIT bytes long, or null when the pool allocation fails.
// *length receives the byte count plus 1 (the NUL), only on success. The buffer is never freed:
// the kernel receives it.
char* efi_convert_cmdline(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, int* length);

// When *options holds a well-formed EFI_LOAD_OPTION (and not the plain text it should), points
// *options and *size at its OptionalData (null and 0 when it has none), warning once per boot;
// otherwise leaves both unchanged.
void efi_unwrap_load_option(const void** options, u32* size);

// Reads the stub's options from the command line (null: nothing to read). EFI_SUCCESS, or
// AllocatePool's status when the working copy cannot be allocated.
[[nodiscard]] EFI_STATUS efi_parse_options(const char* cmdline);

// True unless "efi=nosoftreserve" was given: memory with EFI_MEMORY_SP then stays out of
// allocations and is reported as soft-reserved. Replaces the placement code's weak default.
bool efi_keep_soft_reserved();
