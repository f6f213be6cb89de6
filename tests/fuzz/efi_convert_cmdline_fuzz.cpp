// The command-line conversion on arbitrary load options (plain UTF-16 text or something that
// may pass for an EFI_LOAD_OPTION). Whatever the bytes: the result is NUL-terminated, its
// reported length is its length plus 1, it holds at most CMDLINE_LIMIT bytes and no line feed,
// and it is a prefix, ending on a character boundary, of the whole text converted to UTF-8.
// The options buffer ends with the bytes (no NUL unit follows, as firmware need not pass one),
// so that a read past them is caught as well.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_options.h"
#include "tests/fakes/fake_efi.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "convert cmdline: %s\n", what);
    std::abort();
}


// The whole text up to a NUL or line feed, as UTF-8, and the offsets where characters begin.
std::string whole_text(const u8* bytes, u32 size, std::vector<size_t>* boundaries) {
    std::string out;
    u32 units = size / 2;
    auto unit = [&](u32 i) { return u16(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    for (u32 i = 0; i < units; i++) {
        boundaries->push_back(out.size());
        u16 u = unit(i);
        if (u == 0 || u == '\n') break;
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 == units) break;
            if (unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
                fake::append_utf8(out, 0x10000 + (u32(u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
                i++;
                continue;
            }
            fake::append_utf8(out, 0xfffd);
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            fake::append_utf8(out, 0xfffd);
        } else {
            fake::append_utf8(out, u);
        }
    }
    boundaries->push_back(out.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 8192) return 0;
    fake::efi_reset();
    efi_log_threshold = 0;  // no console output needed
    std::vector<u8> options(data, data + size);
    EFI_LOADED_IMAGE_PROTOCOL image{};
    image.LoadOptions = size ? options.data() : nullptr;
    image.LoadOptionsSize = u32(size);

    const void* text = image.LoadOptions;
    u32 text_size = image.LoadOptionsSize;
    efi_unwrap_load_option(&text, &text_size);
    std::vector<size_t> boundaries;
    std::string whole = text ? whole_text(static_cast<const u8*>(text), text_size, &boundaries) : std::string();
    if (!text) boundaries.push_back(0);

    int length = -1;
    char* cmdline = efi_convert_cmdline(&image, &length);
    if (cmdline == nullptr) broken("the allocation did not fail, yet no command line");
    std::string got(cmdline);
    if (length != int(got.size()) + 1) broken("the length is not the text's plus 1");
    if (got.size() > CMDLINE_LIMIT) broken("the command line exceeds the limit");
    if (got.find('\n') != std::string::npos) broken("a line feed is kept");
    if (whole.compare(0, got.size(), got) != 0) broken("not a prefix of the converted text");
    bool on_boundary = false;
    for (size_t b : boundaries) on_boundary |= b == got.size();
    if (!on_boundary) broken("a character is split");
    if (whole.size() <= CMDLINE_LIMIT && got != whole) broken("a short enough text was cut");
    return 0;
}
