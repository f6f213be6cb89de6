// Randomised placement over synthetic memory descriptions. The boot random value is scripted
// (this test links tests/fakes/fake_random.cpp), so every pick is known; warnings are read back
// from a fake UART.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/string.h"
#include "boot/core/unpack.h"
#include "boot/placement/acpi.h"
#include "boot/placement/kaslr.h"
#include "boot/placement/paging_mode.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"
#include "tests/fakes/fake_random.h"
#include "tests/placement/acpi_tables.h"
#include "tests/placement/kaslr_state.h"

// Runs the placement against made-up boot information and checks what it picks. A test fills the
// page with memory ranges, a command line or a firmware map, scripts the random values and then
// calls place(), which hands everything to kaslr_place_kernel; the outcome is read from the
// returned addresses, the log and globals such as slot_area_table and avoid_list. Those globals
// outlive a run, so SetUp resets them and is called again by loops that boot several times. The
// property test at the end draws random boots and checks the recorded slots against its own,
// simpler model of the rules.
bool operator==(const mem_range& a, const mem_range& b) { return a.start == b.start && a.size == b.size; }
bool operator==(const slot_area& a, const slot_area& b) { return a.start == b.start && a.slot_count == b.slot_count; }
void PrintTo(const mem_range& r, std::ostream* os) { *os << std::hex << "{0x" << r.start << ", 0x" << r.size << "}"; }
void PrintTo(const slot_area& a, std::ostream* os) { *os << std::hex << "{0x" << a.start << ", " << std::dec << a.slot_count << "}"; }

// ---- Scripted boot random value ------------------------------------------------------------

namespace {
using fake::random_purposes;
using fake::scripted_physical;
using fake::scripted_virtual;
bool keep_soft_reserved = true;
}  // namespace

// Stands outside the unnamed namespace so that the linker can resolve calls from the placement
// code; tests steer the answer through the flag.
bool efi_keep_soft_reserved() { return keep_soft_reserved; }

namespace {

constexpr u64 MiB = 0x100000;
constexpr u64 GiB = 0x40000000;
// The default address of a run: a result still equal to OUTPUT means that the physical address was
// left alone.
constexpr u64 OUTPUT = 16 * MiB;
// A slot is a 2 MiB-aligned start for a buffer of the requested size, so with this size an aligned
// region of exactly 64 MiB holds one slot and one of 68 MiB holds three.
constexpr u64 SIZE = 64 * MiB;
// Not a multiple of 2 MiB, so the first slot after the unpack area has to be rounded up, from
// about 68.5 MiB to 70 MiB past its start.
constexpr u32 UNPACK_AREA = 0x448a000;

const std::string NOKASLR_LOG = "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n";
const std::string INVALID_LOG = "\n\nInvalid physical address chosen!\n\n\n";
const std::string DISABLED_LOG = "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";
const std::string REPEAT_1G_LOG = "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n";

struct placement_result {
    u64 output;
    u64 virtual_base;
};

std::vector<slot_area> recorded_areas() { return {slot_area_table, slot_area_table + slot_area_count}; }

// One boot: a zeroed boot information page with the memory table, command line and firmware
// hand-off a test sets up, and a console on a fake UART.
class Kaslr : public ::testing::Test {
protected:
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();
    fake::uart serial;
    std::string cmdline_text;
    acpi_test::phys_memory phys;

    // Also called directly by tests that boot several times, so it must undo everything a run
    // changes: the fake machine, the page, the placement globals, the heap and the scripts.
    void SetUp() override {
        fake::reset();
        *page = boot_info_page{};
        fake::current().attach(SERIAL_PORT_FIRST, 8, &serial);
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        // The UART has to be attached before the port is set up. Whatever the setup sends is
        // dropped here, so that log() holds only what comes later.
        serial.sent.clear();
        active_boot_info = page.get();
        page->hdr.unpack_area_size = UNPACK_AREA;
        reset_kaslr_state();
        unpack_heap = {};
        unpack_heap_setup();
        scripted_physical.clear();
        scripted_virtual.clear();
        random_purposes.clear();
        keep_soft_reserved = true;
        five_level_paging = 0;
    }
    void TearDown() override {
        // The console was set up on this fixture's UART, and active_boot_info points to its page;
        // neither may be used once the fixture is gone.
        console = {};
        active_boot_info = nullptr;
    }

    // The serial text with the UART's carriage returns taken out.
    std::string log() const {
        std::string text;
        for (char ch : serial.sent) if (ch != '\r') text += ch;
        return text;
    }

