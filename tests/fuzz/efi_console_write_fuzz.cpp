// The firmware console writer on arbitrary bytes: every OutputString call gets a NUL-terminated
// string of at most 127 units, the units together are well-formed UTF-16 (no surrogate pair is
// split, across calls either), each line feed byte becomes exactly one carriage return and line
// feed, and no more units come out than the input could give.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_services.h"

extern "C" u8 firmware_is_64bit = 1;

namespace {

std::vector<std::u16string> calls;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "console writer: %s\n", what);
    std::abort();
}

EFI_STATUS EFIAPI capture(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
    std::u16string s;
    for (int i = 0; text[i] != 0; i++) {
        if (i >= 127) broken("more than 127 units in one call");
        s += text[i];
    }
    if (s.empty()) broken("an empty call");
    calls.push_back(s);
    return EFI_SUCCESS;
}

bool high(char16_t u) { return u >= 0xd800 && u < 0xdc00; }
bool low(char16_t u) { return u >= 0xdc00 && u < 0xe000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out = {};
    static EFI_SYSTEM_TABLE system_table = {};
    con_out.OutputString = capture;
    system_table.ConOut = &con_out;
    efi_system_table = &system_table;

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    calls.clear();
    efi_console_write(text.c_str());

    size_t line_feeds = 0;
    for (char c : text) line_feeds += c == '\n';

    std::u16string all;
    for (const auto& call : calls) {
        if (high(call.back())) broken("a surrogate pair split across calls");
        all += call;
    }
    size_t units_lf = 0, units_cr_lf = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (high(all[i]) && (i + 1 == all.size() || !low(all[i + 1]))) broken("a lone high surrogate");
        if (low(all[i]) && (i == 0 || !high(all[i - 1]))) broken("a lone low surrogate");
        if (all[i] == u'\n') {
            units_lf++;
            if (i > 0 && all[i - 1] == u'\r') units_cr_lf++;
        }
    }
    if (units_lf != line_feeds || units_cr_lf != line_feeds) broken("line feeds not written as CR LF");
    if (all.size() > text.size() + line_feeds) broken("more units than the input gives");
    if (text.empty() != calls.empty()) broken("output without input, or none with input");
    return 0;
}
