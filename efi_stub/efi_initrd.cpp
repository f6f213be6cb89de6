// Initial RAM disk loading: LoadFile2 on the vendor media device path, else the "initrd=" files.
#include "efi_stub/efi_initrd.h"

#include "boot/core/string.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_measure.h"
#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_services.h"

const initrd_device_path initrd_media_device_path = {
    .vendor = {.Type = MEDIA_DEVICE_PATH, .SubType = MEDIA_VENDOR_DP, .Length = {20, 0}},
    .vendor_guid = NORVA_EFI_INITRD_MEDIA_GUID,
    .end = {.Type = END_DEVICE_PATH_TYPE, .SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE, .Length = {4, 0}},
};

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* efi_device_path_from_text_protocol;

namespace {

constexpr CHAR16 INITRD_OPTION_NAME[] = u"initrd=";
constexpr u64 INITRD_OPTION_NAME_BYTES = 14;
constexpr u64 NO_CHUNK_LIMIT = ~0ull;
constexpr u64 DEVICE_PATH_NODE_HEADER = 4;

// Load options are UTF-16 but need not be aligned (the OptionalData of a load option can start
// at any byte): units are read as bytes.
CHAR16 unit_at(const u8* text, u64 index) {
    CHAR16 unit;
    memcpy(&unit, text + 2 * index, sizeof(unit));
    return unit;
}

u8* phys_bytes(u64 address) { return reinterpret_cast<u8*>(static_cast<uptr>(address)); }

u64 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL* node) { return u64(node->Length[0]) | u64(node->Length[1]) << 8; }

// ---- LoadFile2 -----------------------------------------------------------------------------

// Where the LoadFile2 initrd went: its pages (allocated size) and the bytes it filled.
struct loaded_initrd {
    u64 address;
    u64 size;
    u64 allocated;  // the size the pages were allocated for: what they are freed with
};

