// The unpack entry of the legacy paths, run whole on a small fake machine: 1 MiB of low memory
// (BIOS areas with a root pointer, both text screens), a UART, both CRT controllers, a kernel
// buffer behind the output address, and the demo kernel's real payload. The placement, the
// ACPI lookup and the unpacker are the real ones; only the boot random value is scripted (this
// test links tests/fakes/fake_random.cpp), so that a randomised placement is known in advance.
#include "boot/entry/unpack_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/unpack.h"
#include "boot/entry/unpack_area_check.h"
#include "include/loader_ranges.h"
#include "boot/placement/idt.h"
#include "boot/placement/kaslr.h"
#include "boot/placement/paging_mode.h"
#include "boot/placement/placement_check.h"
#include "include/boot_info.h"
#include "tests/core/payload_fixture.h"
#include "tests/fakes/fake_hw.h"
#include "tests/fakes/fake_random.h"
#include "tests/placement/kaslr_state.h"

#include "payload_sizes.h"

namespace pf = payload_fixture;

// The image's payload size symbols (payload_data is in unpack_image_payload.S).
extern "C" const u32 payload_packed_size = PAYLOAD_PACKED_SIZE;
// The explicit extern gives this initialised const external linkage, which a const at namespace
// scope lacks by default, so the code under test can link against it.
extern "C" const u32 payload_unpacked_size = PAYLOAD_UNPACKED_SIZE;

namespace {
using fake::scripted_physical;
using fake::scripted_virtual;
}  // namespace

namespace {

// Mapped at physical address 0, so an offset into the vector is also the physical address. 1 MiB
// is enough to hold both text screens and the root pointer at 0xe0010.
constexpr u64 LOW_MEMORY_SIZE = 0x100000;
constexpr u64 BIOS_RSDP = 0xe0010;             // a valid ACPI 1.0 root pointer without an RSDT
constexpr u64 COLOUR_SCREEN = 0xb8000;
constexpr u64 MONO_SCREEN = 0xb0000;
constexpr u64 SCREEN_AREA_END = 0xc0000;
// Splits into a low half of 0x20000 and a high half of 1. With the high half cleared, the same
// page points into low memory instead.
constexpr u64 HIGH_CMDLINE = 0x100020000;      // above 4 GiB: its high half is in the page
constexpr u64 LOW_HALF_OF_HIGH_CMDLINE = 0x20000;
constexpr u64 OUTPUT = 0x3200000;
constexpr u32 UNPACK_AREA = 0x448a000;
// The demo payload is far below KERNEL_MIN_BUFFER_SIZE.
constexpr u64 DEMO_BUFFER_SIZE = 0x3a00000;
// Guarantees that the minimum decides the buffer size for the demo payload. DEMO_BUFFER_SIZE can
// therefore be a constant, and the randomised run can offer a memory range of exactly that size.
static_assert(PAYLOAD_UNPACKED_SIZE < KERNEL_MIN_BUFFER_SIZE);

// Both strings carry the blank lines the console puts around a message, because the serial log is
// compared whole. The screen comparisons leave them out.
const std::string NOKASLR_LOG = "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n";
const std::string HALT_TAIL = "\n\n -- System halted";

// The ELF file is read and parsed on the first call and then shared by the tests, which only read
// it.
const pf::elf_image& demo_elf() {
    static const pf::elf_image e = pf::read_elf(pf::read_file(DEMO_ELF_PATH));
    return e;
}
// Distance of the ELF entry point from the load address. Added to the physical output address it
// gives the value unpack_kernel must return, whichever virtual base was chosen.
u64 demo_entry_offset() { return demo_elf().entry - KERNEL_LOAD_ADDRESS; }

// Shared fixture for the runs and for the checks called directly. The code under test keeps its
// state in globals, so SetUp puts those back to a known start and TearDown drops the ones that
// refer to this object or its fakes.
class UnpackEntry : public ::testing::Test {
protected:
    // make_unique value-initialises the page, so what a test leaves alone starts at zero: no
    // command line, no memory records, a clear sentinel.
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();
    std::vector<u8> low = std::vector<u8>(LOW_MEMORY_SIZE);
    std::vector<u8> high_cmdline = std::vector<u8>(0x1000);
    // Stays empty until map_kernel_buffer is called, because each test chooses the physical
    // address the buffer is to appear at.
    std::vector<u8> kernel;
    // Owns the characters that the page refers to by address only, so it has to stay unchanged
    // from set_cmdline to the end of the run.
    std::string cmdline_text;
    fake::uart serial;
    fake::crt_controller colour_crt, mono_crt;

    void SetUp() override {
        // Comes first, since the mappings, devices and CPUID values below are added to the machine
        // this leaves.
        fake::reset();
        fake::machine& m = fake::current();
        m.map_phys(0, low.data(), low.size());
        m.map_phys(HIGH_CMDLINE, high_cmdline.data(), high_cmdline.size());
        place_bios_rsdp();
        m.attach(SERIAL_PORT_FIRST, 8, &serial);
        m.attach(0x3d4, 2, &colour_crt);
        m.attach(0x3b4, 2, &mono_crt);
        m.set_cpuid(0x21, 0, {});  // not a trust domain
        // Sets the port up in advance, so that messages reach the fake UART even when the command
        // line has no earlyprintk or when a check is called without the entry. The bytes and port
        // writes of the set-up are then discarded, leaving only what the test itself causes.
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        serial.sent.clear();
        m.port_writes.clear();

        // A colour 80 by 25 text screen is the default; the screen cases overwrite these three
        // fields.
        page->screen.video_mode = 3;
        page->screen.text_columns = 80;
        page->screen.text_lines = 25;
        page->hdr.unpack_area_size = UNPACK_AREA;

        reset_kaslr_state();
        unpack_heap = {};
        five_level_paging = 0;
        ignored_nmi_count = 0;
        // A value left over from a failed test would otherwise be drawn by the next one and move
        // its kernel.
        scripted_physical.clear();
        scripted_virtual.clear();
    }
    // The page, the UART and the CRT controllers die with the fixture, so the globals that may
    // refer to them are cleared here and not left to the next SetUp.
    void TearDown() override {
        console = {};
        port_io = {};
        active_boot_info = nullptr;
        ignored_nmi_count = 0;
    }

