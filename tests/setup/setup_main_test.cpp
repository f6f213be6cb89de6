// The setup's main sequence, whole on the fake BIOS, and its start-up rules: the old
// command-line protocol, the heap limit, the early-console line and the two halts.
#include <cstring>
#include <string>

#include "tests/fakes/cpu_models.h"
#include "include/loader_ranges.h"
#include "tests/setup/setup_fixture.h"

namespace {

// Gives the fake BIOS a long-mode processor, a memory map and answers to the probes, enough for
// setup_main to run through to the 32-bit entry. A test that calls fake::reset_bios() loses all of
// this and has to set again what its path needs.
struct MainTest : SetupTest {
    void SetUp() override {
        SetupTest::SetUp();
        for (const fake::cpuid_leaf& l : fake::INTEL_CORE_I7_3770.leaves)
            m->cpuid[{l.leaf, l.subleaf}] = {l.result.eax, l.result.ebx, l.result.ecx, l.result.edx};
        m->a20_by_port92 = true;
        // Each record's next value leads to the record after it, and 0 ends the chain, so three
        // records must give a memory_table_count of 3.
        m->e820 = {{.record = {0, 0x9fc00, AddressRangeMemory}, .next = 1},
                   {.record = {0xf0000, 0x10000, AddressRangeReserved}, .next = 2},
                   {.record = {0x100000, 0x1ff00000, AddressRangeMemory}, .next = 0}};
        m->e801 = fake::e801_answer{0x3c00, 0x1ff0, 0, 0};
        m->memory_88 = 0xfc00;
        m->shift_state = 0x20;
        m->gsic = std::array<u32, 4>{0, 0, 0, 0};
        m->cursor_row = 5;
        m->cursor_column = 7;
        // The BIOS keeps the number of the last text row here, not the row count: 24 is read back
        // as 25 text_lines.
        m->memory[0x484] = 24;
        m->memory[0x485] = 16;
    }