// The initrd from the boot loader's LoadFile2 protocol. EFI_NOT_FOUND from the
// lookups or the allocation means "no such initrd" to the caller.
EFI_STATUS load_initrd_from_media_path(u64 hard_limit, loaded_initrd* out) {
    auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path.vendor);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = efi_bs_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS) return status;
    void* interface = nullptr;
    status = efi_bs_handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) return status;
    auto* load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);

    u64 size = 0;
    if (efi_load_file2(load_file, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    u64 address = 0;
    status = efi_allocate_pages_below(size, &address, hard_limit);
    if (status != EFI_SUCCESS) return status;
    // The firmware may rewrite the size even when it fails: the pages are freed with the size
    // they were allocated for.
    u64 allocated = size;
    status = efi_load_file2(load_file, path, 0, &size, phys_bytes(address));
    // A load that reports more bytes than the pages hold has written past them or misreports
    // its size; neither may be published or measured.
    if (status == EFI_SUCCESS && size > allocated) status = EFI_BAD_BUFFER_SIZE;
    if (status != EFI_SUCCESS) {
        efi_free_pages(allocated, address);
        return EFI_LOAD_ERROR;
    }

    efi_log(EFI_LOG_INFO "Loaded initrd from NORVA_EFI_INITRD_MEDIA_GUID device path\n");
    if (size != 0 && efi_measure_tagged_event(address, size, EVENT_INITRD) == EFI_SUCCESS)
        efi_log(EFI_LOG_INFO "Measured initrd data into PCR 9\n");
    *out = {.address = address, .size = size, .allocated = allocated};
    return EFI_SUCCESS;
}

// The table the kernel finds the initrd by.
EFI_STATUS publish_initrd(const loaded_initrd& initrd, initrd_table** table_out) {
    void* memory = nullptr;
    EFI_STATUS status = efi_bs_allocate_pool(EfiLoaderData, sizeof(initrd_table), &memory);
    if (status != EFI_SUCCESS) {
        efi_free_pages(initrd.allocated, initrd.address);
        return status;
    }
    auto* table = static_cast<initrd_table*>(memory);
    table->base = initrd.address;
    table->size = initrd.size;
    status = efi_bs_install_configuration_table(NORVA_EFI_INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        (void)efi_bs_free_pool(table);
        efi_free_pages(initrd.allocated, initrd.address);
        return status;
    }
    if (table_out != nullptr) *table_out = table;
    return EFI_SUCCESS;
}

// ---- "initrd=" files -----------------------------------------------------------------------

// The part of the load options still to be searched.
struct option_text {
    const u8* text;
    u64 units;
};

// The first unit index at which the option name begins with at least one unit after it.
bool find_option(const option_text& options, const CHAR16* name, u64 name_bytes, u64* at) {
    u64 name_units = name_bytes / 2;
    for (u64 k = 0; k + name_units < options.units; k++) {
        if (memcmp(options.text + 2 * k, name, name_bytes) == 0) {
            *at = k;
            return true;
        }
    }
    return false;
}

// Copies the value starting at unit `start` into `filename` (NUL-terminated) and
// answers the unit index where the next search begins.
u64 copy_option_value(const option_text& options, u64 start, CHAR16* filename) {
    u64 position = start;
    while (position < options.units && (unit_at(options.text, position) == u'/' || unit_at(options.text, position) == u'\\'))
        position++;
    u64 copied = 0;
    while (position < options.units && copied < FILE_NAME_MAX_UNITS) {
        CHAR16 unit = unit_at(options.text, position++);
        if (unit == 0 || unit == u'\n' || unit == u' ') break;
        filename[copied++] = unit;
    }
    filename[copied] = 0;
    return position;
}

// An open root directory and the file opened in it; both are closed on every path.
struct open_file {
    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_FILE_PROTOCOL* file = nullptr;
    void close() {
        if (file != nullptr) (void)efi_file_close(file);
        if (root != nullptr) (void)efi_file_close(root);
        file = root = nullptr;
    }
};

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system, EFI_FILE_PROTOCOL** root) {
    EFI_STATUS status = efi_fs_open_volume(file_system, root);
    if (status != EFI_SUCCESS) efi_log(EFI_LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

// The value as a text device path naming a file on some volume. On success
// `filename` holds the path within the volume (always NUL-terminated, taken from inside the
// file-path node only).
EFI_STATUS open_volume_from_text_path(CHAR16* filename, EFI_FILE_PROTOCOL** root) {
    EFI_DEVICE_PATH_PROTOCOL* path = efi_device_path_from_text(efi_device_path_from_text_protocol, filename);
    EFI_HANDLE handle = nullptr;
    void* interface = nullptr;
    if (path == nullptr || efi_bs_locate_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) != EFI_SUCCESS ||
        efi_bs_handle_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
        efi_log(EFI_LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", path->Type, path->SubType);
        return EFI_LOAD_ERROR;
    }
    u64 length = device_path_node_length(path);
    u64 text_bytes = length > DEVICE_PATH_NODE_HEADER ? length - DEVICE_PATH_NODE_HEADER : 0;
    // One unit of the name stays free for the terminator.
    if (text_bytes > FILE_PATH_TEXT_MAX_BYTES - sizeof(CHAR16)) text_bytes = FILE_PATH_TEXT_MAX_BYTES - sizeof(CHAR16);
    memset(filename, 0, FILE_PATH_TEXT_MAX_BYTES);
    memcpy(filename, reinterpret_cast<const u8*>(path) + DEVICE_PATH_NODE_HEADER, text_bytes);

    return open_volume(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface), root);
}

// An open root directory for the file `filename` names: a volume named by a text
// device path, else the volume the image was loaded from.
EFI_STATUS open_file_volume(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, CHAR16* filename, EFI_FILE_PROTOCOL** root) {
    EFI_STATUS status = EFI_UNSUPPORTED;
    if (efi_device_path_from_text_protocol == nullptr) {
        void* interface = nullptr;
        if (efi_bs_locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS)
            efi_device_path_from_text_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(interface);
    }
    if (efi_device_path_from_text_protocol != nullptr) status = open_volume_from_text_path(filename, root);
    if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;

    void* interface = nullptr;
    status = efi_bs_handle_protocol(efi_loaded_image_fields(loaded_image).DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface), root);
}

// The one page allocation that collects the files' bytes.
struct file_block {
    u64 address = 0;
    u64 allocated = 0;  // the size the pages were allocated for (0: no block)
    u64 total = 0;      // bytes of files collected so far

    void release() {
        efi_free_pages(allocated, address);
        address = allocated = 0;
    }
};

EFI_STATUS allocate_block(u64 size, u64 soft_limit, u64 hard_limit, u64* address) {
    if (soft_limit < hard_limit) {
        EFI_STATUS status = efi_allocate_pages_below(size, address, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES) return status;
    }
    return efi_allocate_pages_below(size, address, hard_limit);
}

// Room for new_total bytes; a fresh block only when the pages in use do not suffice.
EFI_STATUS grow_block(file_block* block, u64 new_total, u64 soft_limit, u64 hard_limit) {
    // A file size that wraps the total (or its page rounding) cannot be placed.
    if (new_total < block->total || new_total > ~0ull - (SZ_4K - 1)) return EFI_OUT_OF_RESOURCES;
    if (align_up(new_total, SZ_4K) <= align_up(block->total, SZ_4K)) return EFI_SUCCESS;
    u64 address = 0;
    EFI_STATUS status = allocate_block(new_total, soft_limit, hard_limit, &address);
    if (status != EFI_SUCCESS) return status;
    if (block->allocated != 0) {
        memcpy(phys_bytes(address), phys_bytes(block->address), block->total);
        block->release();
    }
    block->address = address;
    block->allocated = new_total;
    return EFI_SUCCESS;
}

