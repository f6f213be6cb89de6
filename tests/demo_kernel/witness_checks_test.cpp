// The demo kernel's checks of what it received, on hand-overs built in host memory: each road's
// sound hand-over passes with the checks its road does not promise skipped, and damaging one
// field of a sound hand-over fails the check that guards it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo_kernel/checks.h"
#include "include/efi/kernel_tables.h"

namespace {

// What the checks reported, in order; the first failure ends the run as it ends the kernel.
struct report {
    // A check name lands in passed, or in failed for the first failure; skipped and notes hold the
    // name or label, then a colon, a space and the text.
    std::vector<std::string> passed, skipped, notes;
    // Empty means that no check failed, which is what the tests compare against for a sound
    // hand-over.
    std::string failed;
};
// The reporter is a set of plain functions with no context argument, so they find their report
// through this pointer. It must point to a live report before any check is given RECORDER, and is
// null between runs.
report* current;

// Returns the verdict unchanged to the check that asked. A second failure in the same run does not
// replace the first name, so failed names the earliest failing check.
bool record_check(bool passed, const char* name) {
    if (!passed && current->failed.empty()) current->failed = name;
    if (passed) current->passed.push_back(name);
    return passed;
}
// The name comes first, so a test can match a skipped line by its beginning, with or without the
// reason.
void record_skipped(const char* name, const char* why) { current->skipped.push_back(std::string(name) + ": " + why); }
void record_note(const char* what, const char* value) { current->notes.push_back(std::string(what) + ": " + value); }
constexpr witness_reporter RECORDER = {record_check, record_skipped, record_note};

constexpr u64 MiB = 1 << 20;
// One descriptor for each of the four memory table records, so a fifth record gives the table more
// ranges than the map has.
constexpr u32 MAP_DESCRIPTORS = 4;
// The firmware's descriptor stride is larger than the structure, as OVMF's is.
constexpr u32 DESCRIPTOR_STRIDE = 48;

// bios has no firmware block. Both stub roads install the memory map as a configuration table and
// differ in the page's loader kind alone. loader has a firmware block that names a map of its own,
// with no such table installed.
enum class road { bios, stub_page, stub_handover, loader };

// A hand-over of a road: the page, its command line and initrd, and on the firmware roads a
// system table whose configuration tables hold (on the stub's roads) the final memory map the
// block names; the memory table holds exactly that map's RAM.
struct handover {
    // The page stores raw addresses of the members below, so those must live as long as the page
    // is read and must not move or reallocate once their address is stored.
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();
    std::string cmdline = "console=ttyS0 demo.initrd_size=4096";
    std::vector<u8> initrd = std::vector<u8>(4096, 0x5a);
    std::vector<u8> map_storage;  // an efi_memory_map_snapshot and its descriptors
    std::vector<u8> loader_map;   // a loader's own descriptors
    EFI_SYSTEM_TABLE system_table = {};
    EFI_CONFIGURATION_TABLE tables[2] = {};

