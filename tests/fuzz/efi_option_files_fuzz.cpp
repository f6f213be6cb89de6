// The "initrd=" file loading on arbitrary load options (any length, odd sizes, unaligned
// text), against a fake firmware volume holding the files "a", "b" (larger than a page) and
// "e" (empty). Whatever the options say: every root and file opened is closed again, a failure
// leaves no pages allocated, and a success returns exactly the opened files' bytes in order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_initrd.h"
#include "efi_stub/efi_options.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_media.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "option files: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 4096) return 0;
    fake::efi_reset();
    fake::reset_media();
    efi_device_path_from_text_protocol = nullptr;
    efi_nochunk = 0;

    fake::efi_volume& volume = fake::make_volume();
    volume.files[u"a"] = {'A', 'A', 'A'};
    volume.files[u"b"] = std::vector<u8>(5000, 'B');
    volume.files[u"e"] = {};
    EFI_LOADED_IMAGE_PROTOCOL image{};
    image.DeviceHandle = fake::efi().add_protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
    // The text starts at an odd address when the input's length is odd, and the buffer ends
    // with it, so that a read past the options is caught.
    u64 offset = size % 2;
    std::vector<u8> options(size + offset);
    if (size) std::memcpy(options.data() + offset, data, size);
    image.LoadOptions = size ? options.data() + offset : nullptr;
    image.LoadOptionsSize = u32(size);

    u64 address = 0, loaded = 0;
    EFI_STATUS status = efi_load_option_files(&image, u"initrd=", 14, ~0ull, ~0ull, &address, &loaded);
    if (volume.open_count() != 0) broken("a root or file stays open");
    u64 held = 0;
    for (const fake::efi_page_block& b : fake::efi().pages) held += b.pages;
    if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
        if (held != 0) broken("pages stay allocated after a failure");
        return 0;
    }
    std::vector<u8> expected;
    for (const std::u16string& name : volume.opened) {
        auto it = volume.files.find(name);
        if (it == volume.files.end()) broken("success after a missing file");
        expected.insert(expected.end(), it->second.begin(), it->second.end());
    }
    if ((status == EFI_NOT_READY) != expected.empty()) broken("EFI_NOT_READY disagrees with the bytes loaded");
    if (loaded != expected.size()) broken("size differs from the files' bytes");
    if (loaded != 0 && std::memcmp(reinterpret_cast<const void*>(uptr(address)), expected.data(), loaded) != 0)
        broken("bytes differ from the files'");
    if ((held * SZ_4K < loaded) || (held * SZ_4K >= loaded + SZ_4K)) broken("the block is not the pages the bytes need");
    return 0;
}