// Reads FileSize bytes in pieces of at most `chunk`. A read that makes no progress (or
// claims more than was asked) ends the load: the file is not what GetInfo described.
EFI_STATUS read_file(EFI_FILE_PROTOCOL* file, u8* destination, u64 size, u64 chunk) {
    while (size != 0) {
        u64 request = size < chunk ? size : chunk;
        u64 count = request;
        EFI_STATUS status = efi_file_read(file, &count, destination);
        if (status == EFI_SUCCESS && (count == 0 || count > request)) status = EFI_END_OF_FILE;
        if (status != EFI_SUCCESS) {
            efi_log(EFI_LOG_ERR "ERROR: Failed to read file\n");
            return status;
        }
        size -= count;
        destination += count;
    }
    return EFI_SUCCESS;
}

// For one value: opens the file it names and appends its bytes to the block.
EFI_STATUS append_file(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, file_info_buffer* info, file_block* block,
                       u64 soft_limit, u64 hard_limit, u64 chunk) {
    open_file handles;
    EFI_STATUS status = open_file_volume(loaded_image, info->filename, &handles.root);
    if (status != EFI_SUCCESS) return status;

    for (CHAR16* unit = info->filename; *unit != 0; unit++)
        if (*unit == u'/') *unit = u'\\';
    status = efi_file_open(handles.root, &handles.file, info->filename, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        handles.file = nullptr;
        efi_log(EFI_LOG_ERR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t*>(info->filename));
        handles.close();
        return status;
    }

    u64 info_size = sizeof(file_info_buffer);
    status = efi_file_get_info(handles.file, EFI_FILE_INFO_ID, &info_size, info);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to get file info\n");
        handles.close();
        return status;
    }
    u64 file_size = reinterpret_cast<const EFI_FILE_INFO*>(info->info)->FileSize;
    u64 new_total = block->total + file_size;

    status = grow_block(block, new_total, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to allocate memory for files\n");
        handles.close();
        return status;
    }
    status = read_file(handles.file, phys_bytes(block->address) + block->total, file_size, chunk);
    handles.close();
    if (status != EFI_SUCCESS) return status;
    block->total = new_total;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS efi_load_option_files(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* name, u64 name_bytes,
                                 u64 soft_limit, u64 hard_limit, u64* address_out, u64* size_out) {
    if (address_out == nullptr || size_out == nullptr || loaded_image == nullptr) return EFI_INVALID_PARAMETER;

    const void* options = efi_loaded_image_fields(loaded_image).LoadOptions;
    u32 options_size = efi_loaded_image_fields(loaded_image).LoadOptionsSize;
    efi_unwrap_load_option(&options, &options_size);
    option_text rest = {.text = static_cast<const u8*>(options), .units = options != nullptr ? options_size / 2u : 0u};

    u64 chunk = efi_nochunk ? NO_CHUNK_LIMIT : INITRD_READ_CHUNK;
    file_block block;
    file_info_buffer info;
    u64 at = 0;
    while (find_option(rest, name, name_bytes, &at)) {
        u64 next = copy_option_value(rest, at + name_bytes / 2, info.filename);
        rest.text += 2 * next;
        rest.units -= next;
        EFI_STATUS status = append_file(loaded_image, &info, &block, soft_limit, hard_limit, chunk);
        if (status != EFI_SUCCESS) {
            block.release();
            return status;
        }
    }

    *address_out = block.address;
    *size_out = block.total;
    return block.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

EFI_STATUS efi_load_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, u64 soft_limit, u64 hard_limit,
                           initrd_table** table_out) {
    if (efi_noinitrd) return EFI_SUCCESS;

    loaded_initrd initrd = {};
    EFI_STATUS status = load_initrd_from_media_path(hard_limit, &initrd);
    if (status == EFI_NOT_FOUND) {
        if (loaded_image == nullptr) return EFI_SUCCESS;
        status = efi_load_option_files(loaded_image, INITRD_OPTION_NAME, INITRD_OPTION_NAME_BYTES, soft_limit,
                                       hard_limit, &initrd.address, &initrd.size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
        if (status == EFI_SUCCESS) {
            initrd.allocated = initrd.size;
            efi_log(EFI_LOG_INFO "Loaded initrd from command line option\n");
        }
    }
    if (status == EFI_SUCCESS) status = publish_initrd(initrd, table_out);
    if (status != EFI_SUCCESS) efi_log(EFI_LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
