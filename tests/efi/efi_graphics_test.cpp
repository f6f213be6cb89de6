// The graphics step against the fake firmware: the "video=efifb:" parser, GOP choice and mode
// requests, the mode list and its key wait, the screen description and the UGA fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_graphics.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_periph.h"

namespace {

// ---- The option parser ----------------------------------------------------------------------

struct parse_case {
    // One item or a comma-separated list of items, as the parser receives it after "video=efifb:".
    const char* text;
    graphics_request expected;
};

// The request each case starts from. Mode number 9 appears in no option text, so a 9 in the result
// shows that the item left that field alone, and a rejected item must leave the whole request
// equal to this.
constexpr graphics_request BEFORE = {.request_kind = GRAPHICS_REQUEST_MODE, .mode_number = 9};

// Expected request after a resolution item. The mode number stays 9 because such an item does not
// touch it, and an omitted order or depth means any order and depth 0.
constexpr graphics_request resolution(u32 w, u32 h, i32 order = PIXEL_ORDER_ANY, u8 depth = 0) {
    return {.request_kind = GRAPHICS_REQUEST_RESOLUTION, .mode_number = 9, .width = w, .height = h, .pixel_order = order, .depth = depth};
}

// Numbers take C prefixes, so "0x2" is 2 and "010" is octal 8, while trailing characters as in
// "2x" reject the item. The depth is stored in a u8, so 288 wraps to 288 - 256 = 32. A bad item is
// skipped without ending the parse: "junk,auto" still gives auto, and "mode=1,1280x" keeps mode 1.
// When several items are valid, the later kind replaces the earlier one.
const parse_case parse_cases[] = {
    {.text = "mode=0x2", .expected = {.request_kind = GRAPHICS_REQUEST_MODE, .mode_number = 2}},
    {.text = "mode=010", .expected = {.request_kind = GRAPHICS_REQUEST_MODE, .mode_number = 8}},
    {.text = "mode=2x", .expected = BEFORE},
    {.text = "1024x768", .expected = resolution(1024, 768)},
    {.text = "800x600-bgr", .expected = resolution(800, 600, PIXEL_ORDER_BGR)},
    {.text = "800x600-rgb,", .expected = resolution(800, 600, PIXEL_ORDER_RGB)},
    {.text = "800x600-288", .expected = resolution(800, 600, PIXEL_ORDER_ANY, 32)},
    {.text = "1024x768-rgb24", .expected = BEFORE},
    {.text = "1024X768", .expected = BEFORE},
    {.text = "1024x", .expected = BEFORE},
    {.text = "1024x768-", .expected = BEFORE},
    {.text = "1024x768-abc", .expected = BEFORE},
    {.text = "auto", .expected = {.request_kind = GRAPHICS_REQUEST_AUTO, .mode_number = 9}},
    {.text = "autox", .expected = BEFORE},
    {.text = "junk,auto", .expected = {.request_kind = GRAPHICS_REQUEST_AUTO, .mode_number = 9}},
    {.text = "mode=1,1280x", .expected = {.request_kind = GRAPHICS_REQUEST_MODE, .mode_number = 1}},
    {.text = "auto,mode=3", .expected = {.request_kind = GRAPHICS_REQUEST_MODE, .mode_number = 3}},
    // A resolution item stays stored when "list" replaces its kind.
    {.text = "1024x768-32,list",
     .expected = {.request_kind = GRAPHICS_REQUEST_LIST, .mode_number = 9, .width = 1024, .height = 768,
                  .pixel_order = PIXEL_ORDER_ANY, .depth = 32}},
    {.text = "", .expected = BEFORE},
};

TEST(GraphicsOption, ItemsUpdateTheRequestInOrder) {
    for (const parse_case& c : parse_cases) {
        // The parser updates this global in place, so it is set again for every case; otherwise a
        // rejected item would show the result of the case before it.
        efi_graphics_request = BEFORE;
        efi_parse_graphics_option(c.text);
        const graphics_request& r = efi_graphics_request;
        EXPECT_EQ(r.request_kind, c.expected.request_kind) << c.text;
        EXPECT_EQ(r.mode_number, c.expected.mode_number) << c.text;
        EXPECT_EQ(r.width, c.expected.width) << c.text;
        EXPECT_EQ(r.height, c.expected.height) << c.text;
        EXPECT_EQ(r.pixel_order, c.expected.pixel_order) << c.text;
        EXPECT_EQ(r.depth, c.expected.depth) << c.text;
    }
    // The request outlives the test, so it is cleared here for whichever test runs next in the
    // same process.
    efi_graphics_request = {};
}

// ---- Pixel depth and colour fields ------------------------------------------------------

struct depth_case {
    // The masks matter only when this is PixelBitMask; the other formats expect 32 whatever the
    // masks hold.
    u32 format;
    EFI_PIXEL_BITMASK masks;
    u8 depth;
};

// The depth comes from the span of the combined masks, not from the number of set bits. For 0xf00
// and 0x0f the highest bit is 11 and the lowest is 0, which gives 12 although only 8 bits are set.
// The 10-bit layout tops out at bit 29 and gives 30, and masks that are all zero give 0.
// PixelBltOnly still gets 32, so the depth says nothing about whether a mode is usable.
const depth_case depth_cases[] = {
    {.format = PixelRedGreenBlueReserved8BitPerColor, .masks = {}, .depth = 32},
    {.format = PixelBltOnly, .masks = {}, .depth = 32},
    {.format = PixelBitMask, .masks = {0xf800, 0x07e0, 0x001f, 0}, .depth = 16},
    {.format = PixelBitMask, .masks = {0xff0000, 0xff00, 0xff, 0xff000000}, .depth = 32},
    {.format = PixelBitMask, .masks = {0x3ff00000, 0xffc00, 0x3ff, 0}, .depth = 30},
    {.format = PixelBitMask, .masks = {0, 0, 0, 0}, .depth = 0},
    {.format = PixelBitMask, .masks = {0xf00, 0, 0x0f, 0}, .depth = 12},  // gap inside counts
};

TEST(GopPixelDepth, SpanOfAllMasksForBitMaskElse32) {
    for (const depth_case& c : depth_cases)
        EXPECT_EQ(gop_pixel_depth(c.format, c.masks), c.depth) << std::hex << c.masks.RedMask;
}

// The position is the lowest set bit and the size runs from there to the highest one: 0xf800
// covers bits 11 to 15, so size 5 at position 11. A gap counts here too, as 0x0f0f0 covers bits 4
// to 15 and gives size 12.
TEST(GopColourField, SizeAndPositionOfEachMask) {
    struct {
        u32 mask;
        u8 size, position;
    } cases[] = {{0, 0, 0}, {0xf800, 5, 11}, {0x07e0, 6, 5}, {0x1f, 5, 0}, {0x80000000, 1, 31}, {0x0f0f0, 12, 4}};
    for (auto& c : cases) {
        // Neither output starts at zero, so the zero mask passes only if the function writes both
        // of them.
        u8 size = 0xee, position = 0xee;
        gop_colour_field(c.mask, &size, &position);
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
        EXPECT_EQ(position, c.position) << std::hex << c.mask;
    }
}

// ---- GOP and UGA against the fake firmware, on both widths ------------------------------------

class Graphics : public ::testing::TestWithParam<fake::efi_width> {
protected:
    // Filled with 0xa5 before the step runs, so any screen field the step fails to write shows up
    // as garbage rather than as a plausible zero.
    boot_info_page page;