    // Builds a hand-over that passes every check its road runs; a test then damages it. The steps
    // shared by all roads come first, then the firmware part.
    explicit handover(road r) {
        // Whatever is not set below stays zero. On the BIOS road that includes the whole firmware
        // block, which is how the checks see that there is none.
        std::memset(page.get(), 0, sizeof *page);
        boot_info_page& p = *page;
        // The argument is the member itself, so the text stays as it is; the call is made to store
        // its address in the page.
        set_cmdline(cmdline);
        p.hdr.header_magic = LOADER_HEADER_MAGIC;
        // This is the one field in which stub_page and stub_handover differ, so it alone decides
        // whether the loader header signature is checked or skipped.
        p.hdr.loader_kind = r == road::stub_page ? LOADER_KIND_EFI_STUB : 0x72;
        // The page keeps a 64-bit address as two 32-bit halves: 0x7f1234567000 becomes 0x34567000
        // in the low field and 0x7f12 in the high one. Host heap addresses usually need both.
        u64 initrd_address = reinterpret_cast<uptr>(initrd.data());
        p.hdr.initrd_address = u32(initrd_address);
        p.initrd_address_high = u32(initrd_address >> 32);
        p.hdr.initrd_size = u32(initrd.size());
        // Low memory, reserved firmware area, RAM above 1 MiB, a reserved hole, more RAM.
        const e820_record table[] = {{0, 0x9f000, AddressRangeMemory},
                                     {0x9f000, 0x61000, AddressRangeReserved},
                                     {MiB, 255 * MiB, AddressRangeMemory},
                                     {256 * MiB, 16 * MiB, AddressRangeMemory}};
        // Records 2 and 3 touch at 256 MiB (1 + 255) without overlapping, so moving record 3 down
        // by a single page is enough to make them overlap.
        p.memory_table_count = 4;
        for (u32 i = 0; i < 4; ++i) p.memory_table[i] = table[i];
        // From here on a BIOS hand-over has no map: map_storage stays empty, so snapshot() and
        // named_descriptor() must not be used on it.
        if (r == road::bios) return;

        // The firmware map those ranges came from: the RAM split by type as a firmware splits it.
        const EFI_MEMORY_DESCRIPTOR descriptors[MAP_DESCRIPTORS] = {
            {EfiConventionalMemory, 0, 0, 0, 0x9f, 0},
            {EfiReservedMemoryType, 0, 0x9f000, 0, 0x61, 0},
            {EfiBootServicesData, 0, MiB, 0, 255 * MiB / EFI_PAGE_SIZE, 0},
            {EfiLoaderCode, 0, 256 * MiB, 0, 16 * MiB / EFI_PAGE_SIZE, 0}};
        // Sized once for the header and 4 * 48 = 192 bytes of descriptors, before any pointer into
        // it is taken; a later resize would leave the stored addresses dangling.
        map_storage.assign(sizeof(efi_memory_map_snapshot) + MAP_DESCRIPTORS * DESCRIPTOR_STRIDE, 0);
        auto* map = snapshot();
        map->memory_map_size = MAP_DESCRIPTORS * DESCRIPTOR_STRIDE;
        map->descriptor_size = DESCRIPTOR_STRIDE;
        map->buffer_size = map->memory_map_size;
        // Descriptors start at bytes 0, 48, 96 and 144. The structure itself is 40 bytes, so the
        // last 8 bytes of each step stay zero, and a reader that steps by the structure's size
        // goes astray from the second descriptor on.
        for (u32 i = 0; i < MAP_DESCRIPTORS; ++i)
            std::memcpy(map->descriptors + i * DESCRIPTOR_STRIDE, &descriptors[i], sizeof descriptors[i]);
        // On the stub roads the block names the very descriptors inside the installed table, since
        // the check compares addresses and not just content.
        u8* named = map->descriptors;
        // A loader's map is a separate copy with the same content, so the RAM comparison has a map
        // to work on although no table is installed.
        if (r == road::loader) {
            loader_map.assign(map->descriptors, map->descriptors + map->memory_map_size);
            named = loader_map.data();
        }

        system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        system_table.ConfigurationTable = tables;
        // The map's table sits second, so a lookup that looks at the first entry alone would miss
        // it.
        tables[0].VendorGuid = SEED_TABLE_GUID;  // another table before it
        system_table.NumberOfTableEntries = 1;
        // The entry count is what makes the map's table visible. On the loader road it stays 1 and
        // tables[1] stays zero.
        if (r != road::loader) {
            tables[1].VendorGuid = MEMORY_MAP_TABLE_GUID;
            tables[1].VendorTable = map;
            system_table.NumberOfTableEntries = 2;
        }
        // The block repeats what the snapshot says: address, 192 bytes and stride 48. The damage
        // cases break one of these at a time.
        firmware_handoff& h = p.firmware;
        h.firmware_signature = FIRMWARE_SIGNATURE_64;
        u64 st = reinterpret_cast<uptr>(&system_table);
        h.system_table_low = u32(st);
        h.system_table_high = u32(st >> 32);
        u64 at = reinterpret_cast<uptr>(named);
        h.memory_map_low = u32(at);
        h.memory_map_high = u32(at >> 32);
        h.memory_map_bytes = u32(map->memory_map_size);
        h.map_descriptor_size = DESCRIPTOR_STRIDE;
    }
    // A copy's page would still hold the addresses of the original's strings, vectors and system
    // table. Declaring this also rules out moving.
    handover(const handover&) = delete;