    // setup_main is left only by an exception of the fake. A halt throws setup_halted instead, so
    // a refused boot fails here rather than passing as a finished run.
    void run_main() { EXPECT_THROW(setup_main(), fake::entered_32bit); }
};

TEST_F(MainTest, RunsTheWholeSequenceIntoTheProtectedModeEntry) {
    m->put_text(0x20000, "console=uart8250,io,0x3f8,115200 edd=skipmbr");
    // Goes into the header in the loaded segment because setup_main copies that header into
    // setup_boot_info. A value set with set_cmdline would be wiped by the memset below.
    m->loaded_header().cmdline_address = 0x20000;
    m->disks[0x80].parameters.assign(0x1e, 0);
    m->disks[0x80].parameters[0] = 0x1e;
    // Drops the header copy made by SetUp, so the comparison after the run proves that the
    // sequence makes its own copy.
    memset(&setup_boot_info, 0, sizeof setup_boot_info);
    run_main();

    const boot_info_page& page = setup_boot_info;
    EXPECT_EQ(memcmp(&page.hdr, m->segment_bytes(LOADER_HEADER_OFFSET), LOADER_HEADER_SIZE), 0);
    EXPECT_EQ(page.memory_table_count, 3);
    // The second E801 count is in 64 KiB blocks, the first in KiB: 15360 + 8176 * 64 = 538624 KiB.
    EXPECT_EQ(page.extended_memory_kib, 0x3c00u + 0x1ff0 * 64);
    EXPECT_EQ(page.screen.extended_memory_kib_short, 0xfc00);
    EXPECT_EQ(page.keyboard_shift_state, 0x20);
    EXPECT_EQ(page.disk_info_count, 1);
    EXPECT_EQ(page.screen.cursor_row, 5);
    EXPECT_EQ(page.screen.cursor_column, 7);
    EXPECT_EQ(page.screen.text_columns, 80);
    EXPECT_EQ(page.screen.text_lines, 25);
    EXPECT_EQ(page.screen.font_height, 16);
    EXPECT_EQ(m->gsic_calls, 1);
    EXPECT_EQ(m->target_mode_calls, std::vector<u32>{2});
    EXPECT_EQ(m->serial, "Probing EDD (edd=off to disable)... ok\r\n");
    EXPECT_EQ(screen_text(*m), "Probing EDD (edd=off to disable)... ok\n");
    EXPECT_EQ(m->entered_at, PROTECTED_ENTRY_ADDRESS);
    // The page is handed over as a linear address: the setup's segment base 0x10000 plus the
    // offset within the segment.
    EXPECT_EQ(m->entered_page, 0x10000u + setup_offset(&setup_boot_info));
    // Heap from QEMU's heap end: 0xfe00 + 0x200 is above the stack pointer less 0x400.
    EXPECT_EQ(setup_heap_limit, 0xfff0u - 0x400);
}

// The old protocol counts only when cmdline_address is zero and the magic matches exactly. Offsets
// up to 0x7fff are taken from the setup's own segment at 0x10000; 0x8000 is taken from 0x90000,
// giving 0x98000.
TEST_F(MainTest, OldCommandLineProtocol) {
    struct {
        u32 cmdline_address;
        u16 magic, offset;
        u32 expected;
    } cases[] = {
        {.cmdline_address = 0, .magic = 0xa33f, .offset = 0x4000, .expected = 0x10000 + 0x4000},
        {.cmdline_address = 0, .magic = 0xa33f, .offset = 0x7fff, .expected = 0x10000 + 0x7fff},
        {.cmdline_address = 0, .magic = 0xa33f, .offset = 0x8000, .expected = 0x90000 + 0x8000},
        {.cmdline_address = 0, .magic = 0xa33e, .offset = 0x4000, .expected = 0},
        {.cmdline_address = 0x20000, .magic = 0xa33f, .offset = 0x4000, .expected = 0x20000},
    };
    // No reset is needed between cases, since each pass writes all three inputs again.
    for (const auto& c : cases) {
        store_unaligned<u16>(m->segment_bytes(0x20), c.magic);
        store_unaligned<u16>(m->segment_bytes(0x22), c.offset);
        setup_boot_info.hdr.cmdline_address = c.cmdline_address;
        setup_take_old_cmdline();
        EXPECT_EQ(setup_boot_info.hdr.cmdline_address, c.expected) << std::hex << c.offset;
    }
}

// The limit is the lower of heap_end + 0x200 and stack_pointer - 0x400. With 0x5c00 and 0x5f00
// that is 0x5e00 against 0x5b00, so the stack decides. Without the heap flag the limit equals the
// heap start 0x7000, which leaves no room.
TEST_F(MainTest, HeapLimit) {
    struct {
        bool heap_valid;
        u16 heap_end;
        u32 stack_pointer;
        u32 limit;
        bool warned;
    } cases[] = {
        {.heap_valid = true, .heap_end = 0x5c00, .stack_pointer = 0xfff0, .limit = 0x5e00},
        {.heap_valid = true, .heap_end = 0x5c00, .stack_pointer = 0x5f00, .limit = 0x5b00},
        {.heap_valid = true, .heap_end = 0xfe00, .stack_pointer = 0xfffc, .limit = 0xfbfc},
        {.heap_valid = false, .heap_end = 0xfe00, .stack_pointer = 0xfff0, .limit = 0x7000, .warned = true},
    };
    for (const auto& c : cases) {
        // An empty screen for each case keeps an earlier warning out of the comparison.
        fake::reset_bios();
        m = &fake::bios();
        m->stack_pointer = c.stack_pointer;
        setup_boot_info.hdr.loader_flags = c.heap_valid ? LOADER_FLAG_HEAP_VALID : 0;
        setup_boot_info.hdr.setup_heap_end = c.heap_end;
        setup_init_heap();
        EXPECT_EQ(setup_heap_limit, c.limit) << std::hex << c.heap_end << " " << c.stack_pointer;
        EXPECT_EQ(setup_heap_next, 0x7000u);
        EXPECT_EQ(screen_text(*m), c.warned ? "WARNING: Ancient bootloader, some functionality may be limited!\n" : "");
    }
}

// The line appears when "debug" stands as a whole word, and also when there is no command line to
// look at. An address of 1 MiB or more counts as none, so "quiet" at 0x100000 still prints.
TEST_F(MainTest, EarlyConsoleLine) {
    struct {
        const char* cmdline;  // null: none
        u32 address;
        bool printed;
    } cases[] = {
        {.cmdline = nullptr, .address = 0, .printed = true},
        {.cmdline = "debug", .address = 0x20000, .printed = true},
        {.cmdline = "debugx quiet", .address = 0x20000, .printed = false},
        {.cmdline = "quiet", .address = 0x100000, .printed = true},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        fake::load_default_header(*m);
        // The sequence is cut short by a processor without long mode: only the early lines
        // and the refusal are printed.
        m->cpuid[{0, 0}] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};
        // No extended leaf is given after the reset, so nothing reports long mode.
        m->cpuid[{1, 0}] = {0x6f0, 0, 0, 0x07008169};
        // The text for 0x100000 is not stored: the address alone decides that case, and the fake's
        // loaded image lies there.
        if (c.cmdline && c.address < 0x100000) m->put_text(c.address, c.cmdline);
        m->loaded_header().cmdline_address = c.address;
        EXPECT_THROW(setup_main(), fake::setup_halted);
        // Position 0 is required because the processor refusal follows on the same screen.
        bool printed = screen_text(*m).find("early console in setup code\n") == 0;
        EXPECT_EQ(printed, c.printed) << (c.cmdline ? c.cmdline : "(none)");
    }
}