    // The firmware of the moment (a test may start a fresh one with reset()).
    static fake::efi_firmware& fw() { return fake::efi(); }
    // Gives a loop or a two-part test a fresh firmware, request and page. It clears the request as
    // well, so request() and add_gop() must come after it.
    void reset() {
        fake::efi_reset(GetParam());
        fake::periph_reset();
        efi_graphics_request = {};
        std::memset(&page, 0xa5, sizeof(page));
    }

    // Does the same work as reset(), so a test body begins with an empty firmware at the width of
    // its parameter.
    Graphics() {
        fake::efi_reset(GetParam());
        fake::periph_reset();
        efi_graphics_request = {};
        std::memset(&page, 0xa5, sizeof(page));
    }
    // The request is a global outside the fixture, so it is cleared here to keep it from reaching
    // tests that do not use this class.
    ~Graphics() override { efi_graphics_request = {}; }

    // Registers the GOP on a new handle. The console-out mark is a second protocol on that same
    // handle with a null interface, since its presence alone carries the information. The caller
    // can keep its reference to the fake GOP and read set_modes from it after the step.
    EFI_HANDLE add_gop(fake::efi_gop& gop, bool console_out = false) {
        EFI_HANDLE h = fw().add_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
        if (console_out) fw().install(h, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
        return h;
    }
    // The console's text with the carriage returns the writer puts before each line feed
    // taken out.
    static std::string console() {
        std::string text = fw().console_text();
        std::erase(text, '\r');
        return text;
    }
    // Goes through the real parser and therefore updates the request already stored. A resolution
    // item replaces the order and depth of an earlier one, which lets a test issue several in a
    // row.
    void request(const char* option) { efi_parse_graphics_option(option); }
    // Every pool block the step took is returned (QueryMode records and handle buffers).
    void expect_pool_returned() { EXPECT_TRUE(fw().pool.empty()) << fw().pool.size() << " pool blocks left"; }
    // Compares the raw bytes of the whole description. As the page starts as 0xa5, a true result
    // means the step actively cleared it.
    bool screen_is_zero() const {
        static const screen_description zero = {};
        return std::memcmp(&page.screen, &zero, sizeof(zero)) == 0;
    }
};

// The console GOP is added second, so its win comes from the mark and not from its place in the
// handle list.
TEST_P(Graphics, ConsoleOutGopWinsAmongUsableOnes) {
    add_gop(fake::make_gop({fake::gop_mode(800, 600)}, 0));
    add_gop(fake::make_gop({fake::gop_mode(1024, 768)}, 0), true);
    efi_setup_graphics(&page);
    EXPECT_EQ(page.screen.frame_width, 1024);
    EXPECT_EQ(page.screen.frame_height, 768);
    expect_pool_returned();
}

// The console mark does not help a GOP whose current mode has no linear framebuffer; the unmarked
// one is used instead.
TEST_P(Graphics, FirstUsableGopWhenTheConsoleOneIsBltOnly) {
    add_gop(fake::make_gop({fake::gop_mode(800, 600)}, 0));
    add_gop(fake::make_gop({fake::gop_mode(1024, 768, PixelBltOnly)}, 0), true);
    efi_setup_graphics(&page);
    EXPECT_EQ(page.screen.frame_width, 800);
}

TEST_P(Graphics, OnlyBltOnlyGopsFallBackToUgaAndLeaveTheScreenZero) {
    add_gop(fake::make_gop({fake::gop_mode(800, 600, PixelBltOnly)}, 0));
    u64 size = 0;
    // The usual first call with a zero size: it fails with EFI_BUFFER_TOO_SMALL and stores the
    // size needed for the handles, which efi_setup_gop takes as its argument.
    ASSERT_EQ(efi_bs_locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(efi_setup_gop(&page, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_NOT_FOUND);

    // The full step then looks for a UGA device. None is installed, so GetMode is never called and
    // the description ends up zero.
    efi_setup_graphics(&page);
    EXPECT_TRUE(screen_is_zero());
    EXPECT_EQ(fw().count("GetMode"), 0);
    expect_pool_returned();
}

// The screen description, one case per pixel layout.
struct screen_case {
    const char* name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
    u64 base;
    // The line length is in bytes, whereas the mode gives its scan line in pixels.
    u16 depth, line_length;
    u8 sizes[4], positions[4];  // red, green, blue, reserved
    u32 caps;
};

// The first layout has 1088 pixels per scan line for 1024 visible ones, so its line is 1088 * 4 =
// 4352 bytes and its frame 4352 * 768 = 3342336 bytes. The second base, 0x4000000000, splits into
// low word 0 and high word 0x40, which is why it alone expects the above-4-GiB flag. The third
// takes its sizes and positions from its masks; its empty reserved mask gives 0 and 0.
const screen_case screen_cases[] = {
    {.name = "rgb",
     .mode = fake::gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor, {}, 1088),
     .base = 0x80000000,
     .depth = 32,
     .line_length = 1088 * 4,
     .sizes = {8, 8, 8, 8},
     .positions = {0, 8, 16, 24},
     .caps = SCREEN_CAP_FROM_GOP},
    {.name = "bgr above 4 GiB",
     .mode = fake::gop_mode(1280, 1024, PixelBlueGreenRedReserved8BitPerColor),
     .base = 0x4000000000,
     .depth = 32,
     .line_length = 1280 * 4,
     .sizes = {8, 8, 8, 8},
     .positions = {16, 8, 0, 24},
     .caps = SCREEN_CAP_FROM_GOP | SCREEN_CAP_BASE_ABOVE_4G},
    {.name = "565",
     .mode = fake::gop_mode(640, 480, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 640),
     .base = 0xc0000000,
     .depth = 16,
     .line_length = 640 * 2,
     .sizes = {5, 6, 5, 0},
     .positions = {11, 5, 0, 0},
     .caps = SCREEN_CAP_FROM_GOP},
};

TEST_P(Graphics, ScreenDescriptionFollowsThePixelLayout) {
    for (const screen_case& c : screen_cases) {
        // A fresh firmware per case, or the GOP of the previous case would still be installed and
        // could be chosen.
        reset();
        add_gop(fake::make_gop({c.mode}, 0, c.base));
        efi_setup_graphics(&page);
        const screen_description& s = page.screen;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.video_kind, VIDEO_KIND_FIRMWARE_FB);
        EXPECT_EQ(s.frame_width, c.mode.HorizontalResolution);
        EXPECT_EQ(s.frame_height, c.mode.VerticalResolution);
        EXPECT_EQ(s.frame_depth, c.depth);
        EXPECT_EQ(s.line_length, c.line_length);
        // EXPECT_EQ takes its arguments by reference; the unary plus hands it a temporary value
        // instead of a reference to the field itself.
        EXPECT_EQ(+s.frame_size, u32(c.line_length) * c.mode.VerticalResolution);
        EXPECT_EQ(+s.frame_base_low, u32(c.base));
        EXPECT_EQ(+s.frame_base_high, u32(c.base >> 32));
        // Gathered in the order red, green, blue, reserved to match the arrays of the case.
        u8 sizes[4] = {s.red_mask_size, s.green_mask_size, s.blue_mask_size, s.reserved_mask_size};
        u8 positions[4] = {s.red_field_position, s.green_field_position, s.blue_field_position,
                           s.reserved_field_position};
        EXPECT_EQ(0, std::memcmp(sizes, c.sizes, 4));
        EXPECT_EQ(0, std::memcmp(positions, c.positions, 4));
        EXPECT_EQ(s.image_pages, 1);
        EXPECT_EQ(+s.capability_flags, c.caps);
        // Every other field is cleared by the step.
        EXPECT_EQ(s.video_mode, 0);
        EXPECT_EQ(s.text_columns, 0);
        EXPECT_EQ(s.text_lines, 0);
        EXPECT_EQ(s.vbe_pm_segment, 0);
        EXPECT_EQ(s.mode_attributes, 0);
    }
}

TEST_P(Graphics, AutoPicksTheLargestAreaThenTheDeeperMode) {
    // The areas are 480000, 786432 and 768000 pixels, so mode 1 wins although mode 2 is wider.
    auto& gop = fake::make_gop({fake::gop_mode(800, 600), fake::gop_mode(1024, 768), fake::gop_mode(1280, 600)}, 0);
    add_gop(gop);
    request("auto");
    efi_setup_graphics(&page);
    EXPECT_EQ(gop.set_modes, std::vector<u32>{1});
    EXPECT_EQ(page.screen.frame_width, 1024);

    reset();
    // Issued again because reset() has just cleared the request.
    request("auto");
    // Equal areas: the 32-bit mode beats the 16-bit one, whichever comes first.
    auto& tie = fake::make_gop({fake::gop_mode(640, 480), fake::gop_mode(1024, 768, PixelBitMask, {0xf800, 0x7e0, 0x1f, 0}),
                                fake::gop_mode(1024, 768)},
                               0);
    add_gop(tie);
    efi_setup_graphics(&page);
    EXPECT_EQ(tie.set_modes, std::vector<u32>{2});
    expect_pool_returned();
}

// The current mode 1 has to survive three rivals: mode 0 has the same size but is blt-only, mode 2
// is larger but blt-only, and mode 3 is larger but its query fails. No SetMode call may result.
TEST_P(Graphics, AutoKeepsTheCurrentModeOnTiesAndSkipsUnusableModes) {
    auto& gop = fake::make_gop({fake::gop_mode(1024, 768, PixelBltOnly), fake::gop_mode(1024, 768),
                                fake::gop_mode(2048, 2048), fake::gop_mode(4096, 2160)},
                               1);
    gop.modes[2].PixelFormat = PixelBltOnly;
    gop.query_fails = {3};
    add_gop(gop);
    request("auto");
    efi_setup_graphics(&page);
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(page.screen.frame_width, 1024);
}

// Modes 1 to 3 share one size and differ only in layout: 16-bit masks, rgb and bgr. Each suffix
// must therefore pick its own mode: "-bgr" passes over 1 and 2 to reach 3, "-16" matches on depth,
// and "-rgb" matches on order.
TEST_P(Graphics, ResolutionRequestFindsTheMatchingMode) {
    auto& gop = fake::make_gop({fake::gop_mode(800, 600), fake::gop_mode(1024, 768, PixelBitMask, {0xf800, 0x7e0, 0x1f, 0}),
                                fake::gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor),
                                fake::gop_mode(1024, 768)},
                               0);
    add_gop(gop);
    request("1024x768-bgr");
    efi_setup_graphics(&page);
    EXPECT_EQ(gop.set_modes, std::vector<u32>{3});