    efi_memory_map_snapshot* snapshot() { return reinterpret_cast<efi_memory_map_snapshot*>(map_storage.data()); }
    // Follows the address in the page's block, so it edits the loader's copy on the loader road
    // and the installed table on the stub roads. It steps by the constant stride, not by the
    // block's field, and needs a block that names a map.
    EFI_MEMORY_DESCRIPTOR* named_descriptor(u32 i) {
        u64 at = u64(page->firmware.memory_map_high) << 32 | page->firmware.memory_map_low;
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(at + u64(i) * DESCRIPTOR_STRIDE);
    }
    // The assignment may reallocate, so the address is taken after it. Change the command line
    // through this method; writing to cmdline directly can leave the page with a stale address.
    void set_cmdline(const std::string& text) {
        cmdline = text;
        u64 at = reinterpret_cast<uptr>(cmdline.c_str());
        page->hdr.cmdline_address = u32(at);
        page->cmdline_address_high = u32(at >> 32);
    }
};

// The checks in the kernel's order, with the test's expected initrd size.
report run_checks(const boot_info_page& page, u64 initrd_size, std::string* read_cmdline = nullptr) {
    report r;
    // Must come before the first check, as the recorder functions dereference this pointer.
    current = &r;
    char text[WITNESS_CMDLINE_BYTES];
    // The chain stops at the first check that returns false, so later checks do not run on a
    // hand-over already found bad, and their names are missing from the report.
    bool ok = witness_loader_header(page, RECORDER) && witness_command_line(page, text, RECORDER) && witness_memory_table(page, RECORDER) &&
              witness_initrd_size(page, initrd_size, RECORDER) && witness_firmware_handover(page, RECORDER);
    // The buffer starts uninitialised and is filled by the command line check, so it is copied out
    // only after the whole chain passed.
    if (ok && read_cmdline) *read_cmdline = text;
    // The report is a local of this function, so the pointer is cleared before it goes out of
    // scope.
    current = nullptr;
    return r;
}

// True when a line begins with start: searching backwards from position 0 can match nowhere else.
// A text in the middle of a line does not count.
bool contains(const std::vector<std::string>& lines, const std::string& start) {
    for (const auto& line : lines)
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

TEST(WitnessRoads, SoundHandOversPassAndSayWhatTheyLeftOut) {
    struct {
        const char* name;
        road r;
        firmware_road seen;
        // Whether the check of the installed map table must appear among the passed ones.
        bool map_table_checked;
        const char* skipped;  // start of the one skipped line, or null
    } cases[] = {
        {.name = "BIOS", .r = road::bios, .seen = firmware_road::none, .map_table_checked = false,
         .skipped = "firmware hand-off: no firmware hand-off block"},
        {.name = "the stub's own page", .r = road::stub_page, .seen = firmware_road::stub, .map_table_checked = true,
         .skipped = "loader header signature: the EFI stub's own page copies no loader header field"},
        {.name = "a loader's page through the handover gate", .r = road::stub_handover, .seen = firmware_road::stub,
         .map_table_checked = true, .skipped = nullptr},
        {.name = "a loader that left the firmware itself", .r = road::loader, .seen = firmware_road::loader,
         .map_table_checked = false,
         .skipped = "final memory map installed as the hand-off block names it: the loader left the firmware"},
    };
    for (const auto& c : cases) {
        handover h(c.r);
        EXPECT_EQ(witness_firmware_road(*h.page), c.seen) << c.name;
        report r = run_checks(*h.page, h.initrd.size());
        EXPECT_EQ(r.failed, "") << c.name;
        // Comparing with the expected flag works both ways: the check must have run where the road
        // promises the table, and must be absent where it does not.
        EXPECT_EQ(contains(r.passed, "final memory map installed"), c.map_table_checked) << c.name;
        EXPECT_EQ(contains(r.passed, "memory table holds exactly the final map's RAM"), c.r != road::bios) << c.name;
        if (c.skipped) {
            // Asserted rather than expected, because the next line indexes the first element.
            ASSERT_EQ(r.skipped.size(), 1u) << c.name;
            EXPECT_EQ(r.skipped[0].rfind(c.skipped, 0), 0u) << c.name << ": " << r.skipped[0];
        } else {
            // The streamed message is evaluated only when the expectation fails, and then the
            // vector has a first element, so indexing it here is no problem.
            EXPECT_TRUE(r.skipped.empty()) << c.name << ": " << r.skipped[0];
        }
    }
}

// One field damaged per case, on the road whose promise it breaks: the check that guards it fails.
TEST(WitnessRoads, EachDamagedFieldFailsItsCheck) {
    struct {
        const char* name;
        road r;
        // Changes the finished hand-over in place, just before the second run of the checks.
        std::function<void(handover&)> damage;
        const char* fails;
        // The default equals the size of the initrd every hand-over carries. A case that sets 0
        // needs no damage: the expectation itself is what no longer fits.
        u64 initrd_size = 4096;  // as the test gives it to the damaged hand-over
    } cases[] = {
        {.name = "loader header signature damaged", .r = road::stub_handover,
         .damage = [](handover& h) { h.page->hdr.header_magic ^= 1; }, .fails = "loader header signature"},
        {.name = "no command line", .r = road::bios,
         .damage = [](handover& h) { h.page->hdr.cmdline_address = 0, h.page->cmdline_address_high = 0; },
         .fails = "command line present"},
        {.name = "empty memory table", .r = road::bios, .damage = [](handover& h) { h.page->memory_table_count = 0; },
         .fails = "memory table holds 1 to 128 ranges"},
        {.name = "memory table count beyond its capacity", .r = road::bios,
         .damage = [](handover& h) { h.page->memory_table_count = 129; }, .fails = "memory table holds 1 to 128 ranges"},
        {.name = "no usable range", .r = road::bios,
         .damage = [](handover& h) {
             for (u32 i = 0; i < 4; ++i) h.page->memory_table[i].type = AddressRangeReserved;
         },
         .fails = "memory table has a usable range"},
        {.name = "overlapping ranges", .r = road::bios,
         .damage = [](handover& h) { h.page->memory_table[3].start -= EFI_PAGE_SIZE; },
         .fails = "memory table ranges do not overlap"},
        {.name = "range past the top of the address space", .r = road::bios,
         .damage = [](handover& h) { h.page->memory_table[3].start = ~u64(0) - EFI_PAGE_SIZE; },
         .fails = "memory table ranges do not overlap"},
        {.name = "initrd size wrong", .r = road::bios, .damage = [](handover& h) { h.page->hdr.initrd_size -= 1; },
         .fails = "initrd as demo.initrd_size expects"},
        {.name = "initrd size without an address", .r = road::stub_page,
         .damage = [](handover& h) { h.page->hdr.initrd_address = 0, h.page->initrd_address_high = 0; },
         .fails = "initrd as demo.initrd_size expects"},
        {.name = "an initrd where none was given", .r = road::stub_page, .damage = [](handover&) {},
         .fails = "no initrd as demo.initrd_size=0 expects", .initrd_size = 0},
        {.name = "stub's own page without its map table", .r = road::stub_page,
         .damage = [](handover& h) { h.system_table.NumberOfTableEntries = 1; },
         .fails = "final memory map installed as the hand-off block names it"},
        {.name = "block names another map than the stub's table", .r = road::stub_handover,
         .damage = [](handover& h) { h.page->firmware.memory_map_low += DESCRIPTOR_STRIDE; },
         .fails = "final memory map installed as the hand-off block names it"},
        {.name = "block's map size differs from the table's", .r = road::stub_page,
         .damage = [](handover& h) { h.page->firmware.memory_map_bytes -= DESCRIPTOR_STRIDE; },
         .fails = "final memory map installed as the hand-off block names it"},
        {.name = "block's stride differs from the table's", .r = road::stub_handover,
         .damage = [](handover& h) { h.page->firmware.map_descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR); },
         .fails = "final memory map installed as the hand-off block names it"},
        {.name = "loader's block names no map", .r = road::loader,
         .damage = [](handover& h) { h.page->firmware.memory_map_low = 0, h.page->firmware.memory_map_high = 0; },
         .fails = "hand-off block names a final memory map"},
        {.name = "loader's stride too small", .r = road::loader,
         .damage = [](handover& h) { h.page->firmware.map_descriptor_size = 0; },
         .fails = "hand-off block names a final memory map"},
        {.name = "memory table with more ranges than the map", .r = road::loader,
         .damage = [](handover& h) {
             // Record 2 now covers 1 to 240 MiB and the new record 240 to 256 MiB. The RAM
             // described is the same as before, so the count, 5 against the map's 4, is the one
             // thing that differs.
             h.page->memory_table[2].size -= 16 * MiB;
             h.page->memory_table[4] = {240 * MiB, 16 * MiB, AddressRangeMemory};
             h.page->memory_table_count = 5;
         },
         .fails = "memory table has no more ranges than the final map"},
        {.name = "stub's table misses RAM of the map", .r = road::stub_page,
         .damage = [](handover& h) { h.page->memory_table[3].type = AddressRangeReserved; },
         .fails = "memory table holds exactly the final map's RAM"},
        {.name = "loader's table counts soft-reserved memory as RAM", .r = road::loader,
         .damage = [](handover& h) { h.named_descriptor(3)->Attribute |= EFI_MEMORY_SP; },
         .fails = "memory table holds exactly the final map's RAM"},
    };
    for (const auto& c : cases) {
        handover h(c.r);
        // Proves the hand-over sound first, so that the failure below can come from nothing but
        // the damage or the changed expectation.
        ASSERT_EQ(run_checks(*h.page, h.initrd.size()).failed, "") << c.name;
        c.damage(h);
        // The first failure is compared by its exact name, so a case also fails when an earlier
        // check trips over the damage instead.
        EXPECT_EQ(run_checks(*h.page, c.initrd_size).failed, c.fails) << c.name;
    }
}

TEST(WitnessInitrd, NoneGivenAcceptsNoneRecorded) {
    // The stub records nothing when the firmware's initrd was empty (address 0); a BIOS loader
    // may place an empty one at an address of its own.
    for (road r : {road::stub_page, road::bios}) {
        handover h(r);
        h.page->hdr.initrd_size = 0;
        // Both halves are cleared for the stub. The BIOS hand-over keeps its non-zero address with
        // size 0, the other form that has to be accepted.
        if (r == road::stub_page) h.page->hdr.initrd_address = 0, h.page->initrd_address_high = 0;
        report seen = run_checks(*h.page, 0);
        EXPECT_EQ(seen.failed, "");
        // An absent failure is not enough: the check must have run and passed under the name used
        // for an expected size of 0.
        EXPECT_TRUE(contains(seen.passed, "no initrd as demo.initrd_size=0 expects"));
    }
}

TEST(WitnessCommandLine, ReadUpToTheKernelsLimit) {
    struct {
        size_t length;
        bool whole;  // NUL within the bytes the kernel reads
    } cases[] = {{0, true}, {1, true}, {CMDLINE_MAX_LENGTH, true}, {CMDLINE_MAX_LENGTH + 1, false}, {5000, false}};
    for (const auto& c : cases) {
        handover h(road::bios);
        std::string line;
        // Neighbouring letters differ, so a read that starts one byte off or loses a byte does not
        // compare equal.
        for (size_t i = 0; i < c.length; ++i) line += char('a' + i % 26);
        h.set_cmdline(line);
        std::string read;
        report seen = run_checks(*h.page, 4096, &read);
        // A line that is too long is cut and reported as skipped; it must not fail the hand-over.
        EXPECT_EQ(seen.failed, "") << c.length;
        // substr returns a shorter line whole, so one expression covers both the complete and the
        // cut lines.
        EXPECT_EQ(read, line.substr(0, CMDLINE_MAX_LENGTH)) << c.length;
        EXPECT_EQ(contains(seen.passed, "command line NUL-terminated"), c.whole) << c.length;
        EXPECT_EQ(contains(seen.skipped, "command line NUL-terminated within the bytes the kernel reads: the loader "
                                         "passed a longer line"),
                  !c.whole)
            << c.length;
    }
}

// Screens as the setup describes them: 8-bit palette modes with a 6-bit and an 8-bit DAC, and
// direct-colour modes of 15, 16, 24 and 32 bits.
screen_description screen(u16 depth, const u8 (&fields)[8]) {
    // The array reference accepts exactly eight values, taken as size and position in turn. For 16
    // bits, {5, 11, 6, 5, 5, 0, 0, 0} puts red in bits 11 to 15, green in 5 to 10 and blue in 0 to
    // 4.
    screen_description s = {};
    s.video_kind = VIDEO_KIND_VESA_LFB;
    s.frame_depth = depth;
    s.red_mask_size = fields[0], s.red_field_position = fields[1];
    s.green_mask_size = fields[2], s.green_field_position = fields[3];
    s.blue_mask_size = fields[4], s.blue_field_position = fields[5];
    s.reserved_mask_size = fields[6], s.reserved_field_position = fields[7];
    return s;
}

// Palette cases pass with equal widths and all positions 0. Direct-colour cases need every colour
// present, apart from the others and inside the pixel: red at 12 with 5 bits ends at 17, beyond
// 16, and green at 12 with 8 bits runs into red at 16.
TEST(WitnessColourLayout, PaletteAndDirectColourModesByTheirOwnRules) {
    struct {
        const char* name;
        u16 depth;
        u8 fields[8];  // red, green, blue, reserved: size and position each
        // The name expected in the report either way, as passed or as failed; it also shows which
        // of the two rules was applied to the depth.
        const char* check;
        bool passes;
    } cases[] = {
        {"palette, 6-bit DAC", 8, {6, 0, 6, 0, 6, 0, 6, 0}, "palette colour layout gives the DAC width", true},
        {"palette, 8-bit DAC", 8, {8, 0, 8, 0, 8, 0, 8, 0}, "palette colour layout gives the DAC width", true},
        {"palette, no colour fields", 8, {0, 0, 0, 0, 0, 0, 0, 0}, "palette colour layout gives the DAC width", false},
        {"palette, a field moved", 8, {6, 0, 6, 2, 6, 0, 6, 0}, "palette colour layout gives the DAC width", false},
        {"palette, fields of two widths", 8, {8, 0, 8, 0, 6, 0, 8, 0}, "palette colour layout gives the DAC width", false},
        {"15 bits", 15, {5, 10, 5, 5, 5, 0, 0, 0}, "colour layout fits the pixel", true},
        {"16 bits", 16, {5, 11, 6, 5, 5, 0, 0, 0}, "colour layout fits the pixel", true},
        {"24 bits", 24, {8, 16, 8, 8, 8, 0, 0, 0}, "colour layout fits the pixel", true},
        {"32 bits", 32, {8, 16, 8, 8, 8, 0, 8, 24}, "colour layout fits the pixel", true},
        {"32 bits, fields overlap", 32, {8, 16, 8, 12, 8, 0, 8, 24}, "colour layout fits the pixel", false},
        {"16 bits, a field beyond the pixel", 16, {5, 12, 6, 5, 5, 0, 0, 0}, "colour layout fits the pixel", false},
        {"32 bits, no blue", 32, {8, 16, 8, 8, 0, 0, 8, 24}, "colour layout fits the pixel", false},
        {"32 bits, all colour fields zero", 32, {0, 0, 0, 0, 0, 0, 0, 0}, "colour layout fits the pixel", false},
    };
    for (const auto& c : cases) {
        report r;
        // This check is called directly and not through run_checks, so the test sets and clears
        // the recorder's target itself.
        current = &r;
        bool passed = witness_colour_layout(screen(c.depth, c.fields), RECORDER);
        current = nullptr;
        EXPECT_EQ(passed, c.passes) << c.name;
        // at() throws when nothing was recorded, so a check that returns true without reporting
        // still fails the test.
        EXPECT_EQ(c.passes ? r.passed.at(0) : r.failed, c.check) << c.name;
    }
}

}  // namespace