TEST_F(MainTest, RefusedProcessorHaltsBeforeAnyProbe) {
    // The model from SetUp has to go entirely, or its extended leaves would still report long
    // mode.
    m->cpuid.clear();
    m->cpuid[{0, 0}] = {1, 0x68747541, 0x444d4163, 0x69746e65};
    // Bits 8 to 11 hold the family, here 15, yet the expected message calls it i686.
    m->cpuid[{1, 0}] = {0xf6b, 0, 0, 0x07008169};
    // Opens the serial port early, so that the refusal can be checked there as well as on the
    // screen.
    m->put_text(0x20000, "earlyprintk=serial,0x3f8,115200");
    m->loaded_header().cmdline_address = 0x20000;
    EXPECT_THROW(setup_main(), fake::setup_halted);
    const char* refusal =
        "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"
        "Unable to boot - please use a kernel appropriate for your CPU.\n";
    EXPECT_EQ(screen_text(*m), refusal);
    std::string serial;
    for (char c : m->serial)
        if (c != '\r') serial.push_back(c);
    EXPECT_EQ(serial, refusal);
    EXPECT_EQ(m->e820_calls, 0);
    EXPECT_TRUE(m->target_mode_calls.empty());
    EXPECT_TRUE(m->interrupts_enabled);
}

}  // namespace

// ---- What the loader did with the image, checked before the processor and the probes ----

struct ImageCheckTest : MainTest {
    // Runs the sequence; the checks halt before the processor check, which would enter the
    // 32-bit entry after the probes otherwise.
    std::string halted_with() {
        m->put_text(0x20000, "earlyprintk=serial,0x3f8,115200");
        m->loaded_header().cmdline_address = 0x20000;
        EXPECT_THROW(setup_main(), fake::setup_halted);
        std::string serial;
        for (char c : m->serial)
            if (c != '\r') serial.push_back(c);
        // A refusal must reach both outputs alike, for users who have only one of them.
        EXPECT_EQ(serial, screen_text(*m));
        EXPECT_TRUE(m->e820_calls == 0 && m->target_mode_calls.empty()) << "went on after the refusal";
        return serial;
    }
};

