// The setup's video step against the scripted video BIOS (tests/fakes/fake_bios_video.h): mode
// requests on each adapter, the menu and its keys, the VESA card's list and mode set, the EDID,
// the BIOS card's scan, and the screen text carried across a mode change.
#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/vbe.h"
#include "boot/setup/video.h"
#include "tests/fakes/fake_bios_video.h"
#include "tests/setup/setup_fixture.h"

// Compares the four fields by value, so that EXPECT_EQ can compare whole lists of entries, as the
// scan and VESA list tests do. It stands outside the unnamed namespace because std::vector's own
// comparison finds it by argument-dependent lookup, which searches the namespace of
// video_mode_entry and not the one the tests are in. A field added to the entry has to be added
// here too, or lists differing in it would compare equal.
bool operator==(const video_mode_entry& a, const video_mode_entry& b) {
    return a.id == b.id && a.columns == b.columns && a.rows == b.rows && a.depth == b.depth;
}

namespace {

using fake::adapter_kind;

// The end of the heap for an ordinary test. SetUp installs it, so a test that wants less room
// lowers setup_heap_limit after SetUp has run.
constexpr u16 HEAP_LIMIT = 0xfe00;
// Both texts are compared character by character with the screen. This one ends in a newline,
// while INPUT does not, since what the user types is echoed on the same line: after a 6 and Enter
// the screen holds INPUT followed by "6\n".
const std::string PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
const std::string INPUT = "Enter a video mode or \"scan\" to scan for additional modes: ";

// The card table as the setup starts with it.
const video_card initial_cards[VIDEO_CARD_COUNT] = {video_cards[0], video_cards[1], video_cards[2]};

// The three port functions hand each access on to the scripted BIOS, and SetUp puts them in the
// setup's port table. The byte and word outputs stay separate because the timing test checks the
// width of each write: 1 for the byte sent to 0x3c2, 2 for an index and value pair sent to 0x3d4.
u8 video_port_in(u16 port) { return fake::video().in_byte(port); }
void video_port_out(u8 value, u16 port) { fake::video().out_byte(value, port); }
void video_port_out_word(u16 value, u16 port) { fake::video().out_word(value, port); }

// A user at the keyboard: once the screen shows `after` (past what earlier steps saw), types
// `keys`. A step marked while_waiting types only while the setup waits with its time-out, after
// it has discarded the keys typed before its prompt.
struct typing {
    std::string after;
    std::string keys;
    bool while_waiting = false;
};

// Fixture for all the video tests. The table-driven tests call SetUp again for each row, so a row
// may change globals and the scripted BIOS freely, as long as it does so after that call and SetUp
// resets whatever it touched.
struct VideoTest : SetupTest {
    fake::video_bios* v = nullptr;
    std::vector<typing> user;
    // user_step is the index of the next step to type, and screen_seen is the offset in the screen
    // text just past the last match. Starting each search there makes a repeated INPUT in the
    // script wait for a new prompt instead of matching the old one again.
    size_t user_step = 0, screen_seen = 0;

    // Runs before each test and again for each table row, so it has to put back every global of
    // the setup that a previous run could have changed. The base class goes first, because the
    // memory and the hooks below are taken from its machine m.
    void SetUp() override {
        SetupTest::SetUp();
        v = &fake::video();
        user.clear();
        user_step = screen_seen = 0;
        v->memory = m->memory.data();
        v->machine = m;
        // Probing writes the list pointer and the count into the card table, and one test even
        // replaces a probe function. Copying the whole entries back undoes all of that, so no list
        // found by an earlier run is taken for a current one.
        for (int i = 0; i < VIDEO_CARD_COUNT; ++i) video_cards[i] = initial_cards[i];
        setup_adapter = 0;
        text_segment = 0;
        graphics_mode_set = screen_restore_wanted = 0;
        forced_columns = forced_rows = 0;
        cards_probed[0] = cards_probed[1] = 0;
        saved_screen = {};
        std::memset(&vbe_info_buffer, 0, sizeof vbe_info_buffer);
        std::memset(&vbe_mode_buffer, 0, sizeof vbe_mode_buffer);
        setup_port_io_table = {video_port_in, video_port_out, video_port_out_word};
        setup_heap_limit = HEAP_LIMIT;
        // Starts from mode 3, the 80x25 text screen. This does not count as a mode request: the
        // test that keeps the current mode still expects to find no set of mode 3 among the
        // recorded calls.
        v->apply_mode(3);
        // Output and clock reads are the two moments at which the user can act. A clock read
        // stands for the setup waiting with its time-out, so it passes true, and only then can a
        // while_waiting step type its keys.
        v->on_output = [this](fake::bios_machine&) { type(false); };
        m->on_clock_read = [this](fake::bios_machine&) { type(true); };
    }

    // Types as many steps as the screen allows, in script order. A step that cannot go yet ends
    // the call and so holds back those behind it, even if their text is already on the screen; the
    // next output or clock read tries again from the same step.
    void type(bool waiting) {
        while (user_step < user.size()) {
            const typing& t = user[user_step];
            if (t.while_waiting && !waiting) return;
            // The search begins at screen_seen, so the offset stays meaningful only while the
            // screen text grows at its end. An empty `after` would match at once and leave
            // screen_seen where it is.
            size_t at = screen_text(*m).find(t.after, screen_seen);
            if (at == std::string::npos) return;
            screen_seen = at + t.after.size();
            for (char c : t.keys) m->keys.push_back(u8(c));
            ++user_step;
        }
    }

    // Sets the field that setup_video both reads and answers in. After the call it holds the
    // choice made: a menu answer of 6 leaves 0x0006, and a request that was refused and then
    // skipped leaves VIDEO_REQUEST_CURRENT.
    void request(u16 mode) { setup_boot_info.hdr.video_mode_request = mode; }
    const screen_description& screen() const { return setup_boot_info.screen; }

    // A VESA BIOS offering `modes` (in list order).
    void vesa(std::vector<fake::vbe_mode> modes) {
        // The list of numbers and the information on each mode are kept apart, so a test can
        // afterwards shorten the list or add a number that has no information. Any such change
        // must follow this call, which clears the list. The numbers are copied before the modes
        // are moved away.
        v->vbe = true;
        v->vbe_list.clear();
        for (const auto& mode : modes) v->vbe_list.push_back(mode.number);
        v->vbe_modes = std::move(modes);
    }