    gop.set_modes.clear();
    request("1024x768-16");
    efi_setup_graphics(&page);
    EXPECT_EQ(gop.set_modes, std::vector<u32>{1});

    gop.set_modes.clear();
    request("1024x768-rgb");
    efi_setup_graphics(&page);
    EXPECT_EQ(gop.set_modes, std::vector<u32>{2});

    gop.set_modes.clear();  // the current mode matches: no search, no SetMode
    // The request still holds "1024x768-rgb" and the previous run switched to mode 2, so this run
    // finds it already satisfied. Comparing the counts proves that QueryMode was not called even
    // once.
    long queries = fw().count("QueryMode");
    efi_setup_graphics(&page);
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(fw().count("QueryMode"), queries);
    EXPECT_TRUE(console().empty());
    expect_pool_returned();
}

struct failure_case {
    const char* option;
    const char* message;
};

// Checked against a GOP with modes 0 to 3: mode 4 is just past the end, mode 2 fails its query,
// and mode 3 is blt-only. The 1920x1080 search also meets the failing mode 2, yet only its own
// message is printed.
const failure_case failure_cases[] = {
    {.option = "mode=4", .message = "EFI stub: ERROR: Requested mode is invalid\n"},
    {.option = "mode=2", .message = "EFI stub: ERROR: Couldn't get mode information\n"},
    {.option = "mode=3", .message = "EFI stub: ERROR: Invalid PixelFormat\n"},
    {.option = "1920x1080", .message = "EFI stub: ERROR: Couldn't find requested mode\n"},
};

// The current mode is 1 rather than 0, so a width of 1024 shows that the mode was kept and not
// replaced by the first in the list.
TEST_P(Graphics, UnsatisfiableRequestsKeepTheCurrentModeWithTheirMessage) {
    for (const failure_case& c : failure_cases) {
        reset();
        auto& gop = fake::make_gop({fake::gop_mode(800, 600), fake::gop_mode(1024, 768), fake::gop_mode(1280, 1024),
                                    fake::gop_mode(1600, 1200, PixelBltOnly)},
                                   1);
        gop.query_fails = {2};
        add_gop(gop);
        request(c.option);
        efi_setup_graphics(&page);
        SCOPED_TRACE(c.option);
        EXPECT_TRUE(gop.set_modes.empty());
        EXPECT_EQ(page.screen.frame_width, 1024);
        EXPECT_EQ(console(), c.message);
        EXPECT_TRUE(fw().pool.empty());
    }
}

TEST_P(Graphics, FailedSetModeDescribesTheModeTheGopReports) {
    auto& gop = fake::make_gop({fake::gop_mode(800, 600), fake::gop_mode(1024, 768)}, 0);
    // The fake records the attempt in set_modes but stays in mode 0. The description must follow
    // what the GOP reports afterwards, width 800, and not the 1024 that was asked for.
    gop.set_mode_status = EFI_DEVICE_ERROR;
    add_gop(gop);
    request("mode=1");
    efi_setup_graphics(&page);
    EXPECT_EQ(gop.set_modes, std::vector<u32>{1});
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(page.screen.frame_width, 800);
    EXPECT_EQ(+page.screen.capability_flags, SCREEN_CAP_FROM_GOP);
}

// Format 7 is none of the known layouts, so it prints as "xxx" and is marked unusable like the
// blt-only mode. Mode 5 fails its query and gets no line, although the heading still counts it in
// "0-5".
TEST_P(Graphics, ListShowsEveryAnsweringModeThenWaitsForAKey) {
    auto& gop = fake::make_gop({fake::gop_mode(640, 480, PixelRedGreenBlueReserved8BitPerColor), fake::gop_mode(800, 600),
                                fake::gop_mode(1024, 768, PixelBitMask, {0xf800, 0x7e0, 0x1f, 0}),
                                fake::gop_mode(1280, 1024, PixelBltOnly), fake::gop_mode(1600, 1200, 7),
                                fake::gop_mode(1920, 1080)},
                               1);
    gop.query_fails = {5};
    add_gop(gop);
    // Queued before the step runs, so the key wait finds it at once and the test needs no timeout.
    fw().keys.push_back({0, u' '});
    request("list");
    efi_setup_graphics(&page);
    EXPECT_EQ(console(),
              "Available graphics modes are 0-5\n"
              "  * = current mode\n"
              "  - = unusable mode\n"
              "Mode   0   : Resolution 640x480-rgb\n"
              "Mode   1 * : Resolution 800x600-bgr\n"
              "Mode   2   : Resolution 1024x768-16\n"
              "Mode   3  -: Resolution 1280x1024-blt\n"
              "Mode   4  -: Resolution 1600x1200-xxx\n"
              "\nPress any key to continue (or wait 10 seconds)\n");
    EXPECT_TRUE(fw().keys.empty());
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(page.screen.frame_width, 800);
    EXPECT_EQ(fw().stalled_microseconds, 0u);
    // An empty event map means the timer made for the key wait was closed again.
    EXPECT_TRUE(fw().events.empty());
    expect_pool_returned();
}

TEST_P(Graphics, ListWithNoModesPrintsTheWrappedUpperBoundAndTimesOut) {
    auto& gop = fake::make_gop({fake::gop_mode(800, 600)}, 0);
    // The upper bound is printed as MaxMode - 1 in unsigned 32-bit arithmetic, so 0 becomes
    // 4294967295. The loop over the modes still runs zero times, hence no QueryMode call. No key
    // is queued, so the wait ends through its timer.
    gop.mode.MaxMode = 0;
    add_gop(gop);
    request("list");
    efi_setup_graphics(&page);
    EXPECT_EQ(console(),
              "Available graphics modes are 0-4294967295\n"
              "  * = current mode\n"
              "  - = unusable mode\n"
              "\nPress any key to continue (or wait 10 seconds)\n");
    EXPECT_EQ(fw().count("QueryMode"), 0);
    EXPECT_EQ(fw().count("SetTimer"), 1);
    EXPECT_EQ(fw().stalled_microseconds, 0u);
}

TEST_P(Graphics, ListWithoutAKeyboardPausesTenSeconds) {
    add_gop(fake::make_gop({fake::gop_mode(800, 600)}, 0));
    // Without an input device there is no key event to wait on, so the pause comes from a stall of
    // the full KEY_WAIT_MICROSECONDS. The changed table is published again before the step,
    // because the ia32 run has to see the null pointer too.
    fw().system_table.ConIn = nullptr;
    fake::efi_ia32_publish(fw());
    request("list");
    efi_setup_graphics(&page);
    std::string text = console();
    EXPECT_NE(text.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"), std::string::npos) << text;
    EXPECT_EQ(fw().stalled_microseconds, KEY_WAIT_MICROSECONDS);
}

TEST_P(Graphics, WaitForKeyReadsTheKeyOrTimesOutAndClosesTheTimer) {
    fw().keys.push_back({0x17, u'q'});
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(efi_wait_for_key(KEY_WAIT_MICROSECONDS, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'q');
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_TRUE(fw().events.empty());

    // The first wait consumed the only queued key, so this one can only end by its timer.
    EXPECT_EQ(efi_wait_for_key(2500, &key), EFI_TIMEOUT);
    EXPECT_TRUE(fw().events.empty());

    // fail_next makes the next call of that name return the given status. Each failure must come
    // back unchanged from efi_wait_for_key, and no event may remain open.
    fw().fail_next("WaitForEvent", EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_wait_for_key(2500, &key), EFI_DEVICE_ERROR);
    EXPECT_TRUE(fw().events.empty());

    fw().fail_next("CreateEvent", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_wait_for_key(2500, &key), EFI_OUT_OF_RESOURCES);

    // A timer that cannot be set is closed all the same.
    fw().fail_next("SetTimer", EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_wait_for_key(2500, &key), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw().events.empty());
}

TEST_P(Graphics, WaitForKeySetsARelativeTimerInHundredNanosecondUnits) {
    // A failed wait, and a close that the fake answers without acting, leave the timer open to
    // inspection.
    fw().fail_next("WaitForEvent", EFI_DEVICE_ERROR);
    fw().fail_next("CloseEvent", EFI_SUCCESS);
    EFI_INPUT_KEY key;
    // The firmware timer counts in units of 100 ns, so 1234 microseconds become 1234 * 10 = 12340
    // units.
    EXPECT_EQ(efi_wait_for_key(1234, &key), EFI_DEVICE_ERROR);
    // An ASSERT, because the next line dereferences begin(), which is undefined on an empty map.
    ASSERT_EQ(fw().events.size(), 1u);
    const fake::efi_event& timer = fw().events.begin()->second;
    EXPECT_EQ(timer.type, EVT_TIMER);
    EXPECT_TRUE(timer.timer_set);
    EXPECT_EQ(timer.trigger_time, 12340u);
    EXPECT_EQ(fw().count("CloseEvent"), 1);
}

// No GOP is installed, so the step goes on to UGA. The first device fails GetMode and is skipped,
// the second answers and is only a candidate, and the third wins because its handle also carries
// PCI I/O. The fourth is never asked, which gives three GetMode calls.
TEST_P(Graphics, UgaPrefersAPciDeviceAndFillsTheFallbackDescription) {
    fw().add_protocol(EFI_UGA_DRAW_PROTOCOL_GUID, &fake::make_uga(0, 0, EFI_DEVICE_ERROR).protocol);
    fw().add_protocol(EFI_UGA_DRAW_PROTOCOL_GUID, &fake::make_uga(800, 600).protocol);
    EFI_HANDLE on_pci = fw().add_protocol(EFI_UGA_DRAW_PROTOCOL_GUID, &fake::make_uga(1024, 768).protocol);
    fw().install(on_pci, EFI_PCI_IO_PROTOCOL_GUID, &fake::make_pci_function(0x8086, 1, 0x0300, 0).protocol);
    fw().add_protocol(EFI_UGA_DRAW_PROTOCOL_GUID, &fake::make_uga(1280, 1024).protocol);
    efi_setup_graphics(&page);
    const screen_description& s = page.screen;
    EXPECT_EQ(s.video_kind, VIDEO_KIND_FIRMWARE_FB);
    EXPECT_EQ(s.frame_width, 1024);
    EXPECT_EQ(s.frame_height, 768);
    EXPECT_EQ(s.frame_depth, 32);
    // UGA reports a resolution but no framebuffer address or stride, so base, line length and
    // frame size stay zero while the colour layout is a fixed 32-bit one.
    EXPECT_EQ(+s.frame_base_low, 0u);
    EXPECT_EQ(s.line_length, 0);
    EXPECT_EQ(+s.frame_size, 0u);
    EXPECT_EQ(s.image_pages, 0);
    EXPECT_EQ(+s.capability_flags, 0u);
    EXPECT_EQ(s.red_field_position, 16);
    EXPECT_EQ(s.blue_field_position, 0);
    EXPECT_EQ(s.reserved_field_position, 24);
    EXPECT_EQ(fw().count("GetMode"), 3);  // the search stops at the PCI one
    expect_pool_returned();
}

// With no PCI device among them, the first one that answers is kept even though a later one is
// larger.
TEST_P(Graphics, UgaWithoutPciKeepsTheFirstAnsweringOneAndZeroResolutionFillsNothing) {
    fw().add_protocol(EFI_UGA_DRAW_PROTOCOL_GUID, &fake::make_uga(800, 600).protocol);
    fw().add_protocol(EFI_UGA_DRAW_PROTOCOL_GUID, &fake::make_uga(1024, 768).protocol);
    efi_setup_graphics(&page);
    EXPECT_EQ(page.screen.frame_width, 800);

    reset();
    // GetMode succeeds here but reports 0x0, which counts as no usable display, so the description
    // stays cleared.
    fw().add_protocol(EFI_UGA_DRAW_PROTOCOL_GUID, &fake::make_uga(0, 0).protocol);
    efi_setup_graphics(&page);
    EXPECT_TRUE(screen_is_zero());
}

// Runs every TEST_P above twice, once per firmware width, with the width's name in the test name.
INSTANTIATE_TEST_SUITE_P(Widths, Graphics, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

}  // namespace
