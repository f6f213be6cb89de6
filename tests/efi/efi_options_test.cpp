// Load options, the command line and the stub's options against the fake firmware: the UTF-8
// byte counting and its truncation at the limit, the conversion of exactly the counted text,
// the EFI_LOAD_OPTION detection (each test that must hold) with its once-only warnings, and
// the option table with its override rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_graphics.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_media.h"

namespace {

// The options are globals that outlive a test, so one left set would leak into the next. The two
// `warned` flags are cleared as well; otherwise the once-only warnings would appear in just the
// first test that provokes them.
void reset_options() {
    efi_nokaslr = 0;
    efi_noinitrd = 0;
    efi_no5lvl = 0;
    efi_mem_encrypt = 0;
    efi_nochunk = 0;
    efi_nosoftreserve = 0;
    efi_disable_pci_dma = 0;
    efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;
    efi_load_option_warned = 0;
    efi_optional_data_warned = 0;
    efi_graphics_request = {};
}

// Base of the fixtures below: it starts a fresh fake firmware of the given width and resets the
// options on both sides of the test. Tests set `image` directly or through convert(), then pass
// stub_image() to the code under test.
class EfiOptionsOn : public ::testing::Test {
protected:
    explicit EfiOptionsOn(fake::efi_width width) : fw(fake::efi_reset(width)) { reset_options(); }
    ~EfiOptionsOn() override { reset_options(); }

    // The loaded image as the stub holds it on this width (its options copied as they stand).
    EFI_LOADED_IMAGE_PROTOCOL* stub_image() {
        return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(fake::efi_stub_interface(EFI_LOADED_IMAGE_PROTOCOL_GUID, &image));
    }

    // Converts bytes given as the loaded image's LoadOptions. The buffer ends with them (no NUL
    // unit follows, as firmware need not pass one) unless `terminated` is set, so that a read
    // beyond them is caught.
    std::string convert(const std::vector<u8>& bytes, int* length = nullptr, bool terminated = false) {
        buffer = std::vector<u8>(bytes);  // a fresh block, sized exactly
        // The extra NUL unit is put in the buffer but not counted in LoadOptionsSize. For "ab" the
        // size stays 4 while the buffer holds 6 bytes.
        if (terminated && !buffer.empty()) buffer.insert(buffer.end(), {0, 0});
        image.LoadOptions = buffer.empty() ? nullptr : buffer.data();
        image.LoadOptionsSize = u32(bytes.size());
        // A value no conversion would produce, so a caller can tell a length that was never
        // written from one that was.
        int out = -7;
        char* cmdline = efi_convert_cmdline(stub_image(), &out);
        if (length) *length = out;
        // A null result is turned into text so that callers can compare it like any other line; an
        // empty command line stays distinct from it as "".
        if (cmdline == nullptr) return "<null>";
        // Looking the pointer up in the fake's pool also checks that the line was allocated there.
        // Its size must equal the returned length, which counts the closing NUL: "ab" gives 3.
        EXPECT_EQ(fw.pool.at(cmdline).type, EfiLoaderData);
        EXPECT_EQ(fw.pool.at(cmdline).size, u64(out));
        EXPECT_EQ(std::strlen(cmdline) + 1, u64(out));
        return cmdline;
    }