    // Copies the entries out of the setup's heap, so that a test can compare them as one value. It
    // relies on modes and mode_count belonging together, which is why a test that calls a probe
    // directly stores the returned count itself before using this.
    std::vector<video_mode_entry> listed(int card) const {
        const video_card& c = video_cards[card];
        return std::vector<video_mode_entry>(c.modes, c.modes + c.mode_count);
    }

    // Counts the recorded calls whose AX equals the mode number. The BIOS function that sets a
    // mode has AH = 0, so setting mode 3 is recorded as 0x0003, while reading the mode back is
    // 0x0f00 and is not counted.
    int mode_sets(u8 bios_mode) const {
        int n = 0;
        for (u16 ax : v->calls) n += ax == bios_mode;
        return n;
    }
};

// ---- Requests --------------------------------------------------------------------------------

TEST_F(VideoTest, RequestsSetTheAdaptersTextModes) {
    struct {
        const char* what;
        adapter_kind adapter;
        // A request can name a mode in several ways. 0x0f03 is a mode id, 0x0001 a position in the
        // listing, and 0x1950 a size with the rows in the high byte: 0x19 is 25 rows and 0x50 is
        // 80 columns.
        u16 request;
        u8 columns, lines;
        // The line counts follow from scan lines divided by font height. 0x1112 loads the 8-point
        // font: 400 / 8 = 50, 350 / 8 = 43 on the EGA, and 480 / 8 = 60. 0x1111 loads the 14-point
        // font: 400 / 14 = 28, rounded down.
        u16 font_call;  // AX of the font load expected, 0 for none
    } cases[] = {
        {.what = "standard on a VGA", .adapter = adapter_kind::vga, .request = VIDEO_REQUEST_STANDARD,
         .columns = 80, .lines = 25, .font_call = 0},
        {.what = "extended on a VGA", .adapter = adapter_kind::vga, .request = VIDEO_REQUEST_EXTENDED,
         .columns = 80, .lines = 50, .font_call = 0x1112},
        {.what = "extended on an EGA", .adapter = adapter_kind::ega, .request = VIDEO_REQUEST_EXTENDED,
         .columns = 80, .lines = 43, .font_call = 0x1112},
        {.what = "standard on a CGA", .adapter = adapter_kind::cga, .request = VIDEO_REQUEST_STANDARD,
         .columns = 80, .lines = 25, .font_call = 0},
        {.what = "80x28 by id", .adapter = adapter_kind::vga, .request = 0x0f03, .columns = 80, .lines = 28,
         .font_call = 0x1111},
        {.what = "80x25 by its size", .adapter = adapter_kind::vga, .request = 0x1950, .columns = 80,
         .lines = 25, .font_call = 0},
        {.what = "listing position 1", .adapter = adapter_kind::vga, .request = 0x0001, .columns = 80,
         .lines = 50, .font_call = 0x1112},
        {.what = "80x60 by id", .adapter = adapter_kind::vga, .request = 0x0f07, .columns = 80, .lines = 60,
         .font_call = 0x1112},
    };
    for (const auto& c : cases) {
        SetUp();
        v->adapter = c.adapter;
        if (c.adapter == adapter_kind::ega) v->scan_lines = 350;
        request(c.request);
        setup_video();
        EXPECT_EQ(screen().text_columns, c.columns) << c.what;
        EXPECT_EQ(screen().text_lines, c.lines) << c.what;
        EXPECT_EQ(setup_boot_info.hdr.video_mode_request, c.request) << c.what;
        EXPECT_EQ(mode_sets(0x03), 1) << c.what;
        // vbe_calls counts calls by their AX, font loads included. Both sides are truth values, so
        // a row that names a font wants exactly one such load; a row with 0 only asks that the
        // count for AX 0 is not one, and does not check that no font was loaded.
        EXPECT_EQ(c.font_call != 0, v->vbe_calls(c.font_call) == 1) << c.what;
        EXPECT_EQ(screen().video_kind, c.adapter == adapter_kind::vga ? VIDEO_KIND_VGA : VIDEO_KIND_NONE) << c.what;
        EXPECT_EQ(screen_text(*m), "") << c.what;
    }
}

TEST_F(VideoTest, CurrentModeIsKeptWithoutAnySet) {
    request(VIDEO_REQUEST_CURRENT);
    // The machine and the video BIOS each have a cursor row. Giving them different values shows
    // that the recorded position is the one of the video BIOS, 7, and not the machine's 0.
    m->cursor_row = 0;
    v->cursor_row = 7;
    v->cursor_column = 12;
    setup_video();
    EXPECT_EQ(mode_sets(0x03), 0);
    EXPECT_EQ(screen().text_lines, 25);
    EXPECT_EQ(screen().cursor_row, 7);
    EXPECT_EQ(screen().cursor_column, 12);
    EXPECT_EQ(screen().video_mode, 3);
    EXPECT_EQ(setup_boot_info.hdr.video_mode_request, VIDEO_REQUEST_CURRENT);
}

TEST_F(VideoTest, HiddenCursorIsRecorded) {
    struct {
        // The high byte is the first scan line of the cursor and the low byte the last. Bit 5 of
        // the high byte switches the cursor off, as in 0x2607, and a start after the end, as in
        // 0x0706, shows nothing either. 0x0d0e is an ordinary shape for a taller font.
        u16 shape;
        bool hidden;
    } cases[] = {{0x0607, false}, {0x2607, true}, {0x0706, true}, {0x0d0e, false}};
    for (const auto& c : cases) {
        SetUp();
        v->cursor_shape = c.shape;
        request(VIDEO_REQUEST_CURRENT);
        setup_video();
        EXPECT_EQ((screen().screen_flags & SCREEN_CURSOR_HIDDEN) != 0, c.hidden) << std::hex << c.shape;
    }
}

// 80x43 on a VGA: 350 lines, then the 8-point font; with the recalculation bit the vertical
// display end follows the rows and the font: 43 * 8 - 1 = 343 (bit 8 set, bit 9 clear).
TEST_F(VideoTest, RecalculationReprogramsTheVerticalEnd) {
    // Register 0x11 starts with bit 7 set, which on a VGA locks registers 0 to 7, so 0x07 could
    // not be changed before it is cleared. Register 0x07 starts with both high bits of the
    // vertical end set (0x42), so the test sees one being cleared as well as one being kept.
    v->crt[0x11] = 0x8e;
    v->crt[0x07] = 0x42;
    request(0x8f02);
    setup_video();
    EXPECT_EQ(screen().text_lines, 43);
    EXPECT_EQ(v->vbe_calls(0x1201), 2);  // 350 lines, then cursor emulation off with the font
    // 343 is 0x157: the low byte 0x57 goes here and bit 8 goes to register 0x07. There 0x42 & 0xbd
    // leaves 0, and setting bit 1 gives 0x02.
    EXPECT_EQ(v->crt[0x12], 343 & 0xff);
    EXPECT_EQ(v->crt[0x11], 0x0e);                // write protection off
    EXPECT_EQ(v->crt[0x07], (0x42 & 0xbd) | 0x02);  // bit 8 of the end in bit 1, bit 9 (bit 6) clear
    EXPECT_EQ(setup_boot_info.hdr.video_mode_request, 0x8f02);
}

// 80x30 on a VGA: the 480-line timing, then the vertical end 480.
TEST_F(VideoTest, FourHundredEightyLineModesProgramTheTiming) {
    request(0x0f05);
    setup_video();
    // A word written to 0x3d4 carries the register index in its low byte and the value in its high
    // byte, so 0x0c11 puts 0x0c into register 0x11; with bit 7 clear, that unlocks registers 0 to
    // 7 for the writes after it. The last two writes give a vertical end of 0x1df, which is 480 -
    // 1: 0xdf in 0x12 and bit 8 from bit 1 of 0x3e. The whole vector is compared, so order, width
    // and any extra write matter.
    const std::vector<fake::video_bios::port_write> crt = {
        {0x3d4, 0x0c11, 2}, {0x3d4, 0x0b06, 2}, {0x3d4, 0x3e07, 2}, {0x3d4, 0xea10, 2}, {0x3d4, 0xdf12, 2},
        {0x3d4, 0xe715, 2}, {0x3d4, 0x0416, 2}, {0x3c2, (0x67 & 0x0d) | 0xe2, 1},
        {0x3d4, 0x3e07, 2}, {0x3d4, 0xdf12, 2},
    };
    EXPECT_EQ(v->port_writes, crt);
    EXPECT_EQ(screen().text_lines, 30);
}

// A request nobody accepts, or one whose set fails, is reported and ends in the menu's prompt,
// where a blank keeps the current mode.
TEST_F(VideoTest, RefusedRequestsEndInThePrompt) {
    struct {
        const char* what;
        adapter_kind adapter;
        u16 request;
        bool vbe;
        const char* message;
    } cases[] = {
        {.what = "80x50 on a CGA", .adapter = adapter_kind::cga, .request = VIDEO_REQUEST_EXTENDED,
         .vbe = false, .message = "Undefined video mode number: fffe\n"},
        {.what = "no such number", .adapter = adapter_kind::vga, .request = 0x0999, .vbe = false,
         .message = "Undefined video mode number: 999\n"},
        {.what = "a VESA id without VBE", .adapter = adapter_kind::vga, .request = 0x317, .vbe = false,
         .message = "Undefined video mode number: 317\n"},
        {.what = "a failing VBE set", .adapter = adapter_kind::vga, .request = 0x317, .vbe = true,
         .message = "Undefined video mode number: 317\n"},
        {.what = "no display adapter", .adapter = adapter_kind::none, .request = 0x317, .vbe = false,
         .message = "Undefined video mode number: 317\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        v->adapter = c.adapter;
        if (c.vbe) {
            // The setup's id for a VBE mode is its number plus 0x200, so the request 0x317 means
            // VBE mode 0x117. The mode is offered and listed, but its set is made to fail, which
            // must lead to the same message as an unknown number.
            vesa({{0x117, fake::vbe_linear_mode(1024, 768, 16)}});
            v->vbe_failing_sets = {0x117};
        }
        // The blank has to wait for the timed wait. Typed as soon as the prompt appears, it would
        // be thrown away with the earlier keys, and the prompt would end by its time-out instead,
        // with the same result.
        user = {{.after = PROMPT, .keys = " ", .while_waiting = true}};
        request(c.request);
        setup_video();
        EXPECT_EQ(screen_text(*m), c.message + PROMPT) << c.what;
        EXPECT_EQ(setup_boot_info.hdr.video_mode_request, VIDEO_REQUEST_CURRENT) << c.what;
        EXPECT_EQ(graphics_mode_set, 0) << c.what;
    }
}

// A size alias (rows * 256 + columns) is compared whole: a text mode's fits in a request, a
// graphics mode's never does, so a request equal to its lower 16 bits is some other number.
TEST_F(VideoTest, SizeAliasesMatchOnlyWhole) {
    struct {
        const char* what;
        // The text sizes fit in 16 bits: 0x1984 is 25 * 256 + 132 and 0x3250 is 50 * 256 + 80. For
        // 1024x768 the sum is 768 * 256 + 1024 = 0x30400, and its lower half, 0x0400, must not
        // select the mode.
        u16 request;
        const char* message;  // nullptr: the mode is set without a word
        u16 vbe_set;          // the VBE mode set, 0 for none
        u8 columns, lines;
    } cases[] = {
        {.what = "1024x768 (alias 0x30400)", .request = 0x0400, .message = "Undefined video mode number: 400\n",
         .vbe_set = 0, .columns = 80, .lines = 25},
        {.what = "1280x1024 (alias 0x40500)", .request = 0x0500, .message = "Undefined video mode number: 500\n",
         .vbe_set = 0, .columns = 80, .lines = 25},
        {.what = "1024x768 with the recalculation bit", .request = 0x8400,
         .message = "Undefined video mode number: 8400\n", .vbe_set = 0, .columns = 80, .lines = 25},
        {.what = "a VESA text mode by its size", .request = 0x1984, .message = nullptr, .vbe_set = 0x109,
         .columns = 132, .lines = 25},
        {.what = "a VGA text mode by its size", .request = 0x3250, .message = nullptr, .vbe_set = 0,
         .columns = 80, .lines = 50},
    };
    for (const auto& c : cases) {
        SetUp();
        vesa({{0x105, fake::vbe_linear_mode(1024, 768, 8)},
              {0x107, fake::vbe_linear_mode(1280, 1024, 8)},
              {0x109, fake::vbe_text_mode(132, 25)}});
        v->modes[0x09] = {};
        user = {{.after = PROMPT, .keys = " ", .while_waiting = true}};
        request(c.request);
        setup_video();
        EXPECT_EQ(screen_text(*m), c.message ? c.message + PROMPT : "") << c.what;
        EXPECT_EQ(v->vbe_mode_set, c.vbe_set) << c.what;
        EXPECT_EQ(graphics_mode_set, 0) << c.what;
        EXPECT_EQ(screen().text_columns, c.columns) << c.what;
        EXPECT_EQ(screen().text_lines, c.lines) << c.what;
        // A request that was accepted is left as it came, not replaced by the id of the mode it
        // selected: 0x1984 stays 0x1984 although the mode's id is 0x309.
        EXPECT_EQ(setup_boot_info.hdr.video_mode_request, c.message ? VIDEO_REQUEST_CURRENT : c.request) << c.what;
    }
}

// ---- The menu ------------------------------------------------------------------------------------

TEST_F(VideoTest, MenuListsTheModesAndAKeyPicksOne) {
    // The x is not a valid answer to the prompt: it brings the bell seen in the expected text, and
    // the wait goes on until Enter opens the menu. The 6 then picks by position, so the request
    // ends as 0x0006 and not as the id 0x0f07 printed beside it.
    user = {{.after = PROMPT, .keys = "x\r", .while_waiting = true}, {.after = INPUT, .keys = "6\r"}};
    request(VIDEO_REQUEST_ASK);
    setup_video();
    EXPECT_EQ(screen_text(*m), PROMPT + "\a" +
                                   "Mode: Resolution:  Type: \n"
                                   "0 F00   80x25      VGA   \n"
                                   "1 F01   80x50      VGA   \n"
                                   "2 F02   80x43      VGA   \n"
                                   "3 F03   80x28      VGA   \n"
                                   "4 F05   80x30      VGA   \n"
                                   "5 F06   80x34      VGA   \n"
                                   "6 F07   80x60      VGA   \n" +
                                   INPUT + "6\n");
    EXPECT_EQ(screen().text_lines, 60);
    EXPECT_EQ(setup_boot_info.hdr.video_mode_request, 0x0006);
}

// An entry without an id of its own is shown by its whole size alias, the number that selects
// it: five digits for a graphics mode, which no input of four can give.
TEST_F(VideoTest, MenuShowsEntriesWithoutIdByTheirWholeSize) {
    // Static, so that the lambda below can use the array without capturing it and the card's
    // pointer does not dangle when the test returns. The first entry's alias is 25 * 256 + 132 =
    // 0x1984, and its depth of 0 marks a text mode, which is listed without a third number.
    static constexpr video_mode_entry unnumbered[] = {{0, 132, 25, 0}, {0, 1024, 768, 8}};
    video_cards[VIDEO_CARD_VESA].probe = [] {
        video_cards[VIDEO_CARD_VESA].modes = unnumbered;
        return 2;
    };
    user = {{.after = PROMPT, .keys = "\r", .while_waiting = true}, {.after = INPUT, .keys = "\r"}};
    request(VIDEO_REQUEST_ASK);
    setup_video();
    std::string text = screen_text(*m);
    EXPECT_NE(text.find("7 1984  132x25      VESA  \n8 30400 1024x768x8   VESA  \n"), std::string::npos) << text;
    EXPECT_EQ(setup_boot_info.hdr.video_mode_request, VIDEO_REQUEST_CURRENT);
}

TEST_F(VideoTest, MenuInputs) {
    struct {
        const char* what;
        // The ids are read as hexadecimal digits: "f-0.2" leaves f02, and "15" with a backspace
        // leaves 1, the position of 80x50. In "0f033" the fifth character is dropped, leaving
        // 0f03, which is 80x28.
        std::vector<typing> user;
        u16 request_after;
        u8 lines;
    } cases[] = {
        {.what = "time-out at the prompt", .user = {}, .request_after = VIDEO_REQUEST_CURRENT, .lines = 25},
        {.what = "blank at the prompt", .user = {{.after = PROMPT, .keys = " ", .while_waiting = true}},
         .request_after = VIDEO_REQUEST_CURRENT, .lines = 25},
        {.what = "Enter without input",
         .user = {{.after = PROMPT, .keys = "\r", .while_waiting = true}, {.after = INPUT, .keys = "\r"}},
         .request_after = VIDEO_REQUEST_CURRENT, .lines = 25},
        {.what = "a mode id in hexadecimal, with punctuation ignored",
         .user = {{.after = PROMPT, .keys = "\r", .while_waiting = true}, {.after = INPUT, .keys = "f-0.2\r"}},
         .request_after = 0x0f02, .lines = 43},
        {.what = "backspace takes the last character back",
         .user = {{.after = PROMPT, .keys = "\r", .while_waiting = true}, {.after = INPUT, .keys = "15\b\r"}},
         .request_after = 0x0001, .lines = 50},
        {.what = "a fifth character is not taken",
         .user = {{.after = PROMPT, .keys = "\r", .while_waiting = true}, {.after = INPUT, .keys = "0f033\r"}},
         .request_after = 0x0f03, .lines = 28},
    };
    for (const auto& c : cases) {
        SetUp();
        // The script has to be assigned after SetUp, which empties it and goes back to the first
        // step.
        user = c.user;
        request(VIDEO_REQUEST_ASK);
        setup_video();
        EXPECT_EQ(setup_boot_info.hdr.video_mode_request, c.request_after) << c.what;
        EXPECT_EQ(screen().text_lines, c.lines) << c.what;
        // No key may be left over, not even the refused fifth character, or it would reach
        // whatever reads the keyboard after the setup.
        EXPECT_TRUE(m->keys.empty()) << c.what;
    }
}

TEST_F(VideoTest, MenuTimeOutLastsThirtyClockSeconds) {
    // With more than one clock read to a tick, a wait that counted its reads instead of the
    // seconds that passed would not end at 30.
    m->clock_calls_per_tick = 3;
    request(VIDEO_REQUEST_ASK);
    setup_video();
    EXPECT_EQ(m->clock_seconds, 30);
    EXPECT_EQ(setup_boot_info.hdr.video_mode_request, VIDEO_REQUEST_CURRENT);
}

// A VESA mode reporting no resolution is not listed and takes no key: the key printed beside a
// later mode picks that mode.
TEST_F(VideoTest, KeysPickTheModeListedBesideThem) {
    // A width of 0 is enough to leave the mode out, even though its height is 480. The seven VGA
    // modes take keys 0 to 6, so 0x311 gets 7 and 0x314 gets 8; if the skipped mode used up a
    // position, 8 would pick the wrong one.
    fake::vbe_mode zero = {0x112, fake::vbe_linear_mode(0, 480, 32)};
    vesa({{0x111, fake::vbe_linear_mode(640, 480, 16)}, zero, {0x114, fake::vbe_linear_mode(800, 600, 16)}});
    user = {{.after = PROMPT, .keys = "\r", .while_waiting = true}, {.after = INPUT, .keys = "8\r"}};
    request(VIDEO_REQUEST_ASK);
    setup_video();
    std::string text = screen_text(*m);
    EXPECT_NE(text.find("7 311  640x480x16  VESA  \n8 314  800x600x16  VESA  \n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" 312 "), std::string::npos) << text;
    EXPECT_EQ(v->vbe_mode_set, 0x114 | VBE_SET_MODE_LINEAR);
    EXPECT_EQ(screen().frame_width, 800);
}

TEST_F(VideoTest, TwentyEntriesOrMoreListInThreeColumnsWithKeysUpToZ) {
    std::vector<fake::vbe_mode> modes;
    // Each mode gets its own width, so a row in the listing identifies its mode. The keys run from
    // 0 to 9 and then a to z, which makes z position 10 + 25 = 35. Less the seven VGA modes that
    // is index 28: mode 0x120 + 28 = 0x13c, id 0x33c, 128 pixels wide.
    for (u16 i = 0; i < 40; ++i) modes.push_back({u16(0x120 + i), fake::vbe_linear_mode(u16(100 + i), 100, 32)});
    vesa(modes);
    user = {{.after = PROMPT, .keys = "\r", .while_waiting = true}, {.after = INPUT, .keys = "z\r"}};
    request(VIDEO_REQUEST_ASK);
    setup_video();
    std::string text = screen_text(*m);
    EXPECT_NE(text.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \n"
                        "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \n"),
              std::string::npos)
        << text;
    // Position 35 is the 29th VESA mode; the 30th and later have a blank for their key.
    EXPECT_NE(text.find("z 33C  128x100x32  VESA  "), std::string::npos) << text;
    EXPECT_NE(text.find("  33D  129x100x32  VESA  "), std::string::npos) << text;
    EXPECT_EQ(v->vbe_mode_set, 0x13c | VBE_SET_MODE_LINEAR);
    EXPECT_EQ(setup_boot_info.hdr.video_mode_request, 0x0023);
}

TEST_F(VideoTest, ScanListsTheBiosTextModesOnce) {
    // Of these five modes the scan may keep only 0x14 and 0x54. The others each fail a different
    // check: graphics by the attributes, graphics by the graphics controller, and a cursor
    // register value of 0x20. The id of a kept mode is its BIOS number plus 0x100.
    v->modes[0x14] = {.columns = 132, .rows = 25};
    v->modes[0x15] = {.columns = 40, .rows = 25, .graphics = true};
    v->modes[0x16] = {.columns = 80, .rows = 30, .graphics_controller_graphics = true};
    v->modes[0x17] = {.columns = 80, .rows = 43, .cursor_low = 0x20};
    v->modes[0x54] = {.columns = 132, .rows = 43};
    user = {{.after = PROMPT, .keys = "\r", .while_waiting = true},
            {.after = INPUT, .keys = "ScAn\r"},
            {.after = INPUT, .keys = "scan\r"},
            {.after = INPUT, .keys = "8\r"}};
    request(VIDEO_REQUEST_ASK);
    setup_video();
    EXPECT_EQ(listed(VIDEO_CARD_BIOS), (std::vector<video_mode_entry>{{0x114, 132, 25, 0}, {0x154, 132, 43, 0}}));
    std::string text = screen_text(*m);
    EXPECT_NE(text.find("7 114  132x25      BIOS  \n8 154  132x43      BIOS  \n"), std::string::npos) << text;
    // The scan ran once (a second "scan" lists again without probing), and the picked mode is set.
    EXPECT_EQ(mode_sets(0x14), 1);
    EXPECT_EQ(screen().text_columns, 132);
    EXPECT_EQ(screen().text_lines, 43);
    EXPECT_EQ(v->mode, 0x54);
}

// ---- The BIOS card -------------------------------------------------------------------------------

TEST_F(VideoTest, BiosScanPutsTheModeBackAndKeepsToTheHeap) {
    for (u8 b = 0x14; b < 0x20; ++b) v->modes[b] = {.columns = 100, .rows = 40};
    v->modes.erase(0x03);  // the scan's last set cannot take the mode found before: it is set again
    v->modes[0x03] = {};
    struct {
        const char* what;
        // An entry takes 8 bytes, and a partial one must not be written. 3 * 8 + 7 is one byte
        // short of a fourth entry, and 7 is one byte short of the first.
        u32 heap_free;
        size_t listed;
    } cases[] = {
        {.what = "room for all", .heap_free = 0x1000, .listed = 12},
        {.what = "room for three", .heap_free = 3 * 8 + 7, .listed = 3},
        {.what = "no room", .heap_free = 7, .listed = 0},
    };
    for (const auto& c : cases) {
        // The probe is called directly here, so the loop supplies what setup_video would have
        // prepared: the adapter found, the current mode in the screen description, and an empty
        // stretch of heap.
        v->mode = 3;
        video_cards[VIDEO_CARD_BIOS].mode_count = 0;
        setup_adapter = ADAPTER_VGA;
        setup_boot_info.screen.video_mode = 3;
        setup_heap_next = 0x8000;
        setup_heap_limit = 0x8000 + c.heap_free;
        int count = bios_card_probe();
        EXPECT_EQ(size_t(count), c.listed) << c.what;
        EXPECT_LE(setup_heap_next, setup_heap_limit) << c.what;
        EXPECT_EQ(v->mode, 3) << c.what;
        EXPECT_EQ(v->calls.back(), 0x0f00) << c.what;  // the mode put back and checked
    }
    setup_adapter = ADAPTER_CGA;
    EXPECT_EQ(bios_card_probe(), 0);
}

TEST_F(VideoTest, BiosModeNumbersThatDoNotTakeAreUndone) {
    v->modes[0x20] = {.columns = 90, .rows = 30};
    v->modes[0x22] = {.columns = 40, .rows = 25};
    // Asking for 0x21 gives 0x22, so the mode read back is neither the one requested nor the one
    // before. That is the case in which the old mode has to be set again; with 0x23 the old mode
    // is still there and a second set would be needless.
    v->sets_instead[0x21] = 0x22;  // the BIOS sets another mode
    setup_boot_info.screen.video_mode = 3;
    EXPECT_EQ(bios_set_mode_number(0x20), 0);
    EXPECT_EQ(v->mode, 0x20);
    v->apply_mode(3);
    // Clears the record so that the refused request can be checked as an exact list: one set of
    // 0x23 and one read of the mode, nothing more.
    v->calls.clear();
    EXPECT_EQ(bios_set_mode_number(0x23), -1);  // nothing happened: no second set
    EXPECT_EQ(v->calls, (std::vector<u16>{0x0023, 0x0f00}));
    EXPECT_EQ(bios_set_mode_number(0x21), -1);  // another mode took: back to mode 3
    EXPECT_EQ(v->mode, 3);
    EXPECT_EQ(screen_restore_wanted, 1);
}

// ---- The VESA card -------------------------------------------------------------------------------

TEST_F(VideoTest, VesaListTakesTextAndLinearModesOnly) {
    // Takes the information by value, so g and t stay as templates for the next row. In the
    // attributes bit 0 means supported, bit 2 BIOS text output, bit 3 colour, bit 4 graphics and
    // bit 7 a linear frame buffer. 0x99 has all a graphics mode needs; 0x1b lacks bit 7, 0x91
    // lacks bit 3 and 0x9a lacks bit 0.
    auto with = [](vbe_mode_info info, u16 attributes, u8 model, u8 planes) {
        info.attributes = attributes;
        info.memory_model = model;
        info.number_of_planes = planes;
        return info;
    };
    vbe_mode_info g = fake::vbe_linear_mode(640, 480, 16);
    vbe_mode_info t = fake::vbe_text_mode(132, 43);
    struct {
        const char* what;
        u16 number;
        vbe_mode_info info;
        bool listed;
    } cases[] = {
        {.what = "linear direct colour", .number = 0x111, .info = with(g, 0x9b, 6, 1), .listed = true},
        {.what = "linear packed pixel", .number = 0x101, .info = with(g, 0x99, 4, 1), .listed = true},
        {.what = "without a linear frame buffer", .number = 0x102, .info = with(g, 0x1b, 6, 1), .listed = false},
        {.what = "monochrome graphics", .number = 0x103, .info = with(g, 0x91, 6, 1), .listed = false},
        {.what = "not supported", .number = 0x104, .info = with(g, 0x9a, 6, 1), .listed = false},
        {.what = "planar memory", .number = 0x105, .info = with(g, 0x99, 3, 1), .listed = false},
        {.what = "YUV memory", .number = 0x106, .info = with(g, 0x99, 7, 1), .listed = false},
        {.what = "four planes", .number = 0x107, .info = with(g, 0x99, 4, 4), .listed = false},
        {.what = "text with BIOS output", .number = 0x108, .info = with(t, 0x05, 0, 0), .listed = true},
        {.what = "colour text with BIOS output", .number = 0x109, .info = with(t, 0x0f, 0, 0), .listed = true},
        {.what = "text without BIOS output", .number = 0x10a, .info = with(t, 0x01, 0, 0), .listed = false},
        {.what = "text not supported", .number = 0x10b, .info = with(t, 0x04, 0, 0), .listed = false},
        {.what = "a number beyond 0x1ff", .number = 0x4118, .info = with(g, 0x9b, 6, 1), .listed = false},
    };
    std::vector<fake::vbe_mode> modes;
    std::vector<video_mode_entry> expected;
    for (const auto& c : cases) {
        modes.push_back({c.number, c.info});
        if (c.listed)
            expected.push_back({u16(c.number + 0x200), c.info.x_resolution, c.info.y_resolution,
                                u16(c.info.attributes & VBE_MODE_GRAPHICS ? c.info.bits_per_pixel : 0)});
    }
    // The highest number accepted. It becomes id 0x3ff, the counterpart to the row with 0x4118,
    // which lies beyond the range.
    modes.push_back({0x1ff, g});
    v->vbe_list.clear();
    vesa(modes);
    v->vbe_list.push_back(0x130);  // listed, but the BIOS has no information on it
    video_probe_cards(0);
    expected.push_back({0x3ff, 640, 480, 16});
    EXPECT_EQ(listed(VIDEO_CARD_VESA), expected);
    // Rejected modes must take no heap: the five entries kept use 5 * 8 = 40 bytes, and the heap's
    // next free offset lies right behind them.
    EXPECT_EQ(setup_heap_next - (setup_offset(video_cards[VIDEO_CARD_VESA].modes)), expected.size() * 8);
}

TEST_F(VideoTest, VesaListEndsWithTheBlockOrTheSegment) {
    // Mode numbers the walk must never reach: beyond the end of the BIOS's segment, and in the
    // setup's segment right after the block.
    vbe_mode_info g = fake::vbe_linear_mode(640, 480, 8);
    struct {
        const char* what;
        bool in_block;
        u32 list_address;
        // How many numbers fit before the walk has to stop. From 0xcfff0 to the segment's end at
        // 0xd0000 are 16 bytes, or 8 numbers. In the 256-byte block the list starts at 0x22, which
        // leaves 222 bytes, or 111 numbers.
        size_t read;
    } cases[] = {
        {.what = "unterminated at the end of the BIOS segment", .in_block = false, .list_address = 0xcfff0,
         .read = 8},
        {.what = "unterminated, filling the block", .in_block = true, .list_address = 0, .read = (256 - 0x22) / 2},
    };
    for (const auto& c : cases) {
        SetUp();
        std::vector<fake::vbe_mode> modes;
        // Mode 0x180 is among these, so the BIOS has information on it and it would be listed if
        // the walk reached it. As the 129th mode it lies beyond both list lengths, 8 and 111, so
        // an id of 0x380 can come only from the numbers planted past the end.
        for (u16 i = 0; i < 0x100; ++i) modes.push_back({u16(0x100 + (i & 0xff)), g});
        vesa(modes);
        v->vbe_list.resize(c.read);
        v->vbe_list_terminated = false;
        v->vbe_list_in_block = c.in_block;
        v->vbe_list_address = c.list_address;
        for (u32 i = 0; i < 64; i += 2) {  // valid numbers past the end
            m->memory[0xd0000 + i] = 0x80;
            m->memory[0xd0000 + i + 1] = 0x01;
        }
        video_probe_cards(0);
        if (c.in_block) {
            u16 after = u16(setup_offset(&vbe_info_buffer) + 256);
            for (u32 i = 0; i < 64; i += 2) store_unaligned<u16>(m->segment_bytes(u16(after + i)), 0x180);
            // A direct call of the probe only returns the count, so it is stored here as listed()
            // needs it. This second walk is the one that has the planted numbers behind the block.
            video_cards[VIDEO_CARD_VESA].mode_count = vesa_card_probe();
        }
        EXPECT_EQ(size_t(video_cards[VIDEO_CARD_VESA].mode_count), c.read) << c.what;
        for (const auto& e : listed(VIDEO_CARD_VESA)) EXPECT_NE(e.id, 0x380) << c.what;
    }
}

TEST_F(VideoTest, VesaListStopsWhenTheHeapIsFull) {
    std::vector<fake::vbe_mode> modes;
    for (u16 i = 0; i < 100; ++i) modes.push_back({u16(0x100 + i), fake::vbe_linear_mode(640, 480, 8)});
    vesa(modes);
    setup_heap_next = 0x8001;  // odd: the list starts on the next even offset
    // From the rounded start 0x8002 there are 5 * 8 + 7 = 47 bytes, room for five entries but not
    // for a sixth. Computing the room from the odd start would give 48 bytes and a sixth entry
    // past the limit.
    setup_heap_limit = 0x8002 + 5 * 8 + 7;
    EXPECT_EQ(vesa_card_probe(), 5);
    EXPECT_EQ(setup_offset(video_cards[VIDEO_CARD_VESA].modes), 0x8002);
    EXPECT_EQ(setup_heap_next, 0x8002 + 5 * 8);
}

TEST_F(VideoTest, VesaListNeedsAVesaBiosOfVersionOnePointTwo) {
    struct {
        const char* what;
        // The major version is in the high byte and the minor in the low byte, so 0x0102 is 1.2,
        // the lowest accepted. The row with VBE2 has a high enough version and is refused for its
        // signature alone.
        u16 version;
        const char* signature;
        bool answers;
        int listed;
    } cases[] = {
        {.what = "VBE 1.2", .version = 0x0102, .signature = "VESA", .answers = true, .listed = 1},
        {.what = "VBE 1.1", .version = 0x0101, .signature = "VESA", .answers = true, .listed = 0},
        {.what = "another signature", .version = 0x0300, .signature = "VBE2", .answers = true, .listed = 0},
        {.what = "no VBE", .version = 0x0300, .signature = "VESA", .answers = false, .listed = 0},
    };
    for (const auto& c : cases) {
        SetUp();
        vesa({{0x111, fake::vbe_linear_mode(640, 480, 16)}});
        v->vbe = c.answers;
        v->vbe_version = c.version;
        std::memcpy(v->vbe_signature.data(), c.signature, 4);
        video_probe_cards(0);
        EXPECT_EQ(video_cards[VIDEO_CARD_VESA].mode_count, c.listed) << c.what;
    }
}

TEST_F(VideoTest, VesaGraphicsModeFillsTheFrameBufferDescription) {
    struct {
        const char* what;
        u8 bits;
        u32 capabilities;
        bool dac_switches;
        // Four pairs of size and position, for red, green, blue and the reserved bits. For 16 bits
        // that is 5 bits at 11, 6 at 5 and 5 at 0. The comparison below takes them as raw bytes,
        // so it depends on the eight fields of the screen description lying together in this
        // order, starting at red_mask_size.
        u8 colour[8];
    } cases[] = {
        {.what = "8 bits, fixed DAC", .bits = 8, .capabilities = 0, .dac_switches = true, .colour = {6, 0, 6, 0, 6, 0, 6, 0}},
        {.what = "8 bits, 8-bit DAC", .bits = 8, .capabilities = VBE_CAP_DAC_SWITCHABLE, .dac_switches = true,
         .colour = {8, 0, 8, 0, 8, 0, 8, 0}},
        {.what = "8 bits, DAC refuses", .bits = 8, .capabilities = VBE_CAP_DAC_SWITCHABLE, .dac_switches = false,
         .colour = {6, 0, 6, 0, 6, 0, 6, 0}},
        {.what = "16 bits", .bits = 16, .capabilities = VBE_CAP_DAC_SWITCHABLE, .dac_switches = true,
         .colour = {5, 11, 6, 5, 5, 0, 0, 0}},
        {.what = "32 bits", .bits = 32, .capabilities = 0, .dac_switches = true, .colour = {8, 16, 8, 8, 8, 0, 8, 24}},
    };
    for (const auto& c : cases) {
        SetUp();
        vbe_mode_info info = fake::vbe_linear_mode(1024, 768, c.bits);
        // Wider than 1024 pixels need at 8 or 16 bits, so a line length computed from width and
        // depth instead of taken from the mode would show.
        info.bytes_per_scan_line = 4096;
        info.number_of_image_pages = 2;
        info.phys_base_ptr = 0xe0000000;
        vesa({{0x117, info}});
        v->vbe_capabilities = c.capabilities;
        v->vbe_dac_switches = c.dac_switches;
        v->vbe_total_memory = 0x100;
        request(0x317);
        setup_video();
        const screen_description& s = screen();
        EXPECT_EQ(v->vbe_mode_set, 0x4117) << c.what;
        EXPECT_EQ(s.video_kind, VIDEO_KIND_VESA_LFB) << c.what;
        EXPECT_EQ(s.frame_width, 1024) << c.what;
        EXPECT_EQ(s.frame_height, 768) << c.what;
        EXPECT_EQ(s.frame_depth, c.bits) << c.what;
        EXPECT_EQ(s.line_length, 4096) << c.what;
        EXPECT_EQ(s.frame_base_low, 0xe0000000) << c.what;
        EXPECT_EQ(s.frame_size, 0x100) << c.what;  // the controller's memory, in 64 KiB units
        EXPECT_EQ(s.image_pages, 2) << c.what;
        EXPECT_EQ(s.mode_attributes, info.attributes) << c.what;
        EXPECT_EQ(std::memcmp(&s.red_mask_size, c.colour, 8), 0) << c.what;
        EXPECT_EQ(s.vbe_pm_segment, 0xc000) << c.what;
        EXPECT_EQ(s.vbe_pm_offset, 0x4321) << c.what;
        // The wider DAC is asked for once, and just where it matters: at 8 bits or less and with
        // the capability reported. A refusal still counts as a call, and the colour sizes then
        // stay at 6.
        EXPECT_EQ(v->vbe_calls(VBE_DAC_WIDTH), c.bits <= 8 && c.capabilities ? 1 : 0) << c.what;
        // The text fields stay those of the screen before the change; nothing is restored.
        EXPECT_EQ(s.text_columns, 80) << c.what;
        EXPECT_EQ(s.text_lines, 25) << c.what;
        EXPECT_EQ(graphics_mode_set, 1) << c.what;
        EXPECT_EQ(setup_boot_info.hdr.video_mode_request, 0x317) << c.what;
    }
}

TEST_F(VideoTest, VesaWithoutProtectedInterfaceLeavesItZero) {
    vesa({{0x101, fake::vbe_linear_mode(640, 480, 8)}});
    // The protected-mode interface is optional: the mode must still be set as a linear frame
    // buffer, with zeros telling that there is no entry point.
    v->vbe_protected_interface = false;
    request(0x301);
    setup_video();
    EXPECT_EQ(screen().video_kind, VIDEO_KIND_VESA_LFB);
    EXPECT_EQ(screen().vbe_pm_segment, 0);
    EXPECT_EQ(screen().vbe_pm_offset, 0);
}

TEST_F(VideoTest, VesaTextModeIsATextScreen) {
    vesa({{0x109, fake::vbe_text_mode(132, 25)}});
    v->modes[0x09] = {};
    request(0x309);
    setup_video();
    EXPECT_EQ(v->vbe_mode_set, 0x109);  // no linear frame buffer bit
    EXPECT_EQ(graphics_mode_set, 0);
    EXPECT_EQ(screen().text_columns, 132);
    EXPECT_EQ(screen().text_lines, 25);
    EXPECT_EQ(screen().video_kind, VIDEO_KIND_VGA);
}

// ---- EDID ----------------------------------------------------------------------------------------

TEST_F(VideoTest, EdidFromDdcOrFiller) {
    std::array<u8, 128> block;
    // Multiples of 7 modulo 256 give 128 different bytes, so a shifted or shortened copy is
    // noticed, and so is the 0x13 filler. The block does not begin with the EDID header, so the
    // test also expects the display's bytes to be passed on without a check of their content.
    for (size_t i = 0; i < block.size(); ++i) block[i] = u8(i * 7);
    struct {
        const char* what;
        bool vbe;
        u16 version;
        bool ddc;
        bool from_display;
    } cases[] = {
        {.what = "VBE 3.0 with DDC", .vbe = true, .version = 0x0300, .ddc = true, .from_display = true},
        {.what = "VBE 2.0 with DDC", .vbe = true, .version = 0x0200, .ddc = true, .from_display = true},
        {.what = "VBE 3.0 without DDC", .vbe = true, .version = 0x0300, .ddc = false, .from_display = false},
        {.what = "VBE 1.2", .vbe = true, .version = 0x0102, .ddc = true, .from_display = false},
        {.what = "no VBE", .vbe = false, .version = 0x0300, .ddc = true, .from_display = false},
    };
    for (const auto& c : cases) {
        SetUp();
        vesa({{0x111, fake::vbe_linear_mode(640, 480, 16)}});
        v->vbe = c.vbe;
        v->vbe_version = c.version;
        v->ddc = c.ddc;
        v->edid = block;
        // No mode is changed here, so the EDID must be fetched even when the current mode is kept.
        request(VIDEO_REQUEST_CURRENT);
        setup_video();
        std::array<u8, 128> filler;
        filler.fill(0x13);
        EXPECT_EQ(std::memcmp(setup_boot_info.display_edid, c.from_display ? block.data() : filler.data(), 128), 0)
            << c.what;
    }
}

// ---- The screen text across the change -----------------------------------------------------------

TEST_F(VideoTest, ScreenTextIsCarriedIntoTheNewMode) {
    struct {
        const char* what;
        u16 request;
        int columns, rows;
        // The last row has one byte less than (80 * 25 + 256) * 2 = 4512, the room wanted before
        // the screen is copied at two bytes a cell. The text is then given up rather than saved in
        // part.
        u32 heap_free;
        bool restored;
    } cases[] = {
        {.what = "80x25 into 80x50", .request = VIDEO_REQUEST_EXTENDED, .columns = 80, .rows = 50,
         .heap_free = 0x4000, .restored = true},
        {.what = "80x25 into 40x25", .request = 0x300, .columns = 40, .rows = 25, .heap_free = 0x4000,
         .restored = true},
        {.what = "80x25 into 80x25", .request = VIDEO_REQUEST_STANDARD, .columns = 80, .rows = 25,
         .heap_free = 0x4000, .restored = true},
        {.what = "too little heap for a copy", .request = VIDEO_REQUEST_EXTENDED, .columns = 80, .rows = 50,
         .heap_free = (80 * 25 + 256) * 2 - 1, .restored = false},
    };
    // Attribute 0x1f with characters 32 to 95. The attribute differs from that of a blank, 0x0720,
    // so no original cell can pass for a cleared one, and the pattern shifts by one with each row,
    // so rows copied with the wrong width do not match.
    auto original = [](int x, int y) { return u16(0x1f00 | ((x + y) % 64 + 32)); };
    for (const auto& c : cases) {
        SetUp();
        vesa({{0x100, fake::vbe_text_mode(40, 25)}});
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 80; ++x) v->set_text_cell(x, y, original(x, y));
        v->cursor_row = 24;
        v->cursor_column = 70;
        // The heap begins at the end of the setup's data, so the limit is set relative to it, and
        // after SetUp, which would otherwise put the ordinary limit back.
        setup_heap_limit = setup_data_end_offset() + c.heap_free;
        request(c.request);
        setup_video();
        EXPECT_EQ(screen().text_columns, c.columns) << c.what;
        EXPECT_EQ(screen().text_lines, c.rows) << c.what;
        // Wrong cells are counted and checked once, since a screen of 80x50 would otherwise report
        // up to 4000 failures.
        int differing = 0;
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.columns; ++x) {
                // Rows from 25 on have no original and must be blank in the taller mode, as must
                // the whole screen when nothing was saved. In the 40-column mode each row keeps
                // its first 40 cells and loses the rest, without wrapping onto the next row.
                u16 want = c.restored && y < 25 && x < 80 ? original(x, y) : 0x0720;
                differing += v->text_cell(x, y) != want;
            }
        EXPECT_EQ(differing, 0) << c.what << ": first cell " << std::hex << v->text_cell(0, 0);
        // A column beyond the new width is pulled back to the last one: 70 becomes 39 in 40
        // columns and stays 70 in 80. Without a saved screen the cursor is at the top left, where
        // the mode set leaves it.
        EXPECT_EQ(screen().cursor_column, c.restored ? std::min(70, c.columns - 1) : 0) << c.what;
        EXPECT_EQ(screen().cursor_row, c.restored ? 24 : 0) << c.what;
    }
}

}  // namespace
