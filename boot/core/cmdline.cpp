// Command-line lookups and option parsers. The lookups split words at every byte up to 0x20,
// the parsers at the bytes of class CHAR_CLASS_SPACE; the two notions differ on 0xa0 (a word
// byte for the lookups, a blank for the parsers) and on the control bytes outside 0x09-0x0d.
#include "boot/core/cmdline.h"

#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "include/boot_info.h"

// clang-format off
const u8 char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xd0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xf0
};
// clang-format on

namespace {

// The cast matters where char is signed: byte 0xa0 would otherwise become a negative index in
// front of the table.
bool is_blank(char c) { return char_class_table[u8(c)] & CHAR_CLASS_SPACE; }

// The lookups' word separator: space and every control byte below it (and the NUL).
bool ends_word(u8 c) { return c <= 0x20; }

// The bytes of the command line the lookups may read: up to the end of the scan window.
struct scan_range {
    const u8* text;
    u64 limit;
};

// The window is counted from the rounded-down address, so an unaligned start gets fewer bytes: for
// 0x20005 the window ends at 0x30000 and limit is 0xfffb.
scan_range cmdline_scan_range(u64 cmdline) {
    u64 window_end = align_down(cmdline, 16) + CMDLINE_SCAN_WINDOW;
    return {phys_as<const u8>(cmdline), window_end - cmdline};
}

}  // namespace

u64 boot_cmdline_address() { return boot_cmdline_physical(*active_boot_info); }

// Makes one pass with a small state machine. The length counts all bytes of the value, even those
// that do not fit: 115200 with size 4 stores 115 and returns 6, so a result of size or more means
// the value was cut. When the address is not 0 but no word matches, the buffer receives an empty
// string.
int cmdline_option_value_at(u64 cmdline, const char* name, char* buffer, int size) {
    if (cmdline == 0) return -1;
    scan_range range = cmdline_scan_range(cmdline);
    enum { BETWEEN_WORDS, IN_NAME, IN_VALUE, IN_OTHER_WORD } state = BETWEEN_WORDS;
    u64 name_at = 0;
    int length = -1, stored = 0;
    for (u64 i = 0; i < range.limit && range.text[i] != 0; ++i) {
        u8 c = range.text[i];
        switch (state) {
            case BETWEEN_WORDS:
                if (ends_word(c)) break;
                state = IN_NAME;
                name_at = 0;
                [[fallthrough]];
            case IN_NAME:
                // Tested before the end of name is looked at, so a bare word equal to name is no
                // match here, while name= is one with length 0.
                if (ends_word(c)) {
                    state = BETWEEN_WORDS;
                } else if (name[name_at] == 0) {
                    if (c == '=') {
                        // A later match replaces an earlier one.
                        state = IN_VALUE;
                        // Both counters restart, so "a=12 a=3" gives "3" and length 1.
                        length = 0;
                        stored = 0;
                    } else {
                        state = IN_OTHER_WORD;
                    }
                } else if (c == u8(name[name_at])) {
                    ++name_at;
                } else {
                    state = IN_OTHER_WORD;
                }
                break;
            case IN_VALUE:
                if (ends_word(c)) {
                    state = BETWEEN_WORDS;
                    break;
                }
                ++length;
                if (stored < size - 1) buffer[stored++] = char(c);
                break;
            case IN_OTHER_WORD:
                if (ends_word(c)) state = BETWEEN_WORDS;
                break;
        }
    }
    // A size of 0 leaves no room even for the NUL; such a call only learns the length.
    if (size > 0) buffer[stored] = 0;
    return length;
}