    // Writes a 20-byte ACPI 1.0 root pointer on a 16-byte boundary, where a BIOS-area scan looks
    // for one. The revision and RSDT address stay zero from the fresh vector.
    void place_bios_rsdp() {
        u8* r = low.data() + BIOS_RSDP;
        std::memcpy(r, "RSD PTR ", 8);
        std::memcpy(r + 9, "FAKEVM", 6);
        u8 sum = 0;
        for (int i = 0; i < 20; ++i) sum = u8(sum + r[i]);
        // The 20 bytes must add up to 0 modulo 256. The two texts sum to 985, which is 217 modulo
        // 256, so the checksum becomes 39 and the total 1024. Byte 8 is still zero while the sum
        // is taken.
        r[8] = u8(-sum);
    }
    // The boot page holds the address in two 32-bit halves. Both are needed here because a host
    // pointer commonly lies above 4 GiB.
    void set_cmdline(const std::string& text) {
        cmdline_text = text;
        u64 address = reinterpret_cast<uptr>(cmdline_text.c_str());
        page->hdr.cmdline_address = u32(address);
        page->cmdline_address_high = u32(address >> 32);
    }
    // The extra byte copies the terminating NUL, which ends the command line for its reader.
    static void write_text(u8* at, const std::string& text) { std::memcpy(at, text.c_str(), text.size() + 1); }
    // Assigns before mapping, because assign may move the storage and leave an earlier mapping
    // pointing at freed memory. The zero fill lets a test see whether anything was written.
    // Returning pa allows the call to sit inside run().
    u64 map_kernel_buffer(u64 pa) {
        kernel.assign(DEMO_BUFFER_SIZE, 0);
        fake::current().map_phys(pa, kernel.data(), kernel.size());
        return pa;
    }

