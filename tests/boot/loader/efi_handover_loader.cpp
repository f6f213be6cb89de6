// A test starter for the 64-bit handover entry: an x64 EFI application (BOOTX64.EFI on the
// test ESP) that reads \boot.img from its own volume into pages below 4 GiB, lays it out as its
// PE headers say (RVA = file offset, zero-filled beyond the file), builds a boot information
// page with the image's loader header and a command line, and jumps to efi_handover_gate64 at
// the code start + handover32_entry_offset + 0x200 with RDI = image handle, RSI = system table,
// RDX = page. Built with clang for x86_64-unknown-windows and lld-link.
#include "include/boot_info.h"
#include "include/efi/console.h"
#include "include/efi/file.h"
#include "include/efi/image.h"
#include "include/loader_header.h"

namespace {

EFI_SYSTEM_TABLE* st;

void say(const char16_t* text) { st->ConOut->OutputString(st->ConOut, text); }

[[noreturn]] void give_up(const char16_t* text) {
    say(u"handover loader: ");
    say(text);
    say(u"\r\n");
    for (;;) st->BootServices->Stall(1000000);
}

void copy(void* to, const void* from, u64 n) {
    for (u64 i = 0; i < n; ++i) static_cast<u8*>(to)[i] = static_cast<const u8*>(from)[i];
}
void zero(void* to, u64 n) {
    for (u64 i = 0; i < n; ++i) static_cast<u8*>(to)[i] = 0;
}
template <typename T>
T read(const u8* at) {
    T v;
    copy(&v, at, sizeof v);
    return v;
}

u8* pages_below_4g(u64 bytes) {
    EFI_PHYSICAL_ADDRESS address = 0xffffffff;
    if (st->BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, (bytes + 4095) / 4096, &address) !=
        EFI_SUCCESS)
        give_up(u"no memory");
    return reinterpret_cast<u8*>(address);
}

constexpr char COMMAND_LINE[] = "console=ttyS0 handover demo.paging=4 no5lvl";
constexpr u64 FILE_BUFFER = 0x200000;  // the image is far smaller
using handover_gate = void(__attribute__((sysv_abi)) *)(EFI_HANDLE, EFI_SYSTEM_TABLE*, boot_info_page*);

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
    st = system_table;
    EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&self)) ||
        st->BootServices->HandleProtocol(self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                         reinterpret_cast<void**>(&volume)) ||
        volume->OpenVolume(volume, &root) || root->Open(root, &file, u"\\boot.img", EFI_FILE_MODE_READ, 0))
        give_up(u"cannot open \\boot.img");
    u8* buffer = pages_below_4g(FILE_BUFFER);
    UINTN size = FILE_BUFFER;
    if (file->Read(file, &size, buffer) || size < 0x1000) give_up(u"cannot read \\boot.img");

    // PE32+: SizeOfImage at offset 56 of the optional header, after the signature and the
    // 20-byte file header.
    u32 pe = read<u32>(buffer + 0x3c);
    u32 image_size = read<u32>(buffer + pe + 4 + 20 + 56);
    u8* loaded = pages_below_4g(image_size);
    copy(loaded, buffer, size);
    zero(loaded + size, image_size - size);

    boot_info_page* page = reinterpret_cast<boot_info_page*>(pages_below_4g(sizeof(boot_info_page)));
    zero(page, sizeof *page);
    copy(&page->hdr, loaded + LOADER_HEADER_OFFSET, LOADER_HEADER_SIZE);
    char* cmdline = reinterpret_cast<char*>(pages_below_4g(sizeof COMMAND_LINE));
    copy(cmdline, COMMAND_LINE, sizeof COMMAND_LINE);
    page->hdr.cmdline_address = u32(reinterpret_cast<u64>(cmdline));
    page->hdr.loader_kind = 0xff;
    if (page->hdr.handover32_entry_offset == 0) give_up(u"the image has no handover entry");

    say(u"handover loader: entering the 64-bit handover gate\r\n");
    auto gate = reinterpret_cast<handover_gate>(loaded + CODE_START_OFFSET + page->hdr.handover32_entry_offset +
                                                HANDOVER64_FROM_HANDOVER32);
    gate(image, system_table, page);
    give_up(u"the handover gate returned");
}
