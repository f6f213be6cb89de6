// Load options, the command line and the stub's options (efi_options.h).
#include "efi_stub/efi_options.h"

#include "boot/core/cmdline.h"
#include "boot/core/format.h"
#include "boot/core/string.h"
#include "boot/core/utf16.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_graphics.h"
#include "efi_stub/efi_measure.h"
#include "efi_stub/efi_services.h"

u8 efi_nokaslr;
u8 efi_noinitrd;
u8 efi_no5lvl;
i32 efi_mem_encrypt;
u8 efi_nochunk;
u8 efi_nosoftreserve;
u8 efi_disable_pci_dma;

u8 efi_load_option_warned;
u8 efi_optional_data_warned;

namespace {

// Load options need not be aligned (the OptionalData of a load option starts wherever its
// device-path list ends): every field is read with load_unaligned.

// Offset just past the NUL unit of the Description, or 0 when the buffer ends first.
u32 description_end(const u8* option, u32 size) {
    for (u32 at = LOAD_OPTION_DESCRIPTION_OFFSET; size - at >= 2; at += 2) {
        if (load_unaligned<u16>(option + at) == 0) return at + 2;
    }
    return 0;
}

// Offset just past the end-of-entire-path node of the FilePathList starting at `at`, or 0 when
// a node is malformed or the buffer ends before that node.
u32 file_path_list_end(const u8* option, u32 size, u32 at) {
    while (size - at >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        u8 type = option[at];
        u8 sub_type = option[at + 1];
        u16 length = load_unaligned<u16>(option + at + 2);
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > size - at) return 0;
        at += length;
        if ((type & 0x7f) == END_DEVICE_PATH_TYPE && sub_type == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at;
    }
    return 0;
}

// How many UTF-8 bytes of the UTF-16 options make the command line: the text ends at a NUL, a
// line feed, a final unpaired high surrogate or the end of the units; text over CMDLINE_LIMIT
// bytes is cut at its last blank outside double quotes. The counts are the formatter's, so
// that "%.*ls" with this precision converts exactly the counted units.
u32 count_cmdline_bytes(const u8* options, u32 size) {
    if (options == nullptr) return 0;
    u32 units = size / 2;
    u32 count = 0;
    u32 last_blank = 0;
    bool in_quotes = false;
    for (u32 i = 0; i < units; i++) {
        u16 unit = load_unaligned<u16>(options + 2 * i);
        if (unit < 0x80) {
            if (unit == 0 || unit == '\n') break;
            if (unit == '"')
                in_quotes = !in_quotes;
            else if ((char_class_table[unit] & CHAR_CLASS_SPACE) && !in_quotes)
                last_blank = count;
            count += 1;
        } else if (unit < 0x800) {
            count += 2;
        } else if (is_high_surrogate(unit)) {
            if (i + 1 == units) break;
            if (is_low_surrogate(load_unaligned<u16>(options + 2 * (i + 1)))) {
                count += 4;
                i++;
            } else {
                count += 3;
            }
        } else {
            count += 3;
        }
        if (count > CMDLINE_LIMIT) {
            efi_log(EFI_LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n", int(last_blank));
            return last_blank;
        }
    }
    return count;
}

void apply_mem_encrypt(const char* value) {
    if (list_has_item(value, "on"))
        efi_mem_encrypt = 1;
    else if (list_has_item(value, "off"))
        efi_mem_encrypt = -1;
}

// The items of "efi=": nochunk and nosoftreserve are assigned by every such parameter, the
// DMA flag changes only when one of its items is named, the "no_" item winning.
void apply_efi_items(const char* value) {
    efi_nochunk = list_has_item(value, "nochunk");
    efi_nosoftreserve = list_has_item(value, "nosoftreserve");
    if (list_has_item(value, "disable_early_pci_dma")) efi_disable_pci_dma = 1;
    if (list_has_item(value, "no_disable_early_pci_dma")) efi_disable_pci_dma = 0;
    if (list_has_item(value, "debug")) efi_log_threshold = EFI_LOG_THRESHOLD_DEBUG;
}

constexpr char GRAPHICS_OPTION_PREFIX[] = "efifb:";
constexpr u64 GRAPHICS_OPTION_PREFIX_LENGTH = sizeof GRAPHICS_OPTION_PREFIX - 1;

// One parameter of the command line; names not listed are left for the kernel.
void apply_option(const char* param, const char* value) {
    if (strcmp(param, "nokaslr") == 0) {
        efi_nokaslr = 1;
    } else if (strcmp(param, "quiet") == 0) {
        efi_log_threshold = EFI_LOG_THRESHOLD_QUIET;
    } else if (strcmp(param, "noinitrd") == 0) {
        efi_noinitrd = 1;
    } else if (strcmp(param, "no5lvl") == 0) {
        efi_no5lvl = 1;
    } else if (value == nullptr) {
        return;  // the remaining options need a value
    } else if (strcmp(param, "mem_encrypt") == 0) {
        apply_mem_encrypt(value);
    } else if (strcmp(param, "efi") == 0) {
        apply_efi_items(value);
    } else if (strcmp(param, "video") == 0) {
        if (strncmp(value, GRAPHICS_OPTION_PREFIX, GRAPHICS_OPTION_PREFIX_LENGTH) == 0)
            efi_parse_graphics_option(value + GRAPHICS_OPTION_PREFIX_LENGTH);
    }
}

}  // namespace

void efi_unwrap_load_option(const void** options, u32* size) {
    const auto* option = static_cast<const u8*>(*options);
    u32 option_size = *size;
    if (option == nullptr || option_size < LOAD_OPTION_DESCRIPTION_OFFSET) return;
    if (load_unaligned<u32>(option) & ~LOAD_OPTION_ATTRIBUTE_MASK) return;
    u32 path_start = description_end(option, option_size);
    if (path_start == 0) return;
    u32 path_end = file_path_list_end(option, option_size, path_start);
    if (path_end == 0) return;
    if (path_end - path_start != load_unaligned<u16>(option + LOAD_OPTION_FILE_PATH_LIST_LENGTH_OFFSET)) return;

    if (!efi_load_option_warned) {
        efi_load_option_warned = 1;
        efi_log(EFI_LOG_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!efi_optional_data_warned) {
        efi_optional_data_warned = 1;
        efi_log(EFI_LOG_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = path_end == option_size ? nullptr : option + path_end;
    *size = option_size - path_end;
}

char* efi_convert_cmdline(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, int* length) {
    const void* options = efi_loaded_image_fields(loaded_image).LoadOptions;
    // A size without options (firmware that passes null with a stale size) is no options.
    u32 options_size = options ? efi_loaded_image_fields(loaded_image).LoadOptionsSize : 0;
    if (options_size != 0) (void)efi_measure_tagged_event(u64(uptr(options)), options_size, EVENT_LOAD_OPTIONS);

    efi_unwrap_load_option(&options, &options_size);
    u32 kept = count_cmdline_bytes(static_cast<const u8*>(options), options_size);

    void* buffer = nullptr;
    if (efi_bs_allocate_pool(EfiLoaderData, u64(kept) + 1, &buffer) != EFI_SUCCESS) return nullptr;
    auto* cmdline = static_cast<char*>(buffer);
    // "%ls" takes UTF-16 text; the cast only satisfies the format check, which expects wchar_t.
    snprintf(cmdline, u64(kept) + 1, "%.*ls", int(kept), static_cast<const wchar_t*>(options));
    *length = int(kept) + 1;
    return cmdline;
}

EFI_STATUS efi_parse_options(const char* cmdline) {
    if (cmdline == nullptr) return EFI_SUCCESS;
    u64 length = strnlen(cmdline, CMDLINE_LIMIT);
    void* buffer = nullptr;
    EFI_STATUS status = efi_bs_allocate_pool(EfiLoaderData, length + 1, &buffer);
    if (status != EFI_SUCCESS) return status;
    auto* copy = static_cast<char*>(buffer);
    memcpy(copy, cmdline, length);
    copy[length] = 0;

    char* position = skip_whitespace(copy);
    while (*position != 0) {
        char* param = nullptr;
        char* value = nullptr;
        position = split_next_param(position, &param, &value);
        if (value == nullptr && strcmp(param, "--") == 0) break;  // the rest is the kernel's
        apply_option(param, value);
    }
    (void)efi_bs_free_pool(copy);
    return EFI_SUCCESS;
}

bool efi_keep_soft_reserved() { return !efi_nosoftreserve; }
