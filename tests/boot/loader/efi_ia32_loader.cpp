// A test starter for 32-bit UEFI firmware: an IA32 EFI application (BOOTIA32.EFI on the test
// ESP) that starts the x86-64 image the two ways 32-bit firmware can, as \loader.cfg asks:
//
//   line 1: "compat" or "handover"; line 2: the kernel command line; line 3 (optional), words:
//   "initrd" (handover: the starter loads \initrd.img and names it in the page) and "low" (the
//   image is laid out below 16 MiB).
//
// Both read \boot.img from the starter's own volume into pages and lay it out as its PE
// headers say (RVA = file offset, zero-filled beyond the file).
//  - compat: the starter starts a second copy of itself (LoadImage from its own file, then
//    StartImage) whose load options are the command line and whose device is the ESP; that copy
//    finds the .compat section's IA32 entry record and calls the entry with its own handle, so
//    that the image's Exit on failure returns to the first copy, which prints the status.
//  - handover: builds a boot information page with the image's loader header, the command line
//    and the initrd, and calls efi_handover_gate32 at the code start + handover32_entry_offset.
// Built with clang for i686-unknown-windows and lld-link. The UEFI records are the few IA32
// ones it needs, written here (this program is 32-bit: pointers and UINTN are 4 bytes).
#include "include/boot_info.h"
#include "include/loader_header.h"

namespace {

using EFI_STATUS = u32;
using EFI_HANDLE = void*;
using UINTN = u32;

struct EFI_GUID {
    u32 d1;
    u16 d2, d3;
    u8 d4[8];
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void* reset;
    EFI_STATUS (*output_string)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const char16_t*);
};

struct EFI_BOOT_SERVICES {
    u8 header[24];
    void *raise_tpl, *restore_tpl;
    EFI_STATUS (*allocate_pages)(u32 type, u32 memory_type, UINTN pages, u64* memory);
    void* free_pages;
    void* get_memory_map;
    EFI_STATUS (*allocate_pool)(u32 type, UINTN size, void** buffer);
    void* free_pool;
    void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
    void *install_protocol, *reinstall_protocol, *uninstall_protocol;
    EFI_STATUS (*handle_protocol)(EFI_HANDLE, const EFI_GUID*, void**);
    void* reserved;
    void *register_protocol_notify, *locate_handle, *locate_device_path, *install_configuration_table;
    EFI_STATUS (*load_image)(u8 boot_policy, EFI_HANDLE parent, void* path, void* buffer, UINTN size,
                             EFI_HANDLE* image);
    EFI_STATUS (*start_image)(EFI_HANDLE image, UINTN* exit_data_size, char16_t** exit_data);
    void *exit, *unload_image, *exit_boot_services, *get_next_monotonic_count;
    EFI_STATUS (*stall)(UINTN microseconds);
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, handle_protocol) == 0x58);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, load_image) == 0x70);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, stall) == 0x88);

struct EFI_SYSTEM_TABLE {
    u8 header[24];
    void* firmware_vendor;
    u32 firmware_revision;
    void *console_in_handle, *con_in, *console_out_handle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out;
    void *standard_error_handle, *std_err, *runtime_services;
    EFI_BOOT_SERVICES* boot_services;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, boot_services) == 0x3c);

struct EFI_LOADED_IMAGE_PROTOCOL {
    u32 revision;
    EFI_HANDLE parent_handle;
    EFI_SYSTEM_TABLE* system_table;
    EFI_HANDLE device_handle;
    void* file_path;
    void* reserved;
    u32 load_options_size;
    void* load_options;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, load_options) == 0x1c);

struct EFI_FILE_PROTOCOL {
    u64 revision;
    EFI_STATUS (*open)(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const char16_t*, u64 mode, u64 attributes);
    void* close;
    void* del;
    EFI_STATUS (*read)(EFI_FILE_PROTOCOL*, UINTN* size, void* buffer);
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    u64 revision;
    EFI_STATUS (*open_volume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**);
};

constexpr EFI_GUID LOADED_IMAGE_GUID = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID SIMPLE_FILE_SYSTEM_GUID = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr u32 ALLOCATE_ANY_PAGES = 0;
constexpr u32 ALLOCATE_MAX_ADDRESS = 1;
constexpr u64 BELOW_16M = 0xffffff;
constexpr u32 LOADER_DATA = 2;
constexpr u64 FILE_MODE_READ = 1;

using compat_entry = EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
using handover_gate = void (*)(EFI_HANDLE, EFI_SYSTEM_TABLE*, boot_info_page*);

EFI_SYSTEM_TABLE* st;
EFI_BOOT_SERVICES* bs;

