// Differential fuzzing of the formatter: conversion directives built from the input are
// formatted by boot_snprintf and by the host C library into buffers of the input's chosen size,
// and the results and stored bytes must agree. Left out are the differences the formatter
// documents (format.h): "#" with x/X of zero, "%p", null strings, conversions C lacks, flags
// other than "-" on c and s, a precision on c. "%ls" has no C counterpart (wchar_t is not
// UTF-16): for it the cut texts must be prefixes of the whole text that end on a character
// boundary, and the whole text valid UTF-8 of the computed length.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/format.h"

#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "formatter mismatch: %s\n", what.c_str());
    std::abort();
}

// One directive's variable arguments. The stars hold the values for "*" in the order the directive
// reads them, width before precision. The address is borrowed: the text it points to must outlive
// every call made with this struct.
struct call_args {
    std::vector<int> stars;
    enum { int32, int64, text, wide } kind;
    long number;
    const void* address;
};

// A variadic call needs its argument types fixed at compile time, so the run-time choice is spread
// over separate calls: zero, one or two leading ints for the stars, then an int, a long or a
// pointer. At most two stars are passed on.
template <typename F>
int call(F fn, char* b, size_t n, const char* f, const call_args& a) {
    auto with = [&](auto... lead) {
        switch (a.kind) {
            case call_args::int32: return fn(b, n, f, lead..., int(a.number));
            case call_args::int64: return fn(b, n, f, lead..., a.number);
            default: return fn(b, n, f, lead..., a.address);
        }
    };
    if (a.stars.empty()) return with();
    if (a.stars.size() == 1) return with(a.stars[0]);
    return with(a.stars[0], a.stars[1]);
}

struct output {
    int length;
    std::vector<char> bytes;  // the whole buffer, to compare byte for byte
};

output format_into(bool host, size_t size, const std::string& f, const call_args& a) {
    output o;
    // The fill makes untouched bytes comparable: a formatter that writes beyond its terminating
    // NUL differs from the host even where the text agrees.
    o.bytes.assign(size, '\x7f');
    // Size 0 goes with a null buffer, which C allows for measuring; only the returned length can
    // then differ.
    char* b = size ? o.bytes.data() : nullptr;
    o.length = host ? call(std::snprintf, b, size, f.c_str(), a) : call(boot_snprintf, b, size, f.c_str(), a);
    return o;
}

// Length of a valid UTF-8 text, or -1.
long utf8_length(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // The lead byte gives the sequence length: 0xe2 >> 4 is 14, so three bytes. A stray
        // continuation byte such as 0x80 matches no pattern, gives 0 and is refused, as is a
        // sequence running past the end.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return -1;
        for (size_t k = 1; k < n; ++k)
            if ((s[i + k] & 0xc0) != 0x80) return -1;
        i += n;
    }
    return long(s.size());
}

std::string field(FuzzedDataProvider& in, call_args& a, bool precision) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return "";
        case 1: return (precision ? "." : "") + std::to_string(in.ConsumeIntegralInRange(0, 60));
        case 2:
            // A negative width means left-justified in its absolute value, and a negative
            // precision counts as none given, so both ranges reach below zero.
            a.stars.push_back(in.ConsumeIntegralInRange(precision ? -5 : -60, 60));
            return precision ? ".*" : "*";
        // A lone "." is a precision of zero; for a width this case repeats the absent field.
        default: return precision ? "." : "";
    }
}

void one_integer(FuzzedDataProvider& in, std::string& f, call_args& a) {
    static const char flag_chars[] = "-+ #0";
    static const char* const lengths[] = {"", "hh", "h", "l", "ll"};
    static const char conversions[] = "diuoxX";
    std::string flags;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) flags += flag_chars[in.ConsumeIntegralInRange(0, 4)];
    // The width is built first so that its star value is stored before the precision's, matching
    // the order in which the arguments are read.
    std::string width = field(in, a, false), precision = field(in, a, true);
    int length = in.ConsumeIntegralInRange(0, 4);
    char conversion = conversions[in.ConsumeIntegralInRange(0, 5)];
    a.number = in.ConsumeIntegral<long>();
    a.kind = length >= 3 ? call_args::int64 : call_args::int32;
    // The value left after the length modifier narrows it decides whether "#" must go: 0x100 is
    // zero under "hh" but not under "h", so only the former loses the flag.
    unsigned long effective = length == 1 ? u8(a.number) : length == 2 ? u16(a.number)
                             : length >= 3 ? u64(a.number) : u32(a.number);
    if ((conversion == 'x' || conversion == 'X') && effective == 0) {
        std::string kept;
        for (char c : flags)
            if (c != '#') kept += c;
        flags = kept;
    }
    f += "%" + flags + width + precision + lengths[length] + conversion;
}