    // The host address of the text serves as its physical address, split into the 32-bit field of
    // the header and the high half in the page. The string is a member because the page stores
    // only its address, so it must stay unchanged until the placement has run.
    void set_cmdline(const std::string& text) {
        cmdline_text = text;
        u64 address = reinterpret_cast<uptr>(cmdline_text.c_str());
        page->hdr.cmdline_address = u32(address);
        page->cmdline_address_high = u32(address >> 32);
    }
    void add_memory(u64 start, u64 size, u32 type = AddressRangeMemory) {
        page->memory_table[page->memory_table_count++] = {start, size, type};
    }
    void set_initrd(u64 start, u64 size) {
        page->hdr.initrd_address = u32(start);
        page->initrd_address_high = u32(start >> 32);
        page->hdr.initrd_size = u32(size);
        page->initrd_size_high = u32(size >> 32);
    }
    placement_result place(u64 output = OUTPUT, u64 size = SIZE, u64 input = OUTPUT) {
        // Both results start at the values for an unrandomised boot and are changed through
        // pointers, so a refused placement shows them unchanged.
        placement_result r{output, KERNEL_LOAD_ADDRESS};
        kaslr_place_kernel(page.get(), input, &r.output, size, &r.virtual_base);
        return r;
    }
};

// ---- Turned off ---------------------------------------------------------------------------

TEST_F(Kaslr, NokaslrOrMissingCommandLineChangesNothing) {
    // A missing command line counts as nokaslr, with the same message. The last text shows that a
    // tab separates words, and that an option before nokaslr has no effect on the outcome.
    for (const char* cmdline : {static_cast<const char*>(nullptr), "nokaslr", "quiet nokaslr mem=1G",
                                "memmap=1M$1G\tnokaslr"}) {
        SCOPED_TRACE(cmdline ? cmdline : "(no command line)");
        SetUp();
        if (cmdline) set_cmdline(cmdline);
        add_memory(GiB, GiB);
        placement_result r = place();
        EXPECT_EQ(r.output, OUTPUT);
        EXPECT_EQ(r.virtual_base, KERNEL_LOAD_ADDRESS);
        EXPECT_EQ(page->hdr.loader_flags & LOADER_FLAG_RANDOMISED, 0);
        EXPECT_EQ(log(), NOKASLR_LOG);
        EXPECT_TRUE(random_purposes.empty());
    }
}

TEST_F(Kaslr, NokaslrMustBeAWholeWord) {
    set_cmdline("nokaslrx xnokaslr nokaslr=1");
    // The region holds a single slot, so being placed at 1 GiB proves that the randomisation ran.
    add_memory(GiB, SIZE);
    scripted_physical = {0};
    scripted_virtual = {0};
    EXPECT_EQ(place().output, GiB);
    EXPECT_NE(page->hdr.loader_flags & LOADER_FLAG_RANDOMISED, 0);
    EXPECT_EQ(log(), "");
}

// ---- Option scan --------------------------------------------------------------------------

struct option_case {
    const char* name;
    const char* cmdline;
    u64 limit = MEMORY_LIMIT_4_LEVEL;
    std::vector<mem_range> regions = {};
    bool overflow = false;
    bool size_1g = false;
    u64 pages = 0;
    std::string log = "";
};

// In a memmap value, a size alone lowers the limit, size@start records nothing, and the marks #, $
// and ! record a range unless its start is 0, which makes it a limit. The smallest limit wins:
// mem=1G mem=4G memmap=3G leaves 1 GiB. Four ranges fit. A fifth item in the same value sets the
// overflow flag even if it is only a size, while a later option does so only if it holds a range.
// A hugepages count is taken only while the last hugepagesz was 1G.
const option_case option_cases[] = {
    {.name = "unrelated options", .cmdline = "quiet root=/dev/sda1 memx=1G xmem=1G"},
    {.name = "exactmap first ends the value", .cmdline = "memmap=exactmap,1G$2G,4G"},
    {.name = "exactmap later ends the value", .cmdline = "memmap=1M$1G,exactmap,4G", .regions = {{GiB, MiB}}},
    {.name = "usable memory changes nothing", .cmdline = "memmap=1G@2G"},
    {.name = "bare size is a limit", .cmdline = "memmap=2G", .limit = 2 * GiB},
    {.name = "mem lowers the limit", .cmdline = "mem=2G", .limit = 2 * GiB},
    {.name = "limits only lower", .cmdline = "mem=1G mem=4G memmap=3G", .limit = GiB},
    {.name = "region with start 0 is a limit", .cmdline = "memmap=1M!0", .limit = MiB},
    {.name = "all region marks", .cmdline = "memmap=1M#1G,2M$0x80000000 memmap=3M!3G",
     .regions = {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}}},
    {.name = "region then limit", .cmdline = "memmap=1M$1G,2G", .limit = 2 * GiB, .regions = {{GiB, MiB}}},
    {.name = "no digits end the value", .cmdline = "memmap=,1G$2G memmap=x2G"},
    {.name = "fifth region in one value", .cmdline = "memmap=1M#1G,1M#2G,1M#3G,1M#4G,1M#5G",
     .regions = {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, .overflow = true},
    {.name = "any item after four regions overflows", .cmdline = "memmap=1M#1G,1M#2G,1M#3G,1M#4G,2G",
     .regions = {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, .overflow = true},
    {.name = "fifth region in a separate option",
     .cmdline = "memmap=1M#1G,1M#2G memmap=1M#3G,1M#4G memmap=1G,1M$5G",
     .regions = {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, .overflow = true},
    {.name = "separate option after four regions without a region is ignored",
     .cmdline = "memmap=1M#1G,1M#2G,1M#3G,1M#4G memmap=1G memmap=1G@8G memmap=1M$0 memmap=exactmap,1M$5G",
     .regions = {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}},
    {.name = "quoted memmap", .cmdline = "\"memmap=1M$1G\" memmap=\"2M$2G\"",
     .regions = {{GiB, MiB}, {2 * GiB, 2 * MiB}}},
    {.name = "mem=nopentium is ignored", .cmdline = "mem=nopentium memmap=2G", .limit = 2 * GiB},
    {.name = "mem=0 ends the scan", .cmdline = "mem=0 memmap=2G"},
    {.name = "-- ends the scan", .cmdline = "quiet -- mem=2G"},
    {.name = "-- with a value does not", .cmdline = "--=1 mem=2G", .limit = 2 * GiB},
    {.name = "bare names are ignored", .cmdline = "mem memmap hugepagesz hugepages mem=2G", .limit = 2 * GiB},
    {.name = "count before size keeps nothing", .cmdline = "hugepages=2 hugepagesz=1G", .size_1g = true},
    {.name = "count taken while size is 1G", .cmdline = "hugepagesz=1G hugepages=2 hugepagesz=2M", .pages = 2},
    {.name = "last count wins", .cmdline = "hugepagesz=1G hugepages=2 hugepages=0x5", .size_1g = true, .pages = 5},
    {.name = "repeated 1G size warns once", .cmdline = "hugepagesz=1G hugepagesz=1G hugepages=3",
     .size_1g = true, .pages = 3, .log = REPEAT_1G_LOG},
    {.name = "other hugepages names are not mem", .cmdline = "default_hugepagesz=1G hugepages_mem=1G",
     .limit = MEMORY_LIMIT_4_LEVEL},
};

class KaslrOptions : public Kaslr, public ::testing::WithParamInterface<option_case> {};

TEST_P(KaslrOptions, ScanSetsTheState) {
    const option_case& c = GetParam();
    // kaslr_place_kernel is bypassed here, so the starting limit has to be set by hand: options
    // can only lower it, and the reset leaves 0.
    memory_limit = MEMORY_LIMIT_4_LEVEL;
    std::string copy = c.cmdline;
    kaslr_scan_options(copy.data());

    EXPECT_EQ(memory_limit, c.limit);
    std::vector<mem_range> regions(avoid_list + AVOID_MEMMAP_FIRST, avoid_list + AVOID_MEMMAP_FIRST + memmap_region_count);
    EXPECT_EQ(regions, c.regions);
    // Slots past the recorded ones must stay empty, so a range that overflowed has not been
    // written into the list.
    for (int i = AVOID_MEMMAP_FIRST + memmap_region_count; i < AVOID_SLOT_COUNT; ++i) EXPECT_EQ(avoid_list[i], mem_range{});
    EXPECT_EQ(memmap_overflow, c.overflow);
    EXPECT_EQ(huge_1g_size_set, c.size_1g);
    EXPECT_EQ(huge_1g_pages_to_keep, c.pages);
    EXPECT_EQ(log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, KaslrOptions, ::testing::ValuesIn(option_cases),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in a case name,
                             // so other characters become underscores; the names must still differ
                             // afterwards. The cast keeps negative values away from isalnum.
                             std::string n = info.param.name;
                             for (char& ch : n) if (!isalnum(u8(ch))) ch = '_';
                             return n;
                         });

TEST_F(Kaslr, OptionScanWorksOnACopyOfTheFirst2047Bytes) {
    // Options beyond the scanned length are not seen; the loader's text stays intact.
    std::string text = " \t" + std::string(2040, 'x') + " mem=1G";
    // The 2042 characters in front of " mem=1G" put "mem=" at offsets 2043 to 2046 and "1G" at
    // 2047. The scanned copy of 2047 bytes therefore ends right after the equals sign, and the
    // option has no value.
    set_cmdline(text);
    // Lies above the 1 GiB that mem=1G would allow, so the region is usable only if the option
    // went unseen.
    add_memory(2 * GiB, SIZE);
    scripted_physical = {0};
    scripted_virtual = {0};
    EXPECT_EQ(place().output, 2 * GiB);
    EXPECT_EQ(memory_limit, MEMORY_LIMIT_4_LEVEL);
    EXPECT_EQ(cmdline_text, text);
    EXPECT_EQ(avoid_list[AVOID_CMDLINE], (mem_range{reinterpret_cast<uptr>(cmdline_text.c_str()), 2048}));
    EXPECT_EQ(unpack_heap.live_count, 0);
}

TEST_F(Kaslr, NoHeapForTheCommandLineHalts) {
    set_cmdline("quiet");
    // Four bytes cannot hold "quiet" and its terminator, six bytes in all.
    unpack_heap.heap_end = unpack_heap.heap_start + 4;
    EXPECT_THROW(place(), fake::halted);
    EXPECT_NE(log().find("Failed to allocate space for tmp_cmdline"), std::string::npos);
}

// ---- Physical search over the memory table -------------------------------------------------

struct placement_case {
    const char* name;
    std::vector<e820_record> memory;
    const char* cmdline = "quiet";
    // Also the lowest address searched, once rounded up to 2 MiB and capped at 512 MiB.
    u64 output = OUTPUT;
    u64 random = 0;  // the "Physical" value; not asked for when no slot exists
    std::vector<slot_area> areas = {};
    u64 chosen = OUTPUT;
    std::string log = "";
};

// An aligned area holds 1 + (length - 64 MiB) / 2 MiB slots, and the random value modulo the total
// counts through the areas in order. With mem=1G, 512 MiB remain, giving 1 + 448 / 2 = 225 slots;
// value 224 is the last, at 960 MiB. With areas of 3 and 1 slots, 4003 % 4 = 3 skips the first
// area and picks 2 GiB. Refusals by the limit or by too many memmap ranges log DISABLED_LOG alone,
// while a search from a nonzero floor that finds no slot logs INVALID_LOG first.
const placement_case placement_cases[] = {
    {.name = "exact fit", .memory = {{256 * MiB, SIZE, 1}}, .areas = {{256 * MiB, 1}}, .chosen = 256 * MiB},
    {.name = "one byte short", .memory = {{256 * MiB, SIZE - 1, 1}}, .log = INVALID_LOG + DISABLED_LOG},
    {.name = "unaligned start rounds up", .memory = {{256 * MiB + 1, SIZE + 2 * MiB, 1}},
     .areas = {{258 * MiB, 1}}, .chosen = 258 * MiB},
    {.name = "search floor is the output", .memory = {{0, GiB, 1}}, .output = 200 * MiB + 1, .random = 1,
     .areas = {{202 * MiB, 1 + (GiB - 202 * MiB - SIZE) / (2 * MiB)}}, .chosen = 204 * MiB},
    {.name = "search floor at most 512M", .memory = {{256 * MiB, 384 * MiB, 1}}, .output = 3 * GiB, .random = 32,
     .areas = {{512 * MiB, 33}}, .chosen = 576 * MiB},
    {.name = "only usable records", .memory = {{GiB, GiB, 2}, {2 * GiB, GiB, 3}, {3 * GiB, GiB, 4},
                                               {4 * GiB, GiB, 5}, {5 * GiB, GiB, 7}, {6 * GiB, GiB, 0xefffffff},
                                               {7 * GiB, SIZE, 1}},
     .areas = {{7 * GiB, 1}}, .chosen = 7 * GiB},
    {.name = "random value taken modulo the slots", .memory = {{GiB, SIZE + 4 * MiB, 1}, {2 * GiB, SIZE, 1}},
     .random = 4 * 1000 + 3, .areas = {{GiB, 3}, {2 * GiB, 1}}, .chosen = 2 * GiB},
    {.name = "mem clips the region", .memory = {{512 * MiB, 2 * GiB, 1}}, .cmdline = "mem=1G", .random = 224,
     .areas = {{512 * MiB, 225}}, .chosen = GiB - SIZE},
    {.name = "memmap region is avoided", .memory = {{GiB, 192 * MiB, 1}}, .cmdline = "memmap=64M$1G",
     .areas = {{GiB + 64 * MiB, 33}}, .chosen = GiB + 64 * MiB},
    {.name = "limit item below the kernel refuses", .memory = {{GiB, GiB, 1}}, .cmdline = "memmap=1M!0",
     .log = DISABLED_LOG},
    {.name = "memmap overflow refuses", .memory = {{GiB, GiB, 1}},
     .cmdline = "memmap=1M#5G,1M#6G,1M#7G,1M#8G,1M#9G", .log = DISABLED_LOG},
    {.name = "fifth memmap region in its own option refuses", .memory = {{GiB, GiB, 1}},
     .cmdline = "memmap=1M#5G,1M#6G,1M#7G,1M#8G memmap=64M$1G", .log = DISABLED_LOG},
    {.name = "1G page kept whole", .memory = {{GiB, 3 * GiB, 1}}, .cmdline = "hugepagesz=1G hugepages=1",
     .areas = {{2 * GiB, 1 + (2 * GiB - SIZE) / (2 * MiB)}}, .chosen = 2 * GiB},
    {.name = "1G pages with head and tail", .memory = {{512 * MiB, 3 * GiB, 1}},
     .cmdline = "hugepagesz=1G hugepages=1", .random = 225,
     .areas = {{512 * MiB, 225}, {2 * GiB, 1 + (GiB + 512 * MiB - SIZE) / (2 * MiB)}}, .chosen = 2 * GiB},
    {.name = "1G page with head and tail exactly the buffer", .memory = {{GiB - SIZE, GiB + 2 * SIZE, 1}},
     .cmdline = "hugepagesz=1G hugepages=1", .random = 1, .areas = {{GiB - SIZE, 1}, {2 * GiB, 1}},
     .chosen = 2 * GiB},
    {.name = "1G pages taken from the first regions",
     .memory = {{GiB, GiB, 1}, {2 * GiB, GiB, 1}, {3 * GiB, GiB + 2 * MiB, 1}},
     .cmdline = "hugepagesz=1G hugepages=2", .areas = {{3 * GiB, 1 + (GiB + 2 * MiB - SIZE) / (2 * MiB)}},
     .chosen = 3 * GiB},
    {.name = "1G pages in a region without one", .memory = {{GiB + 2 * MiB, GiB, 1}},
     .cmdline = "hugepagesz=1G hugepages=1", .areas = {{GiB + 2 * MiB, 1 + (GiB - SIZE) / (2 * MiB)}},
     .chosen = GiB + 2 * MiB},
    {.name = "above the 4-level limit", .memory = {{MEMORY_LIMIT_4_LEVEL - 32 * MiB, GiB, 1}},
     .log = INVALID_LOG + DISABLED_LOG},
    {.name = "slot at address 0 is no address", .memory = {{0, SIZE, 1}}, .output = 0,
     .areas = {{0, 1}}, .chosen = 0, .log = DISABLED_LOG},
    {.name = "region wrapping the address space", .memory = {{~u64(0) - GiB + 2, 2 * GiB, 1}},
     .log = INVALID_LOG + DISABLED_LOG},
};

class KaslrPlacement : public Kaslr, public ::testing::WithParamInterface<placement_case> {};

TEST_P(KaslrPlacement, ChoosesTheScriptedSlot) {
    const placement_case& c = GetParam();
    set_cmdline(c.cmdline);
    for (const e820_record& r : c.memory) add_memory(r.start, r.size, r.type);
    page->hdr.unpack_area_size = 0;  // the unpack area is the zero-sized range {output, 0}
    // The value is scripted only when a slot is expected, and the check at the end shows that it
    // was used.
    if (!c.areas.empty()) scripted_physical = {c.random};
    scripted_virtual = {0};

    placement_result r = place(c.output, SIZE, c.output);
    EXPECT_EQ(recorded_areas(), c.areas);
    EXPECT_EQ(r.output, c.chosen);
    // The virtual base is chosen on its own: value 0 gives the window's start, and the randomised
    // flag is set, even when the physical search was refused.
    EXPECT_EQ(r.virtual_base, KERNEL_WINDOW_START);
    EXPECT_NE(page->hdr.loader_flags & LOADER_FLAG_RANDOMISED, 0);
    EXPECT_EQ(log(), c.log);
    EXPECT_TRUE(scripted_physical.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, KaslrPlacement, ::testing::ValuesIn(placement_cases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) if (!isalnum(u8(ch))) ch = '_';
                             return n;
                         });

TEST_F(Kaslr, FiveLevelPagingRaisesTheLimit) {
    set_cmdline("quiet");
    // The region begins exactly at the 4-level limit, so it can hold a slot only under the higher
    // one.
    add_memory(MEMORY_LIMIT_4_LEVEL, SIZE);
    five_level_paging = 1;
    scripted_physical = {0};
    scripted_virtual = {0};
    EXPECT_EQ(place().output, MEMORY_LIMIT_4_LEVEL);
    EXPECT_EQ(memory_limit, MEMORY_LIMIT_5_LEVEL);
}

TEST_F(Kaslr, FixedAvoidSlotsSplitTheRegion) {
    // Unpack area [1G, 1G + unpack area), initrd 4 KiB at 1.5G, the page and the command line
    // live in host memory far above the region.
    set_cmdline("quiet");
    set_initrd(GiB + 512 * MiB, 4096);
    add_memory(GiB, GiB);
    scripted_physical = {0};
    scripted_virtual = {0};
    // The unpacker's range runs from the input address to the output plus the unpack area, not
    // from the output, so it is UNPACK_AREA - 0x100000 long. The 1 MiB left in front of it is too
    // short for a slot.
    place(GiB, SIZE, GiB + 0x100000);

    EXPECT_EQ(avoid_list[AVOID_UNPACKER], (mem_range{GiB + 0x100000, UNPACK_AREA - 0x100000}));
    EXPECT_EQ(avoid_list[AVOID_INITRD], (mem_range{GiB + 512 * MiB, 4096}));
    EXPECT_EQ(avoid_list[AVOID_BOOT_INFO], (mem_range{reinterpret_cast<uptr>(page.get()), 4096}));
    u64 after_unpack = align_up(GiB + UNPACK_AREA, 2 * MiB);
    // The areas begin 70 MiB and 514 MiB past 1 GiB: the first is rounded up from the end of the
    // unpack area, and the 4 KiB initrd costs a whole 2 MiB step. They hold 1 + 378 / 2 = 190 and
    // 1 + 446 / 2 = 224 slots.
    std::vector<slot_area> expected = {
        {after_unpack, 1 + (GiB + 512 * MiB - after_unpack - SIZE) / (2 * MiB)},
        {GiB + 514 * MiB, 1 + (510 * MiB - SIZE) / (2 * MiB)},
    };
    EXPECT_EQ(recorded_areas(), expected);
}

TEST_F(Kaslr, AvoidedRangeRunningPastTheTopDoesNotWrap) {
    // An initrd whose size wraps round to a low end: everything from its start is kept free.
    set_cmdline("quiet");
    // Start plus size comes to 0x1000 after the wrap. With that as its end, the range would stop
    // below its own start and appear not to touch the region at all.
    set_initrd(GiB + 512 * MiB, ~u64(0) - (GiB + 512 * MiB) + 0x1001);
    add_memory(GiB, GiB);
    scripted_physical = {0};
    scripted_virtual = {0};
    place(0, SIZE, 0);
    EXPECT_EQ(recorded_areas(), (std::vector<slot_area>{{GiB, 1 + (512 * MiB - SIZE) / (2 * MiB)}}));
}

TEST_F(Kaslr, BootDataNodesAndTheirReferencesAreAvoided) {
    auto reference_node = [](u64 next, u32 target_type, u64 target_length, u64 target_address) {
        std::vector<u8> node(sizeof(boot_data_node) + sizeof(node_reference));
        boot_data_node header{.next = next, .type = NODE_REFERENCE, .length = sizeof(node_reference)};
        node_reference ref{.target_type = target_type, .target_length = target_length, .target_address = target_address};
        std::memcpy(node.data(), &header, sizeof header);
        std::memcpy(node.data() + sizeof header, &ref, sizeof ref);
        return node;
    };
    std::vector<u8> first = reference_node(3 * GiB, NODE_PCI_ROM, MiB, GiB + 512 * MiB);
    // A reference to a reference does not keep its target free.
    std::vector<u8> second = reference_node(0, NODE_REFERENCE, MiB, GiB + 800 * MiB);
    fake::current().map_phys(GiB + 128 * MiB, first.data(), first.size());
    fake::current().map_phys(3 * GiB, second.data(), second.size());
    page->hdr.boot_data_head = GiB + 128 * MiB;

    set_cmdline("quiet");
    add_memory(GiB, GiB);
    scripted_physical = {0};
    scripted_virtual = {0};
    place(0, SIZE, 0);
    // The small node at 128 MiB costs one 2 MiB step, as the referenced 1 MiB does, so the areas
    // hold 33, 160 and 224 slots. The last one runs unbroken to the region's end; it would be
    // split if the second node's target at 800 MiB were avoided.
    EXPECT_EQ(recorded_areas(), (std::vector<slot_area>{
                                    {GiB, 1 + (128 * MiB - SIZE) / (2 * MiB)},
                                    {GiB + 130 * MiB, 1 + (382 * MiB - SIZE) / (2 * MiB)},
                                    {GiB + 514 * MiB, 1 + (510 * MiB - SIZE) / (2 * MiB)},
                                }));
}

TEST_F(Kaslr, ImmovableRangesRestrictTheSearch) {
    using namespace acpi_test;
    constexpr u64 RSDP = 0xfed00000, XSDT = 0xfed01000, SRAT = 0xfed02000;
    phys.place(RSDP, rsdp(2, 0, XSDT));
    phys.place(XSDT, xsdt({SRAT}));
    // The hot-pluggable range is left out, which leaves two: 1.25 to 1.5 GiB, and 128 MiB from 3
    // GiB. Slots must lie both in these and in the memory table, whose regions are wider, so the
    // ranges alone set the areas.
    phys.place(SRAT, srat({memory_affinity(0, GiB + 256 * MiB, ENABLED | HOT_PLUGGABLE),
                           memory_affinity(GiB + 256 * MiB, 256 * MiB), processor_affinity(),
                           memory_affinity(3 * GiB, 128 * MiB)}));
    page->rsdp_physical_address = RSDP;

    set_cmdline("quiet");
    add_memory(GiB, GiB);
    add_memory(2 * GiB + 512 * MiB, 1536 * MiB);
    // The first area has 1 + 192 / 2 = 97 slots, numbered 0 to 96, so 97 is the first slot of the
    // second area, at 3 GiB.
    scripted_physical = {97};
    scripted_virtual = {0};
    EXPECT_EQ(place(0, SIZE, 0).output, 3 * GiB);
    EXPECT_EQ(immovable_range_count, 2);
    EXPECT_EQ(recorded_areas(), (std::vector<slot_area>{{GiB + 256 * MiB, 97}, {3 * GiB, 33}}));
}

TEST_F(Kaslr, SlotTableHoldsAtMost100Areas) {
    set_cmdline("quiet");
    // 128 regions of one slot each, spaced 256 MiB apart, are more than the slot table takes;
    // those after the first 100 are dropped, and pick 99 is the last reachable.
    for (u64 i = 0; i < 128; ++i) add_memory(GiB + i * 256 * MiB, SIZE);
    scripted_physical = {99};
    scripted_virtual = {0};
    EXPECT_EQ(place(0, SIZE, 0).output, GiB + 99 * 256 * MiB);
    EXPECT_EQ(slot_area_count, SLOT_AREA_CAPACITY);
    EXPECT_EQ(total_slots, 100u);
}

TEST_F(Kaslr, MemoryTableCountIsBoundedByTheTable) {
    // A loader's count of 255 reads only the 128 records; a usable-looking record right after
    // the table is not taken, and nothing beyond the page is read.
    set_cmdline("quiet");
    page->memory_table_count = 255;
    e820_record past_table{4 * GiB, GiB, AddressRangeMemory};
    std::memcpy(page->reserved_cd0, &past_table, sizeof past_table);
    // The last record of the table must be used, so stopping short of 128 would fail as well as
    // running past it. The records before it are zero and so not of the usable type.
    page->memory_table[127] = {2 * GiB, SIZE, AddressRangeMemory};
    scripted_physical = {0};
    scripted_virtual = {0};
    EXPECT_EQ(place(0, SIZE, 0).output, 2 * GiB);
    EXPECT_EQ(recorded_areas(), (std::vector<slot_area>{{2 * GiB, 1}}));
}

// ---- Physical search over the firmware memory map ------------------------------------------

constexpr u32 EfiBootServicesData = 4;
constexpr u32 EfiConventionalMemory = 7;
constexpr u32 EfiUnacceptedMemoryType = 15;
constexpr u64 MORE_RELIABLE = u64(1) << 16;
constexpr u64 SOFT_RESERVED = u64(1) << 18;

struct firmware_descriptor {
    u32 type;
    u64 start;
    u64 pages;
    u64 attribute = 0;
};

// A firmware map with the given stride, in a buffer of exactly its size.
std::vector<u8> firmware_map(const std::vector<firmware_descriptor>& list, u32 stride) {
    // Built with room for a whole record at every stride, then cut to the map's own size.
    std::vector<u8> map(list.size() * stride + 40, 0xaa);
    for (size_t i = 0; i < list.size(); ++i) {
        u8* d = map.data() + i * stride;
        // The offsets are those of the UEFI memory descriptor: type at 0, physical start at 8,
        // page count at 24, attributes at 32. The gaps keep the 0xaa filler, so code that read a
        // wrong field would get a wrong number. With a stride below 40, a record overwrites the
        // tail of the one before it.
        std::memcpy(d + 0, &list[i].type, 4);
        std::memcpy(d + 8, &list[i].start, 8);
        std::memcpy(d + 24, &list[i].pages, 8);
        std::memcpy(d + 32, &list[i].attribute, 8);
    }
    // A copy of exactly the map's size, so that a read past its end is caught.
    return std::vector<u8>(map.begin(), map.begin() + list.size() * stride);
}

struct firmware_case {
    const char* name;
    std::vector<firmware_descriptor> descriptors;
    u32 stride = 48;
    const char* signature = "EL64";
    bool keep_soft_reserved = true;
    std::vector<slot_area> areas = {};
};

constexpr u64 PAGES_64M = SIZE / 4096;

// The overflowing count is 2^52 + 1 pages, whose byte size wraps to 4096; the region must instead
// be taken as reaching up to the memory limit. A more-reliable mark switches the filter on for the
// whole map even when it sits on memory of an unusable type, so that case ends with no area.
const firmware_case firmware_cases[] = {
    {.name = "conventional and unaccepted memory",
     .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}, {EfiBootServicesData, 2 * GiB, PAGES_64M},
                     {EfiUnacceptedMemoryType, 3 * GiB, PAGES_64M}},
     .areas = {{GiB, 1}, {3 * GiB, 1}}},
    {.name = "32-bit firmware", .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}}, .signature = "EL32",
     .areas = {{GiB, 1}}},
    {.name = "descriptor stride of the record itself", .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}},
     .stride = 40, .areas = {{GiB, 1}}},
    {.name = "soft-reserved memory kept out",
     .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M, SOFT_RESERVED}, {EfiConventionalMemory, 2 * GiB, PAGES_64M}},
     .areas = {{2 * GiB, 1}}},
    {.name = "soft-reserved memory used with nosoftreserve",
     .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M, SOFT_RESERVED}, {EfiConventionalMemory, 2 * GiB, PAGES_64M}},
     .keep_soft_reserved = false, .areas = {{GiB, 1}, {2 * GiB, 1}}},
    {.name = "only more reliable memory once any is marked",
     .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}, {EfiConventionalMemory, 2 * GiB, PAGES_64M, MORE_RELIABLE}},
     .areas = {{2 * GiB, 1}}},
    {.name = "a reliable mark on unusable memory still filters",
     .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}, {EfiBootServicesData, 2 * GiB, PAGES_64M, MORE_RELIABLE}}},
    {.name = "stride 0 offers no memory", .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}}, .stride = 0},
    {.name = "stride below the record offers no memory",
     .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}, {EfiConventionalMemory, 2 * GiB, PAGES_64M}}, .stride = 24},
    {.name = "page count overflowing the address space",
     .descriptors = {{EfiConventionalMemory, GiB, ~u64(0) / 4096 + 2}}, .areas = {{GiB, 1 + (MEMORY_LIMIT_4_LEVEL - GiB - SIZE) / (2 * MiB)}}},
    {.name = "other signature reads the memory table", .descriptors = {{EfiConventionalMemory, GiB, PAGES_64M}},
     .signature = "EL16", .areas = {{5 * GiB, 1}}},
};