void say(const char16_t* text) { st->con_out->output_string(st->con_out, text); }

void say_hex(u32 value) {
    char16_t text[11] = u"0x";
    for (int i = 0; i < 8; i++) text[2 + i] = u"0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
    text[10] = 0;
    say(text);
}

[[noreturn]] void give_up(const char16_t* text) {
    say(u"ia32 loader: ");
    say(text);
    say(u"\r\n");
    for (;;) bs->stall(1000000);
}

void copy(void* to, const void* from, u32 n) {
    for (u32 i = 0; i < n; ++i) static_cast<u8*>(to)[i] = static_cast<const u8*>(from)[i];
}
void zero(void* to, u32 n) {
    for (u32 i = 0; i < n; ++i) static_cast<u8*>(to)[i] = 0;
}
template <typename T>
T read(const u8* at) {
    T v;
    copy(&v, at, sizeof v);
    return v;
}

u8* pages(u32 bytes, u64 highest = 0) {
    u64 address = highest;
    if (bs->allocate_pages(highest ? ALLOCATE_MAX_ADDRESS : ALLOCATE_ANY_PAGES, LOADER_DATA, (bytes + 4095) >> 12,
                           &address) != 0)
        give_up(u"no memory");
    return reinterpret_cast<u8*>(u32(address));
}

EFI_LOADED_IMAGE_PROTOCOL* loaded_image_of(EFI_HANDLE image) {
    void* interface = nullptr;
    if (bs->handle_protocol(image, &LOADED_IMAGE_GUID, &interface) != 0) give_up(u"no loaded image");
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
}

// The whole file at path on the volume of device into fresh pages; *size gets its length.
u8* read_file(EFI_HANDLE device, const char16_t* path, u32 room, u32* size) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (bs->handle_protocol(device, &SIMPLE_FILE_SYSTEM_GUID, reinterpret_cast<void**>(&volume)) != 0 ||
        volume->open_volume(volume, &root) != 0 || root->open(root, &file, path, FILE_MODE_READ, 0) != 0)
        return nullptr;
    u8* buffer = pages(room);
    UINTN length = room;
    if (file->read(file, &length, buffer) != 0) return nullptr;
    *size = length;
    return buffer;
}

struct config {
    bool handover = false;
    bool initrd = false;
    bool low = false;
    char cmdline[512] = {};
};

// \loader.cfg: the mode, the command line, optionally "initrd".
config read_config(EFI_HANDLE device) {
    config c;
    u32 size = 0;
    const u8* text = read_file(device, u"\\loader.cfg", 4096, &size);
    if (!text) give_up(u"cannot read \\loader.cfg");
    u32 line = 0, at = 0, column = 0;
    char first[16] = {};
    for (u32 i = 0; i < size && line < 3; i++) {
        char ch = char(text[i]);
        if (ch == '\r') continue;
        if (ch == '\n') {
            line++;
            column = 0;
            continue;
        }
        if (line == 0 && column < sizeof first - 1) first[column++] = ch;
        if (line == 1 && at < sizeof c.cmdline - 1) c.cmdline[at++] = ch;
        if (line == 2 && ch == 'i') c.initrd = true;
        if (line == 2 && ch == 'l') c.low = true;
    }
    c.handover = first[0] == 'h';
    return c;
}

// The image from \boot.img, laid out at its SizeOfImage (below 16 MiB when low).
u8* load_boot_image(EFI_HANDLE device, bool low) {
    u32 size = 0;
    u8* file = read_file(device, u"\\boot.img", 0x2000000, &size);
    if (!file || size < 0x1000) give_up(u"cannot read \\boot.img");
    // PE32+: SizeOfImage at offset 56 of the optional header, after the signature and the
    // 20-byte file header.
    u32 pe = read<u32>(file + 0x3c);
    u32 image_size = read<u32>(file + pe + 4 + 20 + 56);
    u8* loaded = pages(image_size, low ? BELOW_16M : 0);
    copy(loaded, file, size);
    zero(loaded + size, image_size - size);
    say(u"ia32 loader: image laid out at ");
    say_hex(u32(reinterpret_cast<uptr>(loaded)));
    say(u"\r\n");
    return loaded;
}