int cmdline_has_option_at(u64 cmdline, const char* name) {
    if (cmdline == 0) return -1;
    // An empty name counts as absent. Since a missing command line gives -1, which is also
    // nonzero, a caller asking for presence has to test for a result above 0.
    if (name[0] == 0) return 0;
    scan_range range = cmdline_scan_range(cmdline);
    bool in_word = false, matching = false;
    u64 word_start = 0, name_at = 0;
    u64 i = 0;
    for (; i < range.limit && range.text[i] != 0; ++i) {
        u8 c = range.text[i];
        if (ends_word(c)) {
            // The word and name must end together: for name quiet, the word "qui" stops short of
            // the NUL in name and fails here. In "ro quiet" the word starts at offset 3, so the
            // result is 4; the added 1 keeps a match at offset 0 apart from "not found".
            if (in_word && matching && name[name_at] == 0) return int(word_start + 1);
            in_word = false;
            continue;
        }
        if (!in_word) {
            in_word = matching = true;
            word_start = i;
            name_at = 0;
        }
        // Once name is used up, a further byte of the word clears matching, so "quietly" does not
        // pass for quiet. matching stays false until the next word starts.
        if (matching && name[name_at] != 0 && c == u8(name[name_at]))
            ++name_at;
        else
            matching = false;
    }
    // The last word ends at the NUL or at the end of the scan window.
    if (in_word && matching && name[name_at] == 0) return int(word_start + 1);
    return 0;
}

int cmdline_option_value(const char* name, char* buffer, int size) {
    return cmdline_option_value_at(boot_cmdline_address(), name, buffer, size);
}

int cmdline_has_option(const char* name) { return cmdline_has_option_at(boot_cmdline_address(), name); }

char* skip_whitespace(const char* text) {
    while (is_blank(*text)) ++text;
    return const_cast<char*>(text);
}

// Works in place: param and value point into text and stay valid only as long as it does. For
// root="a b" x the scan stops at the blank at offset 10 with the separator at 4; param becomes
// root, value becomes a b without its quotes, and the result points at x.
char* split_next_param(char* text, char** param, char** value) {
    bool quoted = false;
    if (*text == '"') {
        ++text;
        quoted = true;
    }
    // An opening quote that was skipped above still counts as open, so blanks up to its partner
    // belong to the parameter.
    bool in_quotes = quoted;
    u64 separator = 0;  // 0 = none: an "=" in the first position is an ordinary byte
    u64 end = 0;
    for (; text[end] != 0; ++end) {
        char c = text[end];
        // Quotes inside the parameter only switch blank splitting off and on; they stay in the
        // text unless they enclose the value or the whole parameter.
        if (c == '"')
            in_quotes = !in_quotes;
        else if (!in_quotes && is_blank(c))
            break;
        else if (c == '=' && separator == 0 && end > 0)
            separator = end;
    }

    *param = text;
    *value = nullptr;
    if (separator != 0) {
        text[separator] = 0;
        *value = text + separator + 1;
        // The closing quote is dropped only if it is the last byte before end. As the separator is
        // at least 1, end - 1 cannot fall before the text here.
        if (**value == '"') {
            ++*value;
            if (text[end - 1] == '"') text[end - 1] = 0;
        }
    }
    // Handles a parameter quoted as a whole, such as "root=a b". The test of end covers a lone
    // quote at the end of the text, where there is no byte to look at.
    if (quoted && end > 0 && text[end - 1] == '"') text[end - 1] = 0;

    // At the NUL there is nothing to skip; stepping to end + 1 would leave the string.
    if (text[end] == 0) return text + end;
    text[end] = 0;
    return skip_whitespace(text + end + 1);
}

bool list_has_item(const char* list, const char* item) {
    if (*list == 0) return false;
    u64 item_length = strlen(item);
    for (;;) {
        // Equal first item_length bytes are not enough: looking for ab in "abc,ab", the c after
        // the first ab rejects that element and the second one matches. list[item_length] is read
        // only after the comparison succeeded, so it lies no further than the list's NUL.
        if (strncmp(list, item, item_length) == 0 && (list[item_length] == ',' || list[item_length] == 0))
            return true;
        const char* comma = strchr(list, ',');
        if (comma == nullptr) return false;
        list = comma + 1;
    }
}

// The suffix has to follow the number directly: 64K gives 65536, while in "64 K" parsing ends at
// the blank and gives 64.
u64 parse_size_suffix(const char* text, const char** end) {
    const char* after = nullptr;
    u64 value = parse_unsigned(text, &after, 0);
    int shift = 0;
    switch (*after) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        case 'P': case 'p': shift = 50; break;
        case 'E': case 'e': shift = 60; break;
        default: break;
    }
    // A shift of 0 means no suffix was recognised, and the byte after the number is left for the
    // caller. Bits shifted out at the top are lost, so 16E gives 0.
    if (shift != 0) {
        value <<= shift;
        ++after;
    }
    if (end) *end = after;
    return value;
}