void compare_with_host(const std::string& f, const call_args& a, size_t size) {
    output mine = format_into(false, size, f, a), theirs = format_into(true, size, f, a);
    if (mine.length != theirs.length) mismatch(f + ": length " + std::to_string(mine.length) + " vs " + std::to_string(theirs.length));
    // The whole buffer is compared, so a NUL produced by "%c" hides nothing behind it.
    if (mine.bytes != theirs.bytes) mismatch(f + ": stored bytes differ, size " + std::to_string(size));
}

void check_wide(const std::string& f, const call_args& a, size_t size) {
    // Large enough never to cut: a width or precision is at most 60, and 24 UTF-16 units need at
    // most 72 bytes.
    output whole = format_into(false, 4096, f, a);
    if (whole.length < 0 || whole.length >= 4096) mismatch(f + ": whole length");
    std::string text(whole.bytes.data(), size_t(whole.length));
    if (utf8_length(text) != whole.length) mismatch(f + ": not valid UTF-8 of the returned length");
    output cut = format_into(false, size, f, a);
    if (cut.length != whole.length) mismatch(f + ": a cut changes the result");
    if (size == 0) return;
    // Without a NUL in the buffer the stored size equals the buffer size, which the next check
    // rejects.
    std::string stored(cut.bytes.data(), strnlen(cut.bytes.data(), size));
    if (stored.size() >= size || text.compare(0, stored.size(), stored) != 0) mismatch(f + ": cut text not a prefix");
    // With "<" and a three-byte character in a buffer of 4, only three bytes are free before the
    // NUL, so just "<" may be stored.
    if (utf8_length(stored) < 0) mismatch(f + ": cut inside a character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Stops once the input is used up, since further draws would only yield the same default
    // choices.
    for (int round = 0; round < 16 && in.remaining_bytes() > 0; ++round) {
        call_args a{};
        std::string f = in.ConsumeBool() ? "<" : "";
        // Declared outside the switch because the argument's address points into these until the
        // comparison at the end of the round.
        std::string text;
        std::vector<u16> units;
        bool wide = false;
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
            case 1: one_integer(in, f, a); break;
            case 2: {
                bool string = in.ConsumeBool();
                f += "%";
                if (in.ConsumeBool()) f += "-";
                f += field(in, a, false);
                if (string) {
                    f += field(in, a, true) + "s";
                    text = in.ConsumeRandomLengthString(40);
                    a.kind = call_args::text;
                    a.address = text.c_str();
                } else {
                    f += "c";
                    a.kind = call_args::int32;
                    a.number = in.ConsumeIntegral<int>();
                }
                break;
            }
            default: {
                wide = true;
                f += "%";
                if (in.ConsumeBool()) f += "-";
                f += field(in, a, false) + field(in, a, true) + (in.ConsumeBool() ? "ls" : "lc");
                for (int n = in.ConsumeIntegralInRange(0, 24); n > 0; --n) {
                    u16 unit = in.ConsumeIntegral<u16>();
                    // Zero units become spaces, so the string ends only at the terminator added
                    // below.
                    units.push_back(unit ? unit : u16(' '));
                }
                units.push_back(0);
                // Tells "ls" from "lc", and so must run before the closing "|>" is appended.
                if (f.back() == 's') {
                    a.kind = call_args::text;
                    a.address = units.data();
                } else {
                    a.kind = call_args::int32;
                    // With no units drawn the first one is the terminator, and 'x' replaces it so
                    // that "%lc" never gets a zero.
                    a.number = units[0] ? units[0] : 'x';
                }
                break;
            }
        }
        // Text behind the directive shows whether output resumes correctly after the conversion,
        // also when the buffer ends inside it.
        if (in.ConsumeBool()) f += "|>";
        size_t buffer_size = in.ConsumeIntegralInRange<size_t>(0, 80);
        if (wide) check_wide(f, a, buffer_size);
        else compare_with_host(f, a, buffer_size);
    }
    return 0;
}