// The .compat section's IA32 entry, found through the PE section table as firmware finds it.
u32 compat_entry_rva(const u8* image) {
    u32 pe = read<u32>(image + 0x3c);
    u16 sections = read<u16>(image + pe + 6);
    u16 optional_size = read<u16>(image + pe + 20);
    const u8* section = image + pe + 24 + optional_size;
    for (u16 i = 0; i < sections; i++, section += 40) {
        if (read<u32>(section) != 0x6d6f632e || read<u32>(section + 4) != 0x00746170) continue;  // ".compat"
        const u8* record = image + read<u32>(section + 12);
        for (u32 offset = 0; offset < COMPAT_TABLE_BYTES && record[0] != COMPAT_ENTRY_END;) {
            compat_entry_record r = read<compat_entry_record>(record);
            if (r.entry_type == COMPAT_ENTRY_ALT_MACHINE && r.machine == IMAGE_FILE_MACHINE_I386) return r.entry_rva;
            if (r.record_size == 0) break;
            offset += r.record_size;
            record += r.record_size;
        }
    }
    return 0;
}

// The first copy on the .compat path: starts the second one and reports what came back.
EFI_STATUS start_compat_child(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* self, const config& c) {
    u32 size = 0;
    u8* own = read_file(self->device_handle, u"\\EFI\\BOOT\\BOOTIA32.EFI", 0x100000, &size);
    if (!own) give_up(u"cannot read \\EFI\\BOOT\\BOOTIA32.EFI");
    EFI_HANDLE child = nullptr;
    if (bs->load_image(0, image, nullptr, own, size, &child) != 0) give_up(u"cannot load a second copy");
    EFI_LOADED_IMAGE_PROTOCOL* child_image = loaded_image_of(child);
    u32 length = 0;
    while (c.cmdline[length]) length++;
    auto* options = reinterpret_cast<char16_t*>(pages((length + 1) * 2));
    for (u32 i = 0; i <= length; i++) options[i] = char16_t(u8(c.cmdline[i]));
    child_image->load_options = options;
    child_image->load_options_size = (length + 1) * 2;
    child_image->device_handle = self->device_handle;
    say(u"ia32 loader: starting the image through its .compat entry\r\n");
    EFI_STATUS status = bs->start_image(child, nullptr, nullptr);
    say(u"ia32 loader: the image returned status ");
    say_hex(status);
    say(u"\r\n");
    return status;
}

// The second copy: the image's .compat entry with this copy's handle.
EFI_STATUS run_compat_entry(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* self) {
    u8* loaded = load_boot_image(self->device_handle, read_config(self->device_handle).low);
    u32 entry = compat_entry_rva(loaded);
    if (entry == 0) give_up(u"the image has no .compat entry");
    EFI_STATUS status = reinterpret_cast<compat_entry>(loaded + entry)(image, st);
    say(u"ia32 loader: the .compat entry refused with ");
    say_hex(status);
    say(u"\r\n");
    return status;
}

void run_handover_gate(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* self, const config& c) {
    u8* loaded = load_boot_image(self->device_handle, c.low);
    auto* page = reinterpret_cast<boot_info_page*>(pages(sizeof(boot_info_page)));
    zero(page, sizeof *page);
    copy(&page->hdr, loaded + LOADER_HEADER_OFFSET, LOADER_HEADER_SIZE);
    char* cmdline = reinterpret_cast<char*>(pages(sizeof c.cmdline));
    copy(cmdline, c.cmdline, sizeof c.cmdline);
    page->hdr.cmdline_address = u32(reinterpret_cast<uptr>(cmdline));
    page->hdr.loader_kind = 0xff;
    if (c.initrd) {
        u32 size = 0;
        u8* initrd = read_file(self->device_handle, u"\\initrd.img", 0x800000, &size);
        if (!initrd) give_up(u"cannot read \\initrd.img");
        page->hdr.initrd_address = u32(reinterpret_cast<uptr>(initrd));
        page->hdr.initrd_size = size;
    }
    if (page->hdr.handover32_entry_offset == 0) give_up(u"the image has no handover entry");
    say(u"ia32 loader: entering the 32-bit handover gate\r\n");
    auto gate = reinterpret_cast<handover_gate>(loaded + CODE_START_OFFSET + page->hdr.handover32_entry_offset);
    gate(image, st, page);
    give_up(u"the handover gate returned");
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
    st = system_table;
    bs = st->boot_services;
    EFI_LOADED_IMAGE_PROTOCOL* self = loaded_image_of(image);
    // The copy the firmware started has no load options; the second copy has the command line.
    if (self->load_options_size != 0) return run_compat_entry(image, self);
    config c = read_config(self->device_handle);
    if (c.handover) run_handover_gate(image, self, c);
    return start_compat_child(image, self, c);
}

// What the compiler may call for copies and clears of the records above.
extern "C" void* memset(void* to, int value, unsigned int n) {
    for (unsigned int i = 0; i < n; ++i) static_cast<u8*>(to)[i] = u8(value);
    return to;
}
extern "C" void* memcpy(void* to, const void* from, unsigned int n) {
    copy(to, from, n);
    return to;
}
