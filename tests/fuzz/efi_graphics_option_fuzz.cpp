// The "video=efifb:" value parser on arbitrary text: it stops at the NUL (the text is copied
// into a buffer of exactly its size, so a read past it trips the address sanitizer), always
// ends, and leaves a request of a known kind; a resolution request carries one of the three
// pixel orders, and a text without any item leaves the request untouched.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi_stub/efi_graphics.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "graphics option: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    efi_graphics_request = {.request_kind = 0x77};
    efi_parse_graphics_option(text.data());
    const graphics_request& r = efi_graphics_request;
    if (r.request_kind != 0x77 && r.request_kind > GRAPHICS_REQUEST_LIST) broken("unknown request kind");
    if (r.request_kind == GRAPHICS_REQUEST_RESOLUTION && r.pixel_order != PIXEL_ORDER_ANY &&
        r.pixel_order != PIXEL_ORDER_RGB && r.pixel_order != PIXEL_ORDER_BGR)
        broken("pixel order outside the three values");
    if (std::strlen(text.data()) == 0 && r.request_kind != 0x77) broken("an empty text changed the request");
    return 0;
}