    // Returns the kernel's entry address. A run that ends in a halt leaves by the exception
    // fake::halted instead, and the fixture's state can still be inspected afterwards.
    u64 run(u64 output) { return unpack_kernel(page.get(), output); }
    // The serial text with the UART's carriage returns taken out.
    std::string log() const {
        std::string text;
        for (char ch : serial.sent)
            if (ch != '\r') text += ch;
        return text;
    }
    bool log_ends_with(const std::string& tail) const {
        std::string text = log();
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    // The characters of the text cells of a screen.
    std::string screen_text(u64 base) const {
        std::string text;
        // A cell is two bytes, character first and attribute second, hence the step of 2. Cells
        // never written hold 0 and are skipped, so line breaks leave no trace in the result. The
        // size is fixed at 80 by 25, the only size the tests read back.
        for (u64 cell = base; cell < base + 80 * 25 * 2; cell += 2)
            if (low[cell] != 0) text += char(low[cell]);
        return text;
    }
    bool screen_area_untouched() const {
        // Looks at every byte from the monochrome buffer to the end of the colour one, attributes
        // included, so a stray write outside the visible 25 lines is caught as well.
        for (u64 a = MONO_SCREEN; a < SCREEN_AREA_END; ++a)
            if (low[a] != 0) return false;
        return true;
    }
    // Both ends of the range are included, so an index port and its data port are asked about as
    // (0x3d4, 0x3d5).
    bool wrote_port(u16 first, u16 last) const {
        for (const fake::port_write& w : fake::current().port_writes)
            if (w.port >= first && w.port <= last) return true;
        return false;
    }
    bool idt_torn_down() const {
        const fake::machine& m = fake::current();
        // idt_set is what separates a table that was replaced by an empty one from a machine on
        // which no table was ever loaded.
        return m.idt_set && m.idt.limit == 0 && m.idt.base == 0;
    }
    void expect_kernel_relocated_for(u64 virtual_base) {
        // The last argument is the relocation distance: for a virtual base equal to
        // KERNEL_LOAD_ADDRESS it is 0 and the kernel must match its link-time contents. The
        // prediction is made from the ELF file, independently of the unpacker.
        pf::predicted_kernel k =
            pf::predict(demo_elf(), KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE, virtual_base - KERNEL_LOAD_ADDRESS);
        for (auto [begin, end] : k.ranges) {
            // Starting at end means "no difference found". Recording only the first mismatch gives
            // one failure per segment with its offset, where a check per byte could give millions.
            u64 first_difference = end;
            for (u64 i = begin; i < end; ++i)
                if (kernel[i] != k.image[i]) {
                    first_difference = i;
                    break;
                }
            EXPECT_EQ(first_difference, end) << "segment [" << std::hex << begin << ", " << end << ")";
        }
    }
};

// ---- the memory-encryption request ----

struct mem_encrypt_case {
    // Also becomes the suffix of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    const char* cmdline;  // nullptr: no command line at all
    // The flag as the loader hands it over, and below it the flag expected after the run.
    bool loader_requested;
    bool requested;
};

class UnpackEntryMemEncrypt : public UnpackEntry, public ::testing::WithParamInterface<mem_encrypt_case> {};

// The first "on" is compared with the first "off", and the request is set if "on" comes later or
// stands alone. In "on off on" the first "on" precedes the first "off", so nothing is set although
// the last word is "on". An "off" merely adds no request; it does not clear the loader's flag.
TEST_P(UnpackEntryMemEncrypt, FirstWordsDecideAndTheLoaderRequestIsNeverWithdrawn) {
    const mem_encrypt_case& c = GetParam();
    if (c.cmdline) set_cmdline(c.cmdline);
    // Other extended flags pass through whatever happens to the request.
    constexpr u16 OTHER_FLAGS = 0x0003;
    page->hdr.extended_loader_flags = u16(OTHER_FLAGS | (c.loader_requested ? EXT_FLAG_MEM_ENCRYPT : 0));
    run(map_kernel_buffer(OUTPUT));
    EXPECT_EQ(page->hdr.extended_loader_flags, u16(OTHER_FLAGS | (c.requested ? EXT_FLAG_MEM_ENCRYPT : 0)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackEntryMemEncrypt,
    ::testing::Values(
        mem_encrypt_case{.name = "off_then_on", .cmdline = "mem_encrypt=off nokaslr mem_encrypt=on",
                         .loader_requested = false, .requested = true},
        mem_encrypt_case{.name = "on_then_off", .cmdline = "mem_encrypt=on nokaslr mem_encrypt=off",
                         .loader_requested = false, .requested = false},
        mem_encrypt_case{.name = "first_on_before_first_off",
                         .cmdline = "mem_encrypt=on mem_encrypt=off mem_encrypt=on nokaslr",
                         .loader_requested = false, .requested = false},
        mem_encrypt_case{.name = "on_alone", .cmdline = "nokaslr mem_encrypt=on", .loader_requested = false,
                         .requested = true},
        mem_encrypt_case{.name = "off_alone_keeps_loader_request", .cmdline = "mem_encrypt=off nokaslr",
                         .loader_requested = true, .requested = true},
        mem_encrypt_case{.name = "neither_keeps_clear", .cmdline = "nokaslr", .loader_requested = false,
                         .requested = false},
        mem_encrypt_case{.name = "neither_keeps_loader_request", .cmdline = "nokaslr", .loader_requested = true,
                         .requested = true},
        mem_encrypt_case{.name = "no_cmdline_keeps_clear", .cmdline = nullptr, .loader_requested = false,
                         .requested = false},
        mem_encrypt_case{.name = "no_cmdline_keeps_loader_request", .cmdline = nullptr, .loader_requested = true,
                         .requested = true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sanitising: after the request is read, before the screen and the root pointer ----

struct sanitise_case {
    const char* name;
    // Any nonzero value here marks a page whose unknown fields were not cleared by the loader; the
    // two cases use 0xff and 0.
    u8 sentinel;
    bool cleared;
};

class UnpackEntrySanitise : public UnpackEntry, public ::testing::WithParamInterface<sanitise_case> {};

// The command line lies above 4 GiB; sanitising clears its high half, and at the low half alone
// lies a line that asks the opposite. Only a decision taken on the page as handed over sets the
// flag. A loader's root pointer is cleared with the rest, so the BIOS one is found instead.
TEST_P(UnpackEntrySanitise, RequestIsReadOnThePageAsHandedOver) {
    const sanitise_case& c = GetParam();
    // Off before on means the request is set; the line at the low address has them the other way
    // round and would leave it clear. Both contain nokaslr, so the output address stays put
    // whichever line is read after sanitising.
    write_text(high_cmdline.data(), "mem_encrypt=off mem_encrypt=on nokaslr");
    write_text(low.data() + LOW_HALF_OF_HIGH_CMDLINE, "mem_encrypt=on mem_encrypt=off nokaslr");
    page->hdr.cmdline_address = u32(HIGH_CMDLINE);
    page->cmdline_address_high = u32(HIGH_CMDLINE >> 32);
    constexpr u64 LOADER_RSDP = 0x7fe0000;
    page->rsdp_physical_address = LOADER_RSDP;
    // Stands for the fields sanitising wipes. Any nonzero value would do, since the page starts
    // out zero.
    page->display_edid[0] = 0x55;
    page->sanitise_sentinel = c.sentinel;

    EXPECT_EQ(run(map_kernel_buffer(OUTPUT)), OUTPUT + demo_entry_offset());

    // The page began with no extended flags, so this compares the whole field. It also shows that
    // the flag survives sanitising, as do the low command line address and the screen size checked
    // below.
    EXPECT_EQ(page->hdr.extended_loader_flags, EXT_FLAG_MEM_ENCRYPT);
    EXPECT_EQ(page->sanitise_sentinel, c.cleared ? 0 : c.sentinel);
    EXPECT_EQ(page->cmdline_address_high, c.cleared ? 0u : u32(HIGH_CMDLINE >> 32));
    EXPECT_EQ(page->display_edid[0], c.cleared ? 0 : 0x55);
    EXPECT_EQ(page->hdr.cmdline_address, u32(HIGH_CMDLINE));
    EXPECT_EQ(page->rsdp_physical_address, c.cleared ? BIOS_RSDP : LOADER_RSDP);
    EXPECT_EQ(page->screen.text_columns, 80);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackEntrySanitise,
                         ::testing::Values(sanitise_case{.name = "sentinel_set", .sentinel = 0xff, .cleared = true},
                                           sanitise_case{.name = "sentinel_clear", .sentinel = 0, .cleared = false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the text screen ----

struct screen_case {
    const char* name;
    u8 video_mode, columns, lines;
    // The buffer and CRT port follow from the mode alone and are expected even in the cases where
    // a zero size suppresses the output.
    u64 memory;
    u16 crt_index;
    bool output;
};

class UnpackEntryScreen : public UnpackEntry, public ::testing::WithParamInterface<screen_case> {};

TEST_P(UnpackEntryScreen, ModeSelectsTheBufferAndAZeroSizeSilencesIt) {
    const screen_case& c = GetParam();
    page->screen.video_mode = c.video_mode;
    page->screen.text_columns = c.columns;
    page->screen.text_lines = c.lines;
    set_cmdline("nokaslr");
    run(map_kernel_buffer(OUTPUT));

    EXPECT_EQ(console.screen_memory, c.memory);
    EXPECT_EQ(console.crt_index_port, c.crt_index);
    // The serial port gets the full message in every case, so a silent screen is not mistaken for
    // a message that was never printed.
    EXPECT_EQ(log(), NOKASLR_LOG);
    if (c.output) {
        u64 other = c.memory == MONO_SCREEN ? COLOUR_SCREEN : MONO_SCREEN;
        EXPECT_EQ(screen_text(c.memory), "KASLR disabled: 'nokaslr' on cmdline.");
        EXPECT_EQ(screen_text(other), "");
        EXPECT_TRUE(wrote_port(c.crt_index, u16(c.crt_index + 1)));
        // The two controllers' index ports differ exactly in the bits of 0x60: 0x3d4 ^ 0x60 is
        // 0x3b4, and the reverse. The expression therefore names the controller that must be left
        // alone.
        EXPECT_FALSE(wrote_port(u16(c.crt_index ^ 0x60), u16((c.crt_index ^ 0x60) + 1)));
    } else {
        EXPECT_TRUE(screen_area_untouched());
        EXPECT_FALSE(wrote_port(0x3b4, 0x3b5));
        EXPECT_FALSE(wrote_port(0x3d4, 0x3d5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackEntryScreen,
    ::testing::Values(screen_case{.name = "colour", .video_mode = 3, .columns = 80, .lines = 25,
                                  .memory = COLOUR_SCREEN, .crt_index = 0x3d4, .output = true},
                      screen_case{.name = "monochrome", .video_mode = 7, .columns = 80, .lines = 25,
                                  .memory = MONO_SCREEN, .crt_index = 0x3b4, .output = true},
                      screen_case{.name = "no_lines", .video_mode = 3, .columns = 80, .lines = 0,
                                  .memory = COLOUR_SCREEN, .crt_index = 0x3d4, .output = false},
                      screen_case{.name = "no_columns", .video_mode = 7, .columns = 0, .lines = 25,
                                  .memory = MONO_SCREEN, .crt_index = 0x3b4, .output = false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the kernel buffer size ----

TEST(KernelBufferSize, IsTheUnpackedSizeAtLeastTheMinimumRoundedTo2MiB) {
    // The cases sit on either side of a 2 MiB boundary: 0x3a00000 is kept, while one byte more
    // gives 0x3c00000. Small sizes, zero included, are lifted to the minimum before rounding,
    // which yields 0x3a00000.
    struct {
        u32 unpacked;
        u64 size;
    } cases[] = {
        {.unpacked = 0, .size = 0x3a00000},
        {.unpacked = PAYLOAD_UNPACKED_SIZE, .size = 0x3a00000},
        {.unpacked = 0x3830000, .size = 0x3a00000},
        {.unpacked = 0x3a00000, .size = 0x3a00000},
        {.unpacked = 0x3a00001, .size = 0x3c00000},
        {.unpacked = 0x4400000, .size = 0x4400000},
    };
    for (const auto& c : cases) EXPECT_EQ(kernel_buffer_size(c.unpacked), c.size) << std::hex << c.unpacked;
}

// ---- the placement checks ----

struct placement_check_case {
    const char* name;
    // In the order check_kernel_placement takes them.
    u64 output, virtual_base, buffer_size, heap_address;
    const char* message;  // nullptr: the placement passes
};

class PlacementCheck : public UnpackEntry, public ::testing::WithParamInterface<placement_check_case> {};

TEST_P(PlacementCheck, HaltsWithTheFirstFailedChecksMessage) {
    const placement_check_case& c = GetParam();
    // Calls the check directly, without the entry around it, so the log contains its message and
    // nothing else, and a passing placement must log nothing.
    auto check = [&] { check_kernel_placement(c.output, c.virtual_base, c.buffer_size, c.heap_address); };
    if (!c.message) {
        EXPECT_NO_THROW(check());
        EXPECT_EQ(log(), "");
        return;
    }
    EXPECT_THROW(check(), fake::halted);
    EXPECT_EQ(log(), "\n\n" + std::string(c.message) + HALT_TAIL);
}

// The limit is 64 TiB. This heap ends exactly there and passes, while the one below starts there
// and is refused.
constexpr u64 HEAP_BELOW_LIMIT = (u64(1) << 46) - UNPACK_HEAP_SIZE;
constexpr u64 HEAP_AT_LIMIT = u64(1) << 46;

// Where several values are wrong, the message shows the order: output alignment comes first, and
// the heap limit comes before the mapping area. The area ends at 1 GiB inclusive: 0x3bc00000 +
// 0x4400000 is 0x40000000 and passes, 0x3c000000 gives 0x40400000 and halts. The last case shows
// that only the virtual range is bound by it, as its output lies above 4 GiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementCheck,
    ::testing::Values(
        placement_check_case{.name = "misaligned_output", .output = 0x1100000, .virtual_base = 0x1000000,
                             .buffer_size = 0x4400000, .heap_address = HEAP_BELOW_LIMIT,
                             .message = "Destination physical address inappropriately aligned"},
        placement_check_case{.name = "misaligned_output_is_reported_first", .output = 0x1001000,
                             .virtual_base = 0x3c001000, .buffer_size = 0x4400000, .heap_address = HEAP_AT_LIMIT,
                             .message = "Destination physical address inappropriately aligned"},
        placement_check_case{.name = "misaligned_virtual_base", .output = 0x1000000, .virtual_base = 0x1001000,
                             .buffer_size = 0x4400000, .heap_address = HEAP_BELOW_LIMIT,
                             .message = "Destination virtual address inappropriately aligned"},
        placement_check_case{.name = "heap_at_64_tib", .output = 0x1000000, .virtual_base = 0x1000000,
                             .buffer_size = 0x4400000, .heap_address = HEAP_AT_LIMIT,
                             .message = "Destination address too large"},
        placement_check_case{.name = "heap_is_checked_before_the_mapping_area", .output = 0x1000000,
                             .virtual_base = 0x3c000000, .buffer_size = 0x4400000, .heap_address = HEAP_AT_LIMIT,
                             .message = "Destination address too large"},
        placement_check_case{.name = "beyond_the_mapping_area", .output = 0x1000000, .virtual_base = 0x3c000000,
                             .buffer_size = 0x4400000, .heap_address = HEAP_BELOW_LIMIT,
                             .message = "Destination virtual address is beyond the kernel mapping area"},
        placement_check_case{.name = "ending_at_1_gib", .output = 0x1000000, .virtual_base = 0x3bc00000,
                             .buffer_size = 0x4400000, .heap_address = HEAP_BELOW_LIMIT, .message = nullptr},
        placement_check_case{.name = "high_output", .output = 0x17fe00000, .virtual_base = 0x1000000,
                             .buffer_size = 0x3f000000, .heap_address = HEAP_BELOW_LIMIT, .message = nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- whole runs ----

TEST_F(UnpackEntry, NokaslrKeepsTheOutputAndTheLinkVirtualBase) {
    set_cmdline("nokaslr");
    // The randomised flag is set beforehand to show that the run clears a stale one, and the
    // second flag to show that its neighbours are kept.
    page->hdr.loader_flags = LOADER_FLAG_RANDOMISED | LOADER_FLAG_CODE_ABOVE_1M;
    EXPECT_EQ(run(map_kernel_buffer(OUTPUT)), OUTPUT + demo_entry_offset());
    expect_kernel_relocated_for(KERNEL_LOAD_ADDRESS);
    EXPECT_EQ(page->hdr.loader_flags, LOADER_FLAG_CODE_ABOVE_1M);
    EXPECT_EQ(log(), NOKASLR_LOG);
    EXPECT_EQ(page->rsdp_physical_address, BIOS_RSDP);
    EXPECT_EQ(active_boot_info, page.get());
    // The run must point the heap at the static storage itself, since SetUp left its bounds empty.
    EXPECT_EQ(unpack_heap.heap_start, reinterpret_cast<uptr>(unpack_heap_storage));
    EXPECT_EQ(unpack_heap.heap_end, unpack_heap.heap_start + UNPACK_HEAP_SIZE);
    EXPECT_TRUE(idt_torn_down());
}

// One usable range exactly the buffer's size at 1 GiB, and the last virtual slot, whose buffer
// ends exactly at the end of the kernel mapping area.
TEST_F(UnpackEntry, RandomisedPlacementEndingAt1GiBIsUnpackedThere) {
    constexpr u64 REGION = 0x40000000;
    // Works out as 0x3c600000; one 2 MiB slot higher, the buffer would cross 1 GiB.
    constexpr u64 LAST_VIRTUAL_BASE = 0x40000000 - DEMO_BUFFER_SIZE;
    set_cmdline("console=tty0");
    // The range holds the buffer exactly once, so there is a single physical slot and the scripted
    // index 0 selects it.
    page->memory_table[0] = {.start = REGION, .size = DEMO_BUFFER_SIZE, .type = AddressRangeMemory};
    page->memory_table_count = 1;
    scripted_physical = {0};
    // The random value is a slot number, counted in 2 MiB steps from the start of the kernel
    // window, so the wanted base is converted back into one.
    scripted_virtual = {(LAST_VIRTUAL_BASE - KERNEL_WINDOW_START) / SZ_2M};

    // The buffer is mapped at the region only, while the run is still given OUTPUT, so a kernel
    // left at the original address would not show up in the vector.
    map_kernel_buffer(REGION);
    EXPECT_EQ(run(OUTPUT), REGION + demo_entry_offset());
    expect_kernel_relocated_for(LAST_VIRTUAL_BASE);
    EXPECT_EQ(page->hdr.loader_flags, LOADER_FLAG_RANDOMISED);
    EXPECT_EQ(log(), "");
    // Empty queues show that the placement consumed both scripted values.
    EXPECT_TRUE(scripted_physical.empty());
    EXPECT_TRUE(scripted_virtual.empty());
    EXPECT_TRUE(idt_torn_down());
}

TEST_F(UnpackEntry, MisalignedOutputHaltsBeforeAnythingIsUnpacked) {
    // 0x3300000 is a multiple of 1 MiB but not of 2 MiB. With nokaslr the address is not replaced
    // by a random one, so it reaches the placement check as given.
    constexpr u64 MISALIGNED = OUTPUT + 0x100000;
    set_cmdline("nokaslr");
    EXPECT_THROW(run(map_kernel_buffer(MISALIGNED)), fake::halted);
    EXPECT_EQ(log(), NOKASLR_LOG + "\n\nDestination physical address inappropriately aligned" + HALT_TAIL);
    EXPECT_NE(screen_text(COLOUR_SCREEN).find("Destination physical address inappropriately aligned"),
              std::string::npos);
    // ASSERT stops at the first nonzero byte; EXPECT would go on through a buffer of some 60
    // million.
    for (u8 byte : kernel) ASSERT_EQ(byte, 0);
    // The entry loads its empty table only after unpacking, so a halt in the placement check must
    // come before any table load.
    EXPECT_FALSE(fake::current().idt_set);
}

struct nmi_case {
    const char* name;
    i32 count;
    const char* report;
};

class UnpackEntryNmis : public UnpackEntry, public ::testing::WithParamInterface<nmi_case> {};

TEST_P(UnpackEntryNmis, AreReportedLastAfterTheTableIsTornDown) {
    const nmi_case& c = GetParam();
    set_cmdline("nokaslr");
    // Set before the run as if the interrupts had already arrived; the entry must report the count
    // and not start it again from zero.
    ignored_nmi_count = c.count;
    EXPECT_EQ(run(map_kernel_buffer(OUTPUT)), OUTPUT + demo_entry_offset());
    // The whole log is compared, which fixes the report's place after the KASLR message. The count
    // of 12 checks that more than one decimal digit is printed in the right order.
    EXPECT_EQ(log(), NOKASLR_LOG + c.report);
    EXPECT_TRUE(idt_torn_down());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackEntryNmis,
                         ::testing::Values(nmi_case{.name = "none", .count = 0, .report = ""},
                                           nmi_case{.name = "two", .count = 2,
                                                    .report = "Spurious early NMIs ignored: 2\n"},
                                           nmi_case{.name = "twelve", .count = 12,
                                                    .report = "Spurious early NMIs ignored: 12\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the unpack area against the memory table ----

TEST(MemoryTableCovers, UsableRecordsThatTouchJoin) {
    constexpr u64 MiB = 0x100000;
    struct record {
        u64 start, size;
        // 1 is usable memory and 2 is reserved, as in the firmware's memory map.
        u32 type;
    };
    struct cover_case {
        const char* name;
        std::vector<record> table;
        // The end is exclusive: a record of 89 MiB starting at 1 MiB covers up to 90 MiB, and one
        // byte less does not. An empty range counts as covered even where no record lies.
        u64 start, end;
        bool covered;
    } cases[] = {
        {.name = "empty table says nothing", .table = {}, .start = 16 * MiB, .end = 90 * MiB, .covered = true},
        {.name = "one record", .table = {{0, 640 * 1024, 1}, {MiB, 511 * MiB, 1}}, .start = 16 * MiB, .end = 90 * MiB, .covered = true},
        {.name = "ends exactly at the end", .table = {{MiB, 89 * MiB, 1}}, .start = 16 * MiB, .end = 90 * MiB, .covered = true},
        {.name = "64 MiB machine", .table = {{0, 640 * 1024, 1}, {MiB, 63 * MiB, 1}}, .start = 16 * MiB, .end = 74 * MiB, .covered = false},
        {.name = "one byte short", .table = {{MiB, 89 * MiB - 1, 1}}, .start = 16 * MiB, .end = 90 * MiB, .covered = false},
        {.name = "adjacent records join, in any order", .table = {{40 * MiB, 60 * MiB, 1}, {MiB, 39 * MiB, 1}}, .start = 16 * MiB, .end = 90 * MiB, .covered = true},
        {.name = "overlapping records join", .table = {{MiB, 50 * MiB, 1}, {30 * MiB, 70 * MiB, 1}}, .start = 16 * MiB, .end = 90 * MiB, .covered = true},
        {.name = "a reserved hole", .table = {{MiB, 39 * MiB, 1}, {40 * MiB, MiB, 2}, {41 * MiB, 60 * MiB, 1}}, .start = 16 * MiB, .end = 90 * MiB, .covered = false},
        {.name = "a hole between records", .table = {{MiB, 39 * MiB, 1}, {41 * MiB, 60 * MiB, 1}}, .start = 16 * MiB, .end = 90 * MiB, .covered = false},
        {.name = "only reserved memory", .table = {{0, 4096 * MiB, 2}}, .start = 16 * MiB, .end = 90 * MiB, .covered = false},
        {.name = "size running past 2^64", .table = {{MiB, ~u64(0), 1}}, .start = 16 * MiB, .end = ~u64(0), .covered = true},
        {.name = "above 4 GiB", .table = {{MiB, 3 * 1024 * MiB, 1}, {4096 * MiB, 4096 * MiB, 1}}, .start = 4200 * MiB, .end = 4300 * MiB, .covered = true},
        {.name = "empty range", .table = {{MiB, MiB, 1}}, .start = 90 * MiB, .end = 90 * MiB, .covered = true},
    };
    // Some cases need more than one step through the table: with 40-100 MiB listed before 1-40
    // MiB, the first record only helps once the second has been used. A size that would run past
    // 2^64 has to be cut off at the top, not wrapped round to a small end.
    for (const cover_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page for each case keeps records of a longer table from showing up in a shorter
        // one.
        auto page = std::make_unique<boot_info_page>();
        for (size_t i = 0; i < c.table.size(); ++i) page->memory_table[i] = {c.table[i].start, c.table[i].size, c.table[i].type};
        page->memory_table_count = u8(c.table.size());
        EXPECT_EQ(memory_table_covers(*page, c.start, c.end), c.covered);
    }
}

TEST_F(UnpackEntry, UnpackAreaBeyondMemoryHaltsWithTheAreaNamed) {
    set_cmdline("earlyprintk=serial,0x3f8,115200");
    page->memory_table[0] = {0, 0x9fc00, AddressRangeMemory};
    page->memory_table[1] = {0x100000, 0x3f00000, AddressRangeMemory};  // 64 MiB of memory
    page->memory_table_count = 2;
    console = {.serial_base = 0x1234};  // what uncleared data may hold: the check starts afresh
    EXPECT_THROW(entry_check_unpack_area(page.get(), 0x1000000, 0x4a00000, 0x1060000, 0x10a0000), fake::halted);
    EXPECT_EQ(log(),
              "\n\nThe unpack area 0x0000000001000000 - 0x0000000004a00000 is not all usable memory in the loader's "
              "memory table.\n\nNot enough memory to unpack the kernel\n\n -- System halted");

    serial.sent.clear();
    page->memory_table[1].size = 0x7f00000;  // 128 MiB: the check returns, silently
    entry_check_unpack_area(page.get(), 0x1000000, 0x4a00000, 0x1060000, 0x10a0000);
    EXPECT_EQ(log(), "");
}

// ---- the unpack area against what the loader placed ----

TEST(LoaderRangesOverlap, SharedBytesOnlyAndNoEndIsEverComputed) {
    constexpr u64 MiB = 0x100000, GiB = 1024 * MiB, TOP = ~u64(0);
    struct overlap_case {
        const char* name;
        u64 a_start, a_size, b_start, b_size;
        bool overlap;
    } cases[] = {
        {.name = "none, below", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = MiB, .b_size = MiB, .overlap = false},
        {.name = "none, above", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 200 * MiB, .b_size = MiB, .overlap = false},
        {.name = "touching at the area's end", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 74 * MiB, .b_size = 190 * MiB, .overlap = false},
        {.name = "touching at the area's start", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 15 * MiB, .b_size = MiB, .overlap = false},
        {.name = "one byte into the area's end", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 74 * MiB - 1, .b_size = 2, .overlap = true},
        {.name = "one byte into the area's start", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 15 * MiB, .b_size = MiB + 1, .overlap = true},
        {.name = "contained", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 20 * MiB, .b_size = MiB, .overlap = true},
        {.name = "containing", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = MiB, .b_size = 255 * MiB, .overlap = true},
        {.name = "equal", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 16 * MiB, .b_size = 58 * MiB, .overlap = true},
        {.name = "initrd of size 0 inside", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 20 * MiB, .b_size = 0, .overlap = false},
        {.name = "area of size 0", .a_start = 20 * MiB, .a_size = 0, .b_start = 16 * MiB, .b_size = 58 * MiB, .overlap = false},
        {.name = "QEMU's initrd at 256 MiB reaching in", .a_start = 16 * MiB, .a_size = 0x3a00000, .b_start = 0x41d8000, .b_size = 190 * MiB, .overlap = true},
        {.name = "ending at 4 GiB, area below", .a_start = 3 * GiB, .a_size = GiB - MiB, .b_start = 4 * GiB - MiB, .b_size = MiB, .overlap = false},
        {.name = "across 4 GiB", .a_start = 4 * GiB - 2 * MiB, .a_size = 2 * MiB, .b_start = 4 * GiB - MiB, .b_size = 2 * MiB, .overlap = true},
        {.name = "starting at 4 GiB", .a_start = 4 * GiB - 2 * MiB, .a_size = 2 * MiB, .b_start = 4 * GiB, .b_size = MiB, .overlap = false},
        {.name = "32-bit wrap would fake an overlap", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 4 * GiB + 20 * MiB, .b_size = MiB, .overlap = false},
        {.name = "running to 2^64", .a_start = TOP - MiB, .a_size = MiB + 1, .b_start = TOP, .b_size = 1, .overlap = true},
        {.name = "size past 2^64 from below", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = MiB, .b_size = TOP, .overlap = true},
        {.name = "size past 2^64 from above", .a_start = 16 * MiB, .a_size = 58 * MiB, .b_start = 100 * MiB, .b_size = TOP, .overlap = false},
    };
    for (const overlap_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loader_ranges_overlap(c.a_start, c.a_size, c.b_start, c.b_size), c.overlap);
        EXPECT_EQ(loader_ranges_overlap(c.b_start, c.b_size, c.a_start, c.a_size), c.overlap);
    }
}

TEST(LoaderRangesOverlap, LegacyOutputAddressIsAlignedAndAtLeast16MiB) {
    EXPECT_EQ(legacy_output_address(0x100000, 0x200000), 0x1000000u);
    EXPECT_EQ(legacy_output_address(0x1100000, 0x200000), 0x1200000u);
    EXPECT_EQ(legacy_output_address(0x1000000, 0x200000), 0x1000000u);
    EXPECT_EQ(legacy_output_address(0x100001000, 0x200000), 0x100200000u);
}

// Pages at fake physical addresses: the chain's nodes, the command line and the page itself.
class LoaderDataInArea : public UnpackEntry {
protected:
    static constexpr u64 NODES = 0x2000000;  // 32 MiB: inside the unpack area below
    static constexpr u64 AREA = 0x1000000, AREA_SIZE = 0x3a00000;
    std::vector<u8> nodes = std::vector<u8>(0x1000);
    std::vector<u8> edge = std::vector<u8>(0x2000);  // the 4 KiB on either side of AREA

    void SetUp() override {
        UnpackEntry::SetUp();
        fake::current().map_phys(NODES, nodes.data(), nodes.size());
        fake::current().map_phys(AREA - 0x1000, edge.data(), edge.size());
    }
    boot_data_node* node_at(u64 offset) { return reinterpret_cast<boot_data_node*>(nodes.data() + offset); }
    std::string first_found(u64 page_address = 0x90000) {
        loader_range found{};
        if (!loader_data_in_area(*page, page_address, AREA, AREA_SIZE, &found)) return "nothing";
        return std::string(found.what) + " " + std::to_string(found.start) + "+" + std::to_string(found.size);
    }
};

TEST_F(LoaderDataInArea, NamesTheFirstThingThatLiesInTheArea) {
    set_cmdline("quiet");
    EXPECT_EQ(first_found(), "nothing");

    // The initrd by its 64-bit address: a low half inside the area with a high half that puts
    // it above 4 GiB is clear of it.
    page->hdr.initrd_address = 0x4000000;
    page->hdr.initrd_size = 0x1000;
    page->initrd_address_high = 1;
    EXPECT_EQ(first_found(), "nothing");
    page->initrd_address_high = 0;
    EXPECT_EQ(first_found(), "The initrd 67108864+4096");
    page->hdr.initrd_size = 0;  // no initrd
    EXPECT_EQ(first_found(), "nothing");

    EXPECT_EQ(first_found(AREA + AREA_SIZE - 1), "The boot information page 77594623+4096");
    EXPECT_EQ(first_found(AREA + AREA_SIZE), "nothing");

    // A chain of two nodes, the second a reference to an area inside the unpack area; the
    // nodes themselves lie inside it too, so the first node is named first.
    page->hdr.boot_data_head = NODES;
    *node_at(0) = {.next = NODES + 0x100, .type = NODE_PCI_ROM, .length = 0x20};
    *node_at(0x100) = {.next = 0, .type = NODE_REFERENCE, .length = sizeof(node_reference)};
    node_reference ref{.target_type = 1, .reserved_04 = 0, .target_length = 0x1000, .target_address = 0x3000000};
    std::memcpy(node_at(0x100)->data, &ref, sizeof ref);
    EXPECT_EQ(first_found(), "A boot data node 33554432+48");
}

TEST_F(LoaderDataInArea, ReferencedAreasAndTheCommandLineWithItsNulCount) {
    set_cmdline("quiet");
    // Nodes outside the area (in low memory) whose reference names an area inside it.
    page->hdr.boot_data_head = 0x80000;
    auto* node = reinterpret_cast<boot_data_node*>(low.data() + 0x80000);
    *node = {.next = 0x80000, .type = NODE_REFERENCE, .length = sizeof(node_reference)};  // a loop
    node_reference ref{.target_type = 1, .reserved_04 = 0, .target_length = 0x1000, .target_address = 0x3000000};
    std::memcpy(node->data, &ref, sizeof ref);
    EXPECT_EQ(first_found(), "A referenced area 50331648+4096");
    ref.target_address = AREA + AREA_SIZE;
    std::memcpy(node->data, &ref, sizeof ref);
    EXPECT_EQ(first_found(), "nothing");

    // A command line just below the area: it counts up to and with its NUL.
    write_text(edge.data() + 0x1000 - 6, "quiet");
    page->hdr.cmdline_address = u32(AREA - 6);
    page->cmdline_address_high = 0;
    EXPECT_EQ(first_found(), "nothing");
    write_text(edge.data() + 0x1000 - 5, "quiet");
    page->hdr.cmdline_address = u32(AREA - 5);
    EXPECT_EQ(first_found(), "The command line 16777211+6");
}

TEST_F(UnpackEntry, InitrdInTheUnpackAreaHaltsWithBothRangesAndTheAdvice) {
    set_cmdline("earlyprintk=serial,0x3f8,115200");
    page->hdr.initrd_address = 0x41d8000;  // QEMU's place for a 190 MiB initrd at 256 MiB
    page->hdr.initrd_size = 190 << 20;
    EXPECT_THROW(entry_check_unpack_area(page.get(), 0x1000000, 0x4a00000, 0x1060000, 0x10a0000), fake::halted);
    EXPECT_EQ(log(),
              "\n\nThe initrd 0x00000000041d8000 - 0x000000000ffd8000 overlaps the unpack area 0x0000000001000000 - "
              "0x0000000004a00000.\n" LOADER_RANGE_ADVICE
              "\n\nLoader data lies where the kernel is unpacked\n\n -- System halted");
    // The page the loader handed over is as it was: only the check's own copy was sanitised.
    EXPECT_EQ(page->hdr.initrd_address, 0x41d8000u);

    serial.sent.clear();
    page->hdr.initrd_address = 0x1080000;  // inside the loaded image's zero-initialised memory
    page->hdr.initrd_size = 0x1000;
    EXPECT_THROW(entry_check_unpack_area(page.get(), 0x4000000, 0x7a00000, 0x1060000, 0x10a0000), fake::halted);
    EXPECT_NE(log().find("The initrd 0x0000000001080000 - 0x0000000001081000 overlaps the image's own memory "
                         "0x0000000001060000 - 0x00000000010a0000"),
              std::string::npos);
}

}  // namespace
