// efi_log's level marks and thresholds, and the UTF-8 to UTF-16 console writer, against the
// fake firmware's ConOut (every OutputString call captured as UTF-16 units).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi_stub/efi_console.h"
#include "tests/fakes/fake_efi.h"

namespace {

// On both widths: the 64-bit fake firmware and the same behind its IA32 view.
class EfiConsole : public ::testing::TestWithParam<fake::efi_width> {
protected:
    // Member initialisers run before SetUp, so every test starts with a freshly reset fake
    // firmware of the width it is run for.
    fake::efi_firmware& fw = fake::efi_reset(GetParam());
    // The threshold is a global that tests change. It is set on both sides of each test, so
    // neither an earlier test nor a later one is affected.
    void SetUp() override { efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT; }
    void TearDown() override { efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT; }
};

// Each TEST_P runs once per width, with the same expected text and results for both.
INSTANTIATE_TEST_SUITE_P(Widths, EfiConsole, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

struct log_case {
    const char* name;
    i32 threshold;
    const char* format;
    std::u16string printed;
    // The length of the formatted text without the level mark, the prefix or the added carriage
    // returns. "ERROR: x\n" gives 9 although more units are printed, and a filtered message gives
    // 0.
    int result;
};

// A level must be below the threshold to be printed, so level 0 is dropped at threshold 0. Text
// without a level ignores the threshold and gets no prefix. The mark counts as one only when a
// known level character follows; otherwise it is printed and counted, as in the case that returns
// 3.
const log_case LOG_CASES[] = {
    {.name = "error at the default threshold", .threshold = EFI_LOG_THRESHOLD_DEFAULT,
     .format = EFI_LOG_ERR "ERROR: x\n", .printed = u"EFI stub: ERROR: x\r\n", .result = 9},
    {.name = "info at the default threshold", .threshold = EFI_LOG_THRESHOLD_DEFAULT,
     .format = EFI_LOG_INFO "Loaded\n", .printed = u"EFI stub: Loaded\r\n", .result = 7},
    {.name = "debug filtered by default", .threshold = EFI_LOG_THRESHOLD_DEFAULT,
     .format = EFI_LOG_DEBUG "DEBUG: x\n", .printed = u"", .result = 0},
    {.name = "debug with efi=debug", .threshold = EFI_LOG_THRESHOLD_DEBUG,
     .format = EFI_LOG_DEBUG "DEBUG: x\n", .printed = u"EFI stub: DEBUG: x\r\n", .result = 9},
    {.name = "warning filtered by quiet", .threshold = EFI_LOG_THRESHOLD_QUIET,
     .format = EFI_LOG_WARN "WARNING: x\n", .printed = u"", .result = 0},
    {.name = "error kept by quiet", .threshold = EFI_LOG_THRESHOLD_QUIET,
     .format = EFI_LOG_ERR "ERROR: x\n", .printed = u"EFI stub: ERROR: x\r\n", .result = 9},
    {.name = "unlevelled text kept by quiet, without prefix", .threshold = EFI_LOG_THRESHOLD_QUIET,
     .format = "Available graphics modes\n", .printed = u"Available graphics modes\r\n", .result = 25},
    {.name = "unlevelled text prints even at threshold 0", .threshold = 0,
     .format = "x", .printed = u"x", .result = 1},
    {.name = "level 0 filtered at threshold 0", .threshold = 0,
     .format = "\x01" "0" "x", .printed = u"", .result = 0},
    {.name = "continuation mark removed, no prefix", .threshold = EFI_LOG_THRESHOLD_QUIET,
     .format = EFI_LOG_CONT "more\n", .printed = u"more\r\n", .result = 5},
    {.name = "mark before another byte is text", .threshold = EFI_LOG_THRESHOLD_DEFAULT,
     .format = "\x01" "8x", .printed = u"\x01" "8x", .result = 3},
    {.name = "mark at the end is text", .threshold = EFI_LOG_THRESHOLD_DEFAULT,
     .format = "\x01", .printed = u"\x01", .result = 1},
};

// The cases' formats are data, not literals.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
TEST_P(EfiConsole, LevelsThresholdsAndPrefix) {
    for (const log_case& c : LOG_CASES) {
        SCOPED_TRACE(c.name);
        // The firmware is shared by all cases of one test, so earlier output has to be dropped
        // before the next comparison.
        fw.output_calls.clear();
        efi_log_threshold = c.threshold;
        EXPECT_EQ(efi_log(c.format), c.result);
        EXPECT_EQ(fw.console_units(), c.printed);
    }
}
#pragma clang diagnostic pop

TEST_P(EfiConsole, FormatsArgumentsOfTheStubsMessages) {
    // The 64 characters are 47 up to and including "0x", 16 hex digits and the line feed. The
    // status prints with all 16 digits on both widths.
    EXPECT_EQ(efi_log(EFI_LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", 1, EFI_DEVICE_ERROR), 64);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
    fw.output_calls.clear();
    // "%ls" takes UTF-16 text here, which the compiler's printf check takes for wchar_t.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
    EXPECT_EQ(efi_log(EFI_LOG_ERR "ERROR: Failed to open file: %ls\n", u"\\EFI\\initrd.img"), 44);
#pragma clang diagnostic pop
    // The file name arrives as UTF-16, is formatted into the message, and goes out as UTF-16
    // again.
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file: \\EFI\\initrd.img\r\n");
}

TEST_P(EfiConsole, LongMessageIsCutAndReportedTruncated) {
    // 255 characters are the longest text that goes out whole.
    std::string exact(255, 'a');
    EXPECT_EQ(efi_log("%s", exact.c_str()), 255);
    EXPECT_EQ(fw.console_text(), exact);

    fw.output_calls.clear();
    std::string long_text(300, 'b');
    // Only the first 255 characters are kept, and -1 replaces the length. Neither the level mark
    // nor the prefix uses up any of the 255, and the truncation notice ends the line in place of
    // the lost line feed.
    EXPECT_EQ(efi_log(EFI_LOG_ERR "%s", long_text.c_str()), -1);
    EXPECT_EQ(fw.console_text(), "EFI stub: " + std::string(255, 'b') + "[Message truncated]\r\n");
}

TEST_P(EfiConsole, FailingConsoleLosesTextSilently) {
    fw.output_status = EFI_DEVICE_ERROR;
    // The result is the same as with a working console, so callers cannot learn from it that the
    // text was lost.
    EXPECT_EQ(efi_log(EFI_LOG_ERR "ERROR: x\n"), 9);
}

struct write_case {
    const char* name;
    std::string bytes;
    std::u16string units;
};

const write_case WRITE_CASES[] = {
    {.name = "line feed gets a carriage return", .bytes = "a\nb", .units = u"a\r\nb"},
    {.name = "two-byte character", .bytes = "\xc3\xa9", .units = u"\u00e9"},
    {.name = "three-byte character", .bytes = "\xe2\x82\xac", .units = u"\u20ac"},
    {.name = "four-byte character as a surrogate pair", .bytes = "\xf0\x9f\x98\x80",
     .units = {0xd83d, 0xde00}},
    {.name = "over-long two-byte form", .bytes = "\xc0\x80", .units = {0x00c0, 0x0080}},
    {.name = "over-long three-byte form", .bytes = "\xe0\x80\xaf", .units = {0x00e0, 0x0080, 0x00af}},
    {.name = "encoded surrogate", .bytes = "\xed\xa0\x80", .units = {0x00ed, 0x00a0, 0x0080}},
    {.name = "above U+10FFFF", .bytes = "\xf4\x90\x80\x80", .units = {0x00f4, 0x0090, 0x0080, 0x0080}},
    {.name = "largest code point", .bytes = "\xf4\x8f\xbf\xbf", .units = {0xdbff, 0xdfff}},
    {.name = "five-byte lead", .bytes = "\xf8\x88\x80\x80\x80",
     .units = {0x00f8, 0x0088, 0x0080, 0x0080, 0x0080}},
    {.name = "stray continuation byte", .bytes = "\x80" "a", .units = {0x0080, u'a'}},
    {.name = "sequence cut by an ASCII byte", .bytes = "\xe2\x82" "A", .units = {0x00e2, 0x0082, u'A'}},
    {.name = "sequence cut by the end", .bytes = "\xe2\x82", .units = {0x00e2, 0x0082}},
};

TEST_P(EfiConsole, Utf8BecomesUtf16) {
    for (const write_case& c : WRITE_CASES) {
        SCOPED_TRACE(c.name);
        fw.output_calls.clear();
        efi_console_write(c.bytes.c_str());
        EXPECT_EQ(fw.console_units(), c.units);
    }
}

TEST_P(EfiConsole, EmptyTextWritesNothing) {
    efi_console_write("");
    // Counts firmware calls rather than text, since a call with an empty string would leave the
    // text empty as well.
    EXPECT_EQ(fw.count("OutputString"), 0);
}

// One length per OutputString call, in UTF-16 units, which makes the chunk boundaries visible; the
// joined text would hide them.
std::vector<size_t> call_lengths(const fake::efi_firmware& fw) {
    std::vector<size_t> lengths;
    for (const auto& call : fw.output_calls) lengths.push_back(call.size());
    return lengths;
}

TEST_P(EfiConsole, LongTextGoesOutInChunksOfAtMost127Units) {
    std::string text(300, 'x');
    efi_console_write(text.c_str());
    // 300 is 126 + 126 + 48. Single units stop at 126 rather than 127, because a chunk is sent
    // once there is no longer room for a character of two units.
    EXPECT_EQ(call_lengths(fw), (std::vector<size_t>{126, 126, 48}));
    EXPECT_EQ(fw.console_text(), text);
}

TEST_P(EfiConsole, ChunkBoundaryNeverSplitsACharacter) {
    // 125 units pending, then a character of two units: both go out in the same call.
    efi_console_write((std::string(125, 'x') + "\n" + "y").c_str());
    // The line feed becomes two units and fills the first call to 125 + 2 = 127, which leaves "y"
    // for a call of its own.
    EXPECT_EQ(call_lengths(fw), (std::vector<size_t>{127, 1}));
    EXPECT_EQ(fw.output_calls[0].substr(125), u"\r\n");

    fw.output_calls.clear();
    efi_console_write((std::string(125, 'x') + "\xf0\x9f\x98\x80").c_str());
    // A surrogate pair follows the same rule and fills the chunk exactly. With nothing left over,
    // no second, empty call may follow.
    EXPECT_EQ(call_lengths(fw), (std::vector<size_t>{127}));
    EXPECT_EQ(fw.output_calls[0].substr(125), (std::u16string{0xd83d, 0xde00}));
}

}  // namespace