    fake::efi_firmware& fw;
    EFI_LOADED_IMAGE_PROTOCOL image{};
    std::vector<u8> buffer;
};

// The text conversion and parsing themselves read no firmware: those cases run on the 64-bit fake.
class EfiOptions : public EfiOptionsOn {
protected:
    EfiOptions() : EfiOptionsOn(fake::efi_width::x64) {}
};

// Reading the loaded image's options, measuring them and allocating the command line: on both
// widths, the 64-bit fake firmware and the same behind its IA32 view.
class EfiOptionsWidths : public EfiOptionsOn, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    EfiOptionsWidths() : EfiOptionsOn(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Widths, EfiOptionsWidths, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

// Gives the units as bytes in the host's order, with no NUL unit added; convert() adds one when a
// test asks for it.
std::vector<u8> utf16(const std::u16string& text) {
    std::vector<u8> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// The truncation test appends the number of bytes kept and " bytes" to this prefix, so the whole
// console line is compared.
const std::string TRUNCATED = "EFI stub: ERROR: Command line is too long: truncated to ";

// ---- efi_convert_cmdline: counting and conversion ---------------------------------------------

struct conversion_case {
    // It becomes part of the test's name, so it must be unique within its table and made of
    // letters and digits.
    const char* name;
    std::u16string text;
    std::string cmdline;
    bool odd_byte = false;  // one more byte after the units
};

// U+07FF is the last character of two UTF-8 bytes and U+0800 the first of three, so that case
// gives 2 + 2 + 3 + 3 = 10 bytes. The text with a NUL inside is built with an explicit length, or
// it would end at the NUL. The literal before "a" is split because the hex escape would otherwise
// take the letter as another digit.
const conversion_case CONVERSION_CASES[] = {
    {.name = "PlainText", .text = u"root=/dev/sda1 quiet", .cmdline = "root=/dev/sda1 quiet"},
    {.name = "TerminatingNul", .text = std::u16string(u"ab\0cd", 5), .cmdline = "ab"},
    {.name = "LineFeedEndsTheText", .text = u"a b\nnokaslr", .cmdline = "a b"},
    {.name = "OddLastByteIsIgnored", .text = u"xy", .cmdline = "xy", .odd_byte = true},
    {.name = "TwoAndThreeByteCharacters", .text = u"\u00e9\u07ff\u0800\uffff", .cmdline = "\u00e9\u07ff\u0800\uffff"},
    {.name = "SurrogatePairIsFourBytes", .text = u"a\U0001f600b", .cmdline = "a\U0001f600b"},
    {.name = "FinalHighSurrogateIsDropped", .text = u"ab\xd83d", .cmdline = "ab"},
    {.name = "HighSurrogateBeforeOtherUnitIsReplaced", .text = u"\xd83d" "a", .cmdline = "\ufffd" "a"},
    {.name = "LoneLowSurrogateIsReplaced", .text = u"a\xde00", .cmdline = "a\ufffd"},
    {.name = "CarriageReturnAndTabAreKept", .text = u"a\r\tb", .cmdline = "a\r\tb"},
};

class Conversion : public EfiOptions, public ::testing::WithParamInterface<conversion_case> {};

TEST_P(Conversion, KeepsExactlyTheCountedText) {
    const conversion_case& c = GetParam();
    std::vector<u8> bytes = utf16(c.text);
    // With "xy" this makes 5 bytes, two units and a half. The half unit must be neither converted
    // nor counted.
    if (c.odd_byte) bytes.push_back('z');
    int length = 0;
    EXPECT_EQ(convert(bytes, &length), c.cmdline);
    EXPECT_EQ(length, int(c.cmdline.size()) + 1);
    // Odd text is replaced or dropped silently: none of these cases may print a warning.
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Text, Conversion, ::testing::ValuesIn(CONVERSION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Load options need not end in a NUL unit: neither the counting nor the conversion ("%.*ls"
// stops once the precision is reached) reads past them, so a terminating NUL unit after them
// changes nothing.
TEST_P(EfiOptionsWidths, ConversionReadsNothingPastTheOptions) {
    // The second text ends in a high surrogate, where a converter is tempted to look at the next
    // unit for its partner. The third ends exactly with a complete pair.
    for (const std::u16string& text : {std::u16string(u"quiet nokaslr"), std::u16string(u"ab\xd83d"),
                                       std::u16string(u"\U0001f600")}) {
        std::string expected = convert(utf16(text), nullptr, true);
        EXPECT_EQ(convert(utf16(text)), expected);
    }
}

// Firmware that gives a size with no options: nothing is read, measured or converted.
TEST_P(EfiOptionsWidths, NullOptionsWithASizeAreNoOptions) {
    // A measuring protocol is installed so that a measurement, if one were made, would be
    // recorded; without it the empty list at the end would prove nothing.
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    fw.add_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
    // Set directly, because convert() gives a null pointer only together with a size of 0.
    image.LoadOptions = nullptr;
    image.LoadOptionsSize = 64;
    int length = 0;
    char* cmdline = efi_convert_cmdline(stub_image(), &length);
    ASSERT_NE(cmdline, nullptr);
    EXPECT_STREQ(cmdline, "");
    EXPECT_EQ(length, 1);
    EXPECT_TRUE(tcg2.m.measurements.empty());
}

TEST_P(EfiOptionsWidths, NoLoadOptionsGiveAnEmptyCommandLine) {
    int length = 0;
    EXPECT_EQ(convert({}, &length), "");
    EXPECT_EQ(length, 1);
}

TEST_P(EfiOptionsWidths, AllocationFailureReturnsNullAndLeavesTheLength) {
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    int length = 0;
    EXPECT_EQ(convert(utf16(u"quiet"), &length), "<null>");
    // The -7 that convert() put there is still in place, so the failing call did not write the
    // length.
    EXPECT_EQ(length, -7);
}

// ---- truncation at CMDLINE_LIMIT --------------------------------------------------------------

struct truncation_case {
    const char* name;
    std::u16string text;
    // Also the number in the message when there is one. The text before the cut is plain ASCII in
    // the truncated cases, so it counts units as well as bytes.
    u32 kept;          // bytes of text kept
    bool message;
};

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// The limit leaves 2047 bytes of text: 1000 + 1 + 1046 fits, and one byte more cuts back to the
// blank at offset 1000, which is dropped too. A character is never split: "a " with 2043 letters
// and a 3-byte character is 2048 bytes and falls back to 1, while with 2042 letters it is 2047 and
// stays whole. In the quoted case the sole blank outside quotes is at offset 1.
const truncation_case TRUNCATION_CASES[] = {
    {.name = "LimitIsKeptWhole", .text = repeat(u'a', 1000) + u" " + repeat(u'b', 1046), .kept = 2047,
     .message = false},
    {.name = "OneByteMoreCutsAtTheLastBlank", .text = repeat(u'a', 1000) + u" " + repeat(u'b', 1047), .kept = 1000,
     .message = true},
    {.name = "NoBlankEmptiesTheLine", .text = repeat(u'a', 3000), .kept = 0, .message = true},
    {.name = "BlanksInQuotesAreNoCutPoints",
     .text = u"a b=\"" + repeat(u'x', 1000) + u" " + repeat(u'y', 1100) + u"\"", .kept = 1, .message = true},
    {.name = "QuotesAreCountedAndKept", .text = u"q=\"x y\" " + repeat(u'z', 2040), .kept = 7, .message = true},
    {.name = "MultiByteCharacterCrossingTheLimit", .text = u"a " + repeat(u'b', 2043) + u"\u0800", .kept = 1,
     .message = true},
    {.name = "MultiByteCharacterEndingAtTheLimit", .text = u"a " + repeat(u'b', 2042) + u"\u0800", .kept = 2047,
     .message = false},
};

class Truncation : public EfiOptions, public ::testing::WithParamInterface<truncation_case> {};

TEST_P(Truncation, CutsAtTheLastBlankOutsideQuotes) {
    const truncation_case& c = GetParam();
    std::string full = convert(utf16(c.text));
    EXPECT_EQ(full.size(), c.kept);
    // What is kept is the start of the text, as UTF-8.
    std::string expected;
    for (char16_t u : c.text.substr(0, c.kept)) expected += u < 0x80 ? char(u) : '?';
    // Here 2047 bytes come from 2045 units, because the last one takes three bytes. The loop gave
    // 2044 letters and a '?', and this puts the real character in its place.
    if (c.kept == 2047 && c.text.back() == u'\u0800') expected = expected.substr(0, 2044) + "\u0800";
    EXPECT_EQ(full, expected);
    // The number printed is what was kept, not the limit or the original length; a line that fits
    // prints nothing.
    EXPECT_EQ(fw.console_text(), c.message ? TRUNCATED + std::to_string(c.kept) + " bytes\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Limit, Truncation, ::testing::ValuesIn(TRUNCATION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- EFI_LOAD_OPTION --------------------------------------------------------------------------

// A load option: Attributes, FilePathListLength, Description, FilePathList, OptionalData.
struct load_option_builder {
    // The defaults form a valid option of 34 bytes: 6 for the two fixed fields, 14 for "Demo OS",
    // 2 for its NUL and 12 for the path. A test changes one part to break one condition at a time.
    u32 attributes = 0x1;
    std::u16string description = u"Demo OS";
    bool description_nul = true;
    // Two nodes, each with a type, a subtype and a 16-bit length that includes this 4-byte header.
    // The first is 8 bytes long and holds "ab" in UTF-16; the second, 7f ff with length 4, ends
    // the path.
    std::vector<u8> file_path = {0x04, 0x04, 0x08, 0x00, 'a', 0, 'b', 0, 0x7f, 0xff, 0x04, 0x00};
    int file_path_list_length = -1;  // -1: the real length
    std::vector<u8> optional_data;

    std::vector<u8> bytes() const {
        std::vector<u8> out(6);
        std::memcpy(out.data(), &attributes, 4);
        // An explicit value changes just the length field and not the path itself, so the two can
        // be made to disagree.
        u16 length = file_path_list_length < 0 ? u16(file_path.size()) : u16(file_path_list_length);
        std::memcpy(out.data() + 4, &length, 2);
        std::vector<u8> d = utf16(description);
        out.insert(out.end(), d.begin(), d.end());
        if (description_nul) out.insert(out.end(), {0, 0});
        out.insert(out.end(), file_path.begin(), file_path.end());
        out.insert(out.end(), optional_data.begin(), optional_data.end());
        return out;
    }
};

// Both lines are expected together and in this order; comparing them with the full console text
// also catches a repeated warning.
const std::string LOAD_OPTION_WARNINGS =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

TEST_P(EfiOptionsWidths, LoadOptionYieldsItsOptionalData) {
    load_option_builder option;
    option.optional_data = utf16(u"quiet nokaslr");
    // The text starts after the description and the path, so none of their bytes may show up in
    // the command line.
    EXPECT_EQ(convert(option.bytes()), "quiet nokaslr");
    EXPECT_EQ(fw.console_text(), LOAD_OPTION_WARNINGS);
}

TEST_P(EfiOptionsWidths, LoadOptionWithoutOptionalDataGivesAnEmptyLineAndWarnsOnce) {
    load_option_builder option;
    option.file_path = {0x7f, 0xff, 0x04, 0x00};
    std::vector<u8> bytes = option.bytes();
    // The unwrap changes both variables in place. With nothing after the path it must leave null
    // and 0, not a pointer to the end of the buffer.
    const void* options = bytes.data();
    u32 size = u32(bytes.size());
    efi_unwrap_load_option(&options, &size);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fw.console_text(), LOAD_OPTION_WARNINGS);

    // The second unwrap of the boot (the initrd loader's) says nothing more.
    EXPECT_EQ(convert(bytes), "");
    EXPECT_EQ(fw.console_text(), LOAD_OPTION_WARNINGS);
}

// 0x1f09 sets bits 0, 3 and 8 to 12 together; an option that uses them must still be recognised
// and its data taken.
TEST_P(EfiOptionsWidths, EveryAttributeOfTheMaskIsAccepted) {
    load_option_builder option;
    option.attributes = 0x1f09;
    option.optional_data = utf16(u"x");
    EXPECT_EQ(convert(option.bytes()), "x");
}

struct malformed_case {
    const char* name;
    load_option_builder option;
};

// 0x3 adds bit 1, which lies outside the mask. A node length of 2 is less than its own header, and
// 0x40 is 64 bytes in a buffer of 38. The node 7f 01 ends one instance and not the whole path. The
// last two lengths, 8 and 14, differ from the real path length of 12.
const malformed_case MALFORMED_CASES[] = {
    {.name = "AttributeOutsideTheMask", .option = {.attributes = 0x3}},
    {.name = "HighAttributeBit", .option = {.attributes = 0x80000001}},
    {.name = "DescriptionWithoutNul", .option = {.description = u"Linu", .description_nul = false, .file_path = {}}},
    {.name = "NodeOfLengthTwo", .option = {.file_path = {0x04, 0x04, 0x02, 0x00, 0x7f, 0xff, 0x04, 0x00}}},
    {.name = "NodeLongerThanTheBuffer", .option = {.file_path = {0x04, 0x04, 0x40, 0x00, 0x7f, 0xff, 0x04, 0x00}}},
    {.name = "EndOfInstanceIsNotTheEnd", .option = {.file_path = {0x04, 0x04, 0x04, 0x00, 0x7f, 0x01, 0x04, 0x00}}},
    {.name = "ListLengthDisagrees", .option = {.file_path_list_length = 8}},
    {.name = "ListLengthCountsTheOptionalData", .option = {.file_path_list_length = 14}},
};

class MalformedLoadOption : public EfiOptions, public ::testing::WithParamInterface<malformed_case> {};

TEST_P(MalformedLoadOption, IsTakenAsTextUnchanged) {
    load_option_builder option = GetParam().option;
    // Gives the unwrap something to move to: if a malformed option were accepted, the pointer
    // would end up at these bytes and the comparison below would fail.
    option.optional_data = utf16(u"zz");
    std::vector<u8> bytes = option.bytes();
    if (bytes.size() % 2) bytes.push_back(0);
    const void* options = bytes.data();
    u32 size = u32(bytes.size());
    efi_unwrap_load_option(&options, &size);
    EXPECT_EQ(options, bytes.data());
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Tests, MalformedLoadOption, ::testing::ValuesIn(MALFORMED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Five bytes are one short of the fixed part, 4 for the attributes and 2 for the list length, so
// even those can't be read. A null pointer keeps its size of 64, since the unwrap changes nothing
// it does not recognise.
TEST_F(EfiOptions, TooShortOrNullOptionsAreLeftAlone) {
    u8 five[5] = {1, 0, 0, 0, 0};
    const void* options = five;
    u32 size = 5;
    efi_unwrap_load_option(&options, &size);
    EXPECT_EQ(options, five);
    EXPECT_EQ(size, 5u);
    options = nullptr;
    size = 64;
    efi_unwrap_load_option(&options, &size);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 64u);
}

// Plain UTF-16 text read as a load option has Attributes made of its first two characters
// ("in": 0x006e0069), far outside the mask: it stays text.
TEST_P(EfiOptionsWidths, PlainTextIsNotALoadOption) {
    EXPECT_EQ(convert(utf16(u"initrd=\\initrd.img root=/dev/vda")), "initrd=\\initrd.img root=/dev/vda");
    EXPECT_EQ(fw.console_text(), "");
}

// ---- efi_parse_options ------------------------------------------------------------------------

struct option_state {
    // The defaults match what reset_options() sets, so a table entry names just the fields its
    // command line changes, and the others are checked to be untouched.
    u8 nokaslr = 0, noinitrd = 0, no5lvl = 0;
    i32 mem_encrypt = 0;
    u8 nochunk = 0, nosoftreserve = 0, disable_pci_dma = 0;
    i32 threshold = EFI_LOG_THRESHOLD_DEFAULT;
    bool operator==(const option_state&) const = default;
};

// Lets GoogleTest print both states when a comparison fails. The u8 flags are cast to int because
// a stream would print them as characters.
std::ostream& operator<<(std::ostream& os, const option_state& s) {
    return os << "{nokaslr " << int(s.nokaslr) << ", noinitrd " << int(s.noinitrd) << ", no5lvl " << int(s.no5lvl)
              << ", mem_encrypt " << s.mem_encrypt << ", nochunk " << int(s.nochunk) << ", nosoftreserve "
              << int(s.nosoftreserve) << ", disable_pci_dma " << int(s.disable_pci_dma) << ", threshold "
              << s.threshold << "}";
}

option_state current_options() {
    // The values are matched by position, so they must stay in the order in which option_state
    // declares its members.
    return {efi_nokaslr, efi_noinitrd, efi_no5lvl, efi_mem_encrypt, efi_nochunk, efi_nosoftreserve,
            efi_disable_pci_dma, efi_log_threshold};
}

struct parse_case {
    const char* name;
    std::string cmdline;
    option_state expected;
};

// `quiet` sets the threshold to 4 and `debug` to 10, and the later one wins. mem_encrypt is 1, -1
// or 0 when never set, and "on" wins wherever it stands in the list. Each efi= with a value sets
// nochunk and nosoftreserve anew, so a later one clears them. The DMA flag instead stays until an
// item names it, and both DMA items in one value leave it off.
const parse_case PARSE_CASES[] = {
    {.name = "Empty", .cmdline = "", .expected = {}},
    {.name = "BareFlags", .cmdline = "  nokaslr noinitrd\tno5lvl ",
     .expected = {.nokaslr = 1, .noinitrd = 1, .no5lvl = 1}},
    {.name = "FlagsIgnoreAValue", .cmdline = "nokaslr=0 quiet=no", .expected = {.nokaslr = 1, .threshold = 4}},
    {.name = "NamesAreComparedWhole", .cmdline = "nokaslrx quietly no5 efi_=nochunk", .expected = {}},
    {.name = "MemEncryptOn", .cmdline = "mem_encrypt=on", .expected = {.mem_encrypt = 1}},
    {.name = "MemEncryptOff", .cmdline = "mem_encrypt=off", .expected = {.mem_encrypt = -1}},
    {.name = "MemEncryptOnWinsEitherOrder", .cmdline = "mem_encrypt=off,on", .expected = {.mem_encrypt = 1}},
    {.name = "MemEncryptOnFirst", .cmdline = "mem_encrypt=on,off", .expected = {.mem_encrypt = 1}},
    {.name = "MemEncryptOtherValueChangesNothing", .cmdline = "mem_encrypt=off mem_encrypt=auto",
     .expected = {.mem_encrypt = -1}},
    {.name = "MemEncryptWithoutValueChangesNothing", .cmdline = "mem_encrypt=on mem_encrypt",
     .expected = {.mem_encrypt = 1}},
    {.name = "EfiItems", .cmdline = "efi=nochunk,nosoftreserve,disable_early_pci_dma,debug",
     .expected = {.nochunk = 1, .nosoftreserve = 1, .disable_pci_dma = 1, .threshold = 10}},
    {.name = "QuotedEfiValue", .cmdline = "\"efi=nochunk,debug\"", .expected = {.nochunk = 1, .threshold = 10}},
    {.name = "LaterEfiClearsChunkAndSoftReserve", .cmdline = "efi=nochunk,nosoftreserve efi=debug",
     .expected = {.threshold = 10}},
    {.name = "BothDmaItemsLeaveItOff", .cmdline = "efi=disable_early_pci_dma,no_disable_early_pci_dma",
     .expected = {}},
    {.name = "BothDmaItemsOtherOrder", .cmdline = "efi=no_disable_early_pci_dma,disable_early_pci_dma",
     .expected = {}},
    {.name = "DmaSurvivesALaterEfiWithoutIt", .cmdline = "efi=disable_early_pci_dma efi=debug",
     .expected = {.disable_pci_dma = 1, .threshold = 10}},
    {.name = "NoDmaItemClearsAnEarlierOne", .cmdline = "efi=disable_early_pci_dma efi=no_disable_early_pci_dma",
     .expected = {}},
    {.name = "EfiWithoutValueIsIgnored", .cmdline = "efi=nochunk efi", .expected = {.nochunk = 1}},
    {.name = "UnknownItemsAreIgnored", .cmdline = "efi=nochunkx,debug2", .expected = {}},
    {.name = "QuietThenDebug", .cmdline = "quiet efi=debug", .expected = {.threshold = 10}},
    {.name = "DebugThenQuiet", .cmdline = "efi=debug quiet", .expected = {.threshold = 4}},
    {.name = "DoubleDashEndsTheStubOptions", .cmdline = "noinitrd -- nokaslr", .expected = {.noinitrd = 1}},
    {.name = "DoubleDashWithValueIsNoEnd", .cmdline = "--=x nokaslr", .expected = {.nokaslr = 1}},
    {.name = "UnknownOptionsAreIgnored", .cmdline = "root=/dev/sda console=ttyS0 ro", .expected = {}},
};

class ParseOptions : public EfiOptions, public ::testing::WithParamInterface<parse_case> {};

TEST_P(ParseOptions, SetsTheFlags) {
    const parse_case& c = GetParam();
    EXPECT_EQ(efi_parse_options(c.cmdline.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_options(), c.expected);
    EXPECT_TRUE(fw.pool.empty());  // the working copy is freed
    // Unknown names and values are skipped without a message, since the same command line also
    // carries options meant for others.
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ParseOptions, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EfiOptions, NullCommandLineAllocatesNothing) {
    EXPECT_EQ(efi_parse_options(nullptr), EFI_SUCCESS);
    // The count, unlike a check of the pool, would also show a copy that was allocated and then
    // freed.
    EXPECT_EQ(fw.count("AllocatePool"), 0);
}

TEST_F(EfiOptions, AllocationFailureIsReturnedAndNothingParsed) {
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    // The firmware's status is passed on unchanged, and the option must not take effect from a
    // line that could not be copied.
    EXPECT_EQ(efi_parse_options("nokaslr"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_options(), option_state{});
}

// Only the first CMDLINE_LIMIT bytes are parsed, and the caller's text is not written.
TEST_F(EfiOptions, OnlyTheFirstLimitBytesAreParsed) {
    // The x's are one unknown word that pads the line: 2039 + 1 + 7 = 2047 bytes, so the option
    // just fits.
    std::string inside = std::string(2039, 'x') + " nokaslr";   // ends at byte 2047
    std::string beyond = std::string(2040, 'x') + " noinitrd";  // 2049 bytes: cut inside the word
    EXPECT_EQ(efi_parse_options(inside.c_str()), EFI_SUCCESS);
    // The first 2047 bytes end after "noinit", which is not the name of an option, so the flag
    // stays clear.
    EXPECT_EQ(efi_parse_options(beyond.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_options(), (option_state{.nokaslr = 1}));
    EXPECT_EQ(fw.pool.size(), 0u);
    // The parser splits its own copy; this compares the caller's string with a fresh one to show
    // that no NUL was written into it.
    EXPECT_EQ(beyond, std::string(2040, 'x') + " noinitrd");
}

// The part after "efifb:" is handed over, and mode=3 becomes a request for mode number 3.
TEST_F(EfiOptions, VideoEfifbValueGoesToTheGraphicsParser) {
    EXPECT_EQ(efi_parse_options("video=efifb:mode=3"), EFI_SUCCESS);
    EXPECT_EQ(efi_graphics_request.request_kind, GRAPHICS_REQUEST_MODE);
    EXPECT_EQ(efi_graphics_request.mode_number, 3u);

    // Cleared by hand, since efi_parse_options does not reset an earlier request and the next
    // check would otherwise see mode 3.
    efi_graphics_request = {};
    // None of the three is a request: the first names efifb without a value, the second is for
    // another driver, and the last has no value at all.
    EXPECT_EQ(efi_parse_options("video=efifb video=vesafb:mode=3 video"), EFI_SUCCESS);
    EXPECT_EQ(efi_graphics_request.request_kind, GRAPHICS_REQUEST_NONE);
}

// The calls build on each other. The last line doesn't mention soft reservation, yet it restores
// the default because each efi= value starts that flag from zero.
TEST_F(EfiOptions, SoftReservedMemoryIsKeptUnlessTheOptionSaysSo) {
    EXPECT_TRUE(efi_keep_soft_reserved());
    EXPECT_EQ(efi_parse_options("efi=nosoftreserve"), EFI_SUCCESS);
    EXPECT_FALSE(efi_keep_soft_reserved());
    EXPECT_EQ(efi_parse_options("efi=nochunk"), EFI_SUCCESS);
    EXPECT_TRUE(efi_keep_soft_reserved());
}

}  // namespace