class KaslrFirmwareMap : public Kaslr, public ::testing::WithParamInterface<firmware_case> {};

TEST_P(KaslrFirmwareMap, UsesTheUsableDescriptors) {
    const firmware_case& c = GetParam();
    std::vector<u8> map = firmware_map(c.descriptors, c.stride);
    u64 address = reinterpret_cast<uptr>(map.data());
    std::memcpy(&page->firmware.firmware_signature, c.signature, 4);
    page->firmware.map_descriptor_size = c.stride;
    page->firmware.memory_map_low = u32(address);
    page->firmware.memory_map_high = u32(address >> 32);
    // For stride 0 the map still claims 48 bytes, so it is the stride and not an empty map that
    // has to be refused.
    page->firmware.memory_map_bytes = u32(c.descriptors.size() * (c.stride ? c.stride : 48));
    keep_soft_reserved = c.keep_soft_reserved;
    add_memory(5 * GiB, SIZE);  // consulted only without a firmware signature

    set_cmdline("quiet");
    scripted_physical = {0};
    scripted_virtual = {0};
    placement_result r = place(0, SIZE, 0);
    EXPECT_EQ(recorded_areas(), c.areas);
    // Both the floor and the starting address are 0 here, so a search that finds nothing leaves 0
    // and logs DISABLED_LOG without INVALID_LOG.
    EXPECT_EQ(r.output, c.areas.empty() ? 0 : c.areas[0].start);
    if (c.areas.empty()) EXPECT_EQ(log(), DISABLED_LOG);
}