TEST_F(ImageCheckTest, ChangedSetupSectorCountIsRefused) {
    for (u8 count : {40, 63, 255}) {
        SCOPED_TRACE(count);
        // The processor model and memory map are not restored here; the count check halts before
        // either is needed.
        fake::reset_bios();
        m = &fake::bios();
        fake::load_default_header(*m);
        m->loaded_header().setup_sector_count = count;
        EXPECT_EQ(halted_with(), "The header names " + std::to_string(count) +
                                     " setup sectors, the setup has 39: the image file was changed.\n");
    }
}

TEST_F(ImageCheckTest, ShortLoadIsNamedWithTheExpectedAndTheFoundSize) {
    // The 4 KiB part of the default header loaded only up to 0x9a3 (zeros after it) ...
    std::memset(&m->memory[0x100000 + 0x9a3], 0, 0x1000 - 0x9a3);
    // The total covers the setup part too: (39 + 1) sectors * 512 = 0x5000, plus 0x1000 for the
    // rest. Found is 0x5000 + 0x9a3, the point where the zero tail begins.
    EXPECT_EQ(halted_with(), "loaded short: expected 0x00006000 bytes, found 0x000059a3\n");
}

TEST_F(ImageCheckTest, LastByteMissingIsNamed) {
    m->memory[0x100000 + 0xfff] = 0;
    EXPECT_EQ(halted_with(), "loaded short: expected 0x00006000 bytes, found 0x00005fff\n");
}

TEST_F(ImageCheckTest, NothingLoadedIsNamed) {
    std::memset(&m->memory[0x100000], 0, 0x1000);
    // The 0x5000 bytes of the setup part still count as found.
    EXPECT_EQ(halted_with(), "loaded short: expected 0x00006000 bytes, found 0x00005000\n");
}

TEST_F(ImageCheckTest, InitrdInTheUnpackAreaIsRefusedWithTheAdvice) {
    loader_header& h = m->loaded_header();
    h.output_alignment = OUTPUT_ALIGNMENT;
    h.unpack_area_size = 0x3a00000;
    h.initrd_address = 0x41d8000;  // QEMU's place for 190 MiB at 256 MiB
    h.initrd_size = 190 << 20;
    // 190 MiB is 0xbe00000, so the initrd ends at 0xffd8000. It starts below the area's end,
    // 0x1000000 + 0x3a00000 = 0x4a00000, which makes the overlap.
    EXPECT_EQ(halted_with(), "The initrd 0x041d8000 - 0x0ffd8000 overlaps the unpack area 0x01000000 - "
                             "0x04a00000.\n" LOADER_RANGE_ADVICE);
}

TEST_F(MainTest, InitrdClearOfTheUnpackAreaAndAWholeImageGoOn) {
    loader_header& h = m->loaded_header();
    h.output_alignment = OUTPUT_ALIGNMENT;
    h.unpack_area_size = 0x3a00000;
    // Range ends are exclusive, so an equal address is no overlap; one byte lower would be.
    h.initrd_address = 0x4a00000;  // touches the area's end
    h.initrd_size = 190 << 20;
    m->disks.clear();
    run_main();
    // Shows that the image check did read above 1 MiB, and that the boot did not go on merely
    // because the check was skipped.
    EXPECT_GE(m->extended_moves, 1);

    // A BIOS without the copy service: nothing can be told, the boot goes on.
    fake::reset_bios();
    m = &fake::bios();
    fake::load_default_header(*m);
    // Restores the processor and memory answers that a full run needs. It resets the fake as well,
    // so the failure flag and the zeroed image must come after it.
    SetUp();
    m->extended_move_fails = true;
    std::memset(&m->memory[0x100000], 0, 0x1000);
    // The same zeroed image halts in NothingLoadedIsNamed; with the copy failing, the run must
    // reach the entry.
    run_main();
}