INSTANTIATE_TEST_SUITE_P(Cases, KaslrFirmwareMap, ::testing::ValuesIn(firmware_cases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) if (!isalnum(u8(ch))) ch = '_';
                             return n;
                         });

TEST_F(Kaslr, EmptyFirmwareMapDoesNotFallBackToTheMemoryTable) {
    page->firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
    page->firmware.map_descriptor_size = 48;
    add_memory(GiB, GiB);
    set_cmdline("quiet");
    scripted_virtual = {0};
    EXPECT_EQ(place().output, OUTPUT);
    EXPECT_EQ(slot_area_count, 0u);
    EXPECT_EQ(log(), INVALID_LOG + DISABLED_LOG);
}

// ---- Virtual base -------------------------------------------------------------------------

TEST_F(Kaslr, VirtualBaseStaysInTheWindow) {
    // A base is the window's start plus (random % count) * 2 MiB, with count = (1 GiB - 16 MiB -
    // size) / 2 MiB + 1. For 2 MiB that is 504, so 503 gives the last base; a buffer as large as
    // the window leaves one base whatever the value.
    struct {
        u64 size, random, base;
    } cases[] = {
        {SIZE, 0, KERNEL_WINDOW_START},
        {SIZE, 472, GiB - SIZE},  // the last of the (1G - 16M - 64M) / 2M + 1 = 473 bases
        {SIZE, 473, KERNEL_WINDOW_START},
        {SIZE, ~u64(0), KERNEL_WINDOW_START + (~u64(0) % 473) * 2 * MiB},
        {KERNEL_WINDOW_SPAN, 12345, KERNEL_WINDOW_START},
        {2 * MiB, 503, GiB - 2 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        SetUp();
        set_cmdline("quiet");
        scripted_virtual = {c.random};
        placement_result r = place(OUTPUT, c.size, OUTPUT);
        EXPECT_EQ(r.virtual_base, c.base);
        EXPECT_EQ(r.output, OUTPUT);  // no memory at all: the physical address stays
        EXPECT_EQ(random_purposes, std::vector<std::string>{"Virtual"});
    }
}


// ---- Property: random memory maps, avoid lists and seeds ----------------------------------

// One randomly drawn boot: memory (memory table or firmware map), ranges to keep free and
// options. Drawn once, it can be applied again for each scripted pick.
struct scenario {
    bool firmware = false;
    u32 stride = 48;
    bool keep_soft_reserved = true;
    std::vector<e820_record> table;
    std::vector<firmware_descriptor> descriptors;
    u64 output = 0, input = 0, size = 0;
    u32 unpack_area = 0;
    mem_range initrd = {};
    std::vector<mem_range> memmap;  // "$" regions, given across several options
    std::vector<mem_range> node_targets;
    std::vector<u64> node_addresses;
    u64 mem_option = 0;
    u64 huge_pages = 0;
};

constexpr u64 SPACE = 16 * GiB;  // synthetic physical memory of the drawn maps

scenario draw_scenario(std::mt19937_64& rng) {
    auto below = [&](u64 n) { return n ? rng() % n : 0; };
    // About a third each of the addresses are aligned to 2 MiB, to a page and not at all, so that
    // both exact fits and rounding come up.
    auto address = [&] {
        switch (below(3)) {
            case 0: return align_down(below(SPACE), 2 * MiB);
            case 1: return align_down(below(SPACE), 4096);
            default: return below(SPACE);
        }
    };
    scenario sc;
    sc.firmware = below(3) == 0;
    sc.stride = u32(40 + 8 * below(3));
    sc.keep_soft_reserved = below(4) != 0;
    // About one map in eight may carry reliable marks, since a single mark shuts out every
    // unmarked descriptor.
    bool reliable_map = below(8) == 0;
    // Half of the draws can go up to 128 regions, the capacity of the memory table, so that the
    // slot table can fill too.
    u64 regions = 1 + below(below(2) ? 128 : 12);
    for (u64 i = 0; i < regions; ++i) {
        u64 start = address(), size = align_up(1 + below(below(4) ? 512 * MiB : 2 * GiB), 4096);
        if (sc.firmware) {
            const u32 types[] = {EfiConventionalMemory, EfiConventionalMemory, EfiUnacceptedMemoryType,
                                 EfiBootServicesData, 0, 10};
            u64 attribute = (below(8) == 0 ? SOFT_RESERVED : 0) | (reliable_map && below(2) ? MORE_RELIABLE : 0);
            sc.descriptors.push_back({types[below(6)], align_down(start, 4096), size / 4096, attribute});
        } else {
            const u32 types[] = {AddressRangeMemory, AddressRangeMemory, AddressRangeMemory, AddressRangeReserved,
                                 AddressRangeACPI, RANGE_SPECIFIC_PURPOSE};
            sc.table.push_back({start, size, types[below(6)]});
        }
    }
    sc.size = (1 + below(48)) * 2 * MiB;
    sc.output = below(3) ? align_down(below(GiB), 2 * MiB) : below(GiB);
    // The input lies less than 16 MiB above the output and the unpack area is at least 16 MiB, so
    // the unpacker's range never gets a negative length.
    sc.input = sc.output + below(0x1000000);
    sc.unpack_area = u32(0x1000000 + below(0x7000000));
    if (below(2)) sc.initrd = {address(), below(256 * MiB)};
    // About three draws in four have at most three regions; the rest have up to six, which can go
    // past the four that fit and trigger the overflow.
    for (u64 i = 0, n = below(4) ? below(4) : below(7); i < n; ++i) sc.memmap.push_back({address(), 1 + below(512 * MiB)});
    for (u64 i = 0, n = below(4); i < n; ++i) {
        sc.node_addresses.push_back(align_down(address(), 8));
        sc.node_targets.push_back({address(), below(128 * MiB)});
    }
    // At least 1 GiB, so the limit always leaves room above the floor of at most 512 MiB for a
    // buffer of at most 96 MiB, and the placement is never refused on that ground.
    if (below(4) == 0) sc.mem_option = GiB + below(SPACE);
    if (below(4) == 0) sc.huge_pages = 1 + below(6);
    return sc;
}

std::string hex(u64 v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

class KaslrProperty : public Kaslr {
protected:
    std::vector<u8> map;
    std::vector<std::vector<u8>> nodes;

    void apply(const scenario& sc) {
        // Starting from a reset lets one scenario be applied many times with the same outcome
        // apart from the scripted picks.
        SetUp();
        page->hdr.unpack_area_size = sc.unpack_area;
        set_initrd(sc.initrd.start, sc.initrd.size);
        std::string cmdline = "quiet";
        for (size_t i = 0; i < sc.memmap.size(); ++i) {
            // Two regions share an option, so four fill two options and a fifth arrives in one of
            // its own, where it must still cause the overflow.
            cmdline += i % 2 == 0 ? " memmap=" : ",";
            cmdline += hex(sc.memmap[i].size) + "$" + hex(sc.memmap[i].start);
        }
        if (sc.mem_option) cmdline += " mem=" + hex(sc.mem_option);
        if (sc.huge_pages) cmdline += " hugepagesz=1G hugepages=" + std::to_string(sc.huge_pages);
        set_cmdline(cmdline);
        keep_soft_reserved = sc.keep_soft_reserved;
        if (sc.firmware) {
            // The page and the fake memory are given only addresses, so the map and the nodes are
            // kept in members until the placement has run.
            map = firmware_map(sc.descriptors, sc.stride);
            u64 address = reinterpret_cast<uptr>(map.data());
            page->firmware = {.firmware_signature = FIRMWARE_SIGNATURE_64, .map_descriptor_size = sc.stride,
                              .memory_map_low = u32(address), .memory_map_bytes = u32(map.size()),
                              .memory_map_high = u32(address >> 32)};
        }
        for (const e820_record& r : sc.table) add_memory(r.start, r.size, r.type);
        nodes.clear();
        for (size_t i = 0; i < sc.node_addresses.size(); ++i) {
            std::vector<u8> node(sizeof(boot_data_node) + sizeof(node_reference));
            boot_data_node header{.next = i + 1 < sc.node_addresses.size() ? sc.node_addresses[i + 1] : 0,
                                  .type = NODE_REFERENCE, .length = sizeof(node_reference)};
            node_reference ref{.target_type = NODE_PCI_ROM, .target_length = sc.node_targets[i].size,
                               .target_address = sc.node_targets[i].start};
            std::memcpy(node.data(), &header, sizeof header);
            std::memcpy(node.data() + sizeof header, &ref, sizeof ref);
            nodes.push_back(std::move(node));
        }
        // Mapped last first, so that a later node placed over an earlier one does not hide it.
        for (size_t i = nodes.size(); i-- > 0;) fake::current().map_phys(sc.node_addresses[i], nodes[i].data(), nodes[i].size());
        page->hdr.boot_data_head = sc.node_addresses.empty() ? 0 : sc.node_addresses[0];
    }

    // The usable regions by the rules of the memory description in use.
    static std::vector<mem_range> usable(const scenario& sc) {
        std::vector<mem_range> out;
        if (!sc.firmware) {
            for (const e820_record& r : sc.table) if (r.type == AddressRangeMemory) out.push_back({r.start, r.size});
            return out;
        }
        bool reliable = false;
        // Looks at all descriptors before filtering, because a mark on an unusable one counts too.
        for (const auto& d : sc.descriptors) reliable |= (d.attribute & MORE_RELIABLE) != 0;
        for (const auto& d : sc.descriptors) {
            if (d.type != EfiConventionalMemory && d.type != EfiUnacceptedMemoryType) continue;
            if (sc.keep_soft_reserved && (d.attribute & SOFT_RESERVED)) continue;
            if (reliable && !(d.attribute & MORE_RELIABLE)) continue;
            out.push_back({d.start, d.pages * 4096});
        }
        return out;
    }

    std::vector<mem_range> avoided(const scenario& sc) const {
        std::vector<mem_range> out = {{sc.input, sc.output + sc.unpack_area - sc.input}, sc.initrd,
                                      {reinterpret_cast<uptr>(cmdline_text.c_str()), cmdline_text.size() + 1},
                                      {reinterpret_cast<uptr>(page.get()), 4096}};
        // Regions after the fourth are never recorded; they make the placement refuse, so no slot
        // has to be checked against them.
        for (size_t i = 0; i < sc.memmap.size() && i < 4; ++i) out.push_back(sc.memmap[i]);
        for (size_t i = 0; i < sc.node_addresses.size(); ++i) {
            out.push_back({sc.node_addresses[i], sizeof(boot_data_node) + sizeof(node_reference)});
            out.push_back(sc.node_targets[i]);
        }
        return out;
    }
};

// Ranges are half-open, so touching ones do not overlap. A range of size 0 still counts when it
// lies strictly inside the span. The sum must not wrap; the drawn ranges stay far below 2^64.
bool overlaps(mem_range r, u64 start, u64 end) { return r.start < end && start < r.start + r.size; }

TEST_F(KaslrProperty, RandomMapsPlaceOnlyOnFreeUsableMemory) {
    // The fixed seed gives the same thousand scenarios on every run, so a failing iteration can be
    // repeated.
    std::mt19937_64 rng(0x6b61736c72);
    int placed = 0, compared_exactly = 0;
    for (int iteration = 0; iteration < 1000; ++iteration) {
        scenario sc = draw_scenario(rng);
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        u64 pick = rng(), virtual_pick = rng();
        apply(sc);
        scripted_physical = {pick};
        scripted_virtual = {virtual_pick};
        placement_result r = place(sc.output, sc.size, sc.input);

        // The virtual base lies in the kernel's window.
        EXPECT_EQ(r.virtual_base % (2 * MiB), 0u);
        EXPECT_GE(r.virtual_base, KERNEL_WINDOW_START);
        EXPECT_LE(r.virtual_base + sc.size, GiB);

        u64 minimum = align_up(std::min(sc.output, KASLR_SEARCH_FLOOR_MAX), 2 * MiB);
        u64 limit = sc.mem_option ? std::min(sc.mem_option, MEMORY_LIMIT_4_LEVEL) : MEMORY_LIMIT_4_LEVEL;
        EXPECT_EQ(memory_limit, limit);
        std::vector<mem_range> regions = usable(sc), keep_free = avoided(sc);
        auto slot_is_sound = [&](u64 slot) {
            u64 end = slot + sc.size;
            bool in_region = false;
            // The buffer must fit inside one region; two adjoining regions are not joined.
            for (mem_range m : regions) in_region |= m.start <= slot && end <= m.start + m.size;
            bool clear = true;
            for (mem_range a : keep_free) clear &= !overlaps(a, slot, end);
            return slot % (2 * MiB) == 0 && slot >= minimum && end <= limit && in_region && clear;
        };

        // Every slot of every area is sound, and the pick is the drawn slot.
        std::set<u64> slots;
        // Overlapping regions can record the same address twice. This list keeps such duplicates
        // in table order, because the pick counts them too, while the set drops them for the
        // comparison with the reference.
        std::vector<u64> in_order;
        u64 sum = 0;
        for (const slot_area& area : recorded_areas()) {
            sum += area.slot_count;
            ASSERT_GT(area.slot_count, 0u);
            u64 last = area.start + (area.slot_count - 1) * 2 * MiB;
            EXPECT_TRUE(slot_is_sound(area.start)) << hex(area.start);
            EXPECT_TRUE(slot_is_sound(last)) << hex(last);
            // A whole area is one free span: checking its ends and the span suffices.
            for (mem_range a : keep_free) EXPECT_FALSE(overlaps(a, area.start, last + sc.size)) << hex(a.start);
            // The cap bounds the work but is out of reach for drawn maps: regions are at most 2
            // GiB, so an area has at most 1024 slots, and 100 areas give 102400.
            for (u64 i = 0; i < area.slot_count && in_order.size() < 200000; ++i) {
                slots.insert(area.start + i * 2 * MiB);
                in_order.push_back(area.start + i * 2 * MiB);
            }
        }
        EXPECT_EQ(total_slots, sum);
        if (sum != 0 && sum == in_order.size()) {
            u64 expected = in_order[pick % sum];
            // Slot address 0 doubles as the sign of failure, so picking it leaves the requested
            // output in place.
            EXPECT_EQ(r.output, expected != 0 ? expected : sc.output);
            if (r.output != sc.output) ++placed;
        } else if (sum == 0) {
            EXPECT_EQ(r.output, sc.output);
        }
        if (memmap_overflow) EXPECT_EQ(slot_area_count, 0u);

        // Without 1 GiB pages to keep and below the table's capacity, the areas hold exactly
        // the 2 MiB-aligned positions where the buffer fits in free usable memory.
        if (sc.huge_pages == 0 && slot_area_count < SLOT_AREA_CAPACITY && !memmap_overflow &&
            minimum + sc.size <= limit) {
            std::set<u64> reference;
            for (mem_range m : regions) {
                u64 end = std::min(m.start + m.size, limit);
                // Tries every 2 MiB step of each region with the soundness test. This is slow but
                // uses none of the placement's own splitting, so it shows slots that the placement
                // missed as well as ones it should not have recorded.
                for (u64 p = align_up(std::max(m.start, minimum), 2 * MiB); p + sc.size <= end; p += 2 * MiB) {
                    if (slot_is_sound(p)) reference.insert(p);
                }
            }
            EXPECT_EQ(slots, reference);
            ++compared_exactly;
        }

        // Every slot can be reached: the first, the last and the first of each area.
        if (sum != 0 && sum == in_order.size() && iteration % 4 == 0) {
            std::vector<u64> picks = {0, sum - 1};
            // k runs as the sum of the slot counts so far, which is the pick for an area's first
            // slot: counts of 3 and 1 give 0 and 3. The picks are collected before the loop below
            // because apply() clears the slot table.
            for (u64 k = 0, i = 0; i < slot_area_count && i < 8; k += slot_area_table[i].slot_count, ++i) picks.push_back(k);
            for (u64 k : picks) {
                apply(sc);
                scripted_physical = {k};
                scripted_virtual = {0};
                u64 expected = in_order[k] != 0 ? in_order[k] : sc.output;
                EXPECT_EQ(place(sc.output, sc.size, sc.input).output, expected) << "pick " << k;
            }
        }
    }
    // The draw must exercise the interesting paths, not only refusals.
    EXPECT_GT(placed, 250);
    EXPECT_GT(compared_exactly, 250);
}

}  // namespace
