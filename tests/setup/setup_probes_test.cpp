// The setup's BIOS probes: the memory map and sizes, the keyboard, GSIC, and the disk records
// and MBR signatures.
#include <string>
#include <vector>

#include "tests/setup/setup_fixture.h"

namespace {

using ProbesTest = SetupTest;

// A script of n ranges, each call answering the next with continuation i + 1 (0 after the
// last when last_ends).
std::vector<fake::e820_answer> e820_script(u32 n, bool last_ends = true) {
    // Each range is 1 MiB long and starts at i MiB, with memory and reserved types alternating, so
    // neighbouring records always differ. With n = 3 the continuations are 1, 2, 0; with
    // `last_ends` false the last is 3, which asks for a further call.
    std::vector<fake::e820_answer> script;
    for (u32 i = 0; i < n; ++i)
        script.push_back({.record = {u64(i) << 20, 1 << 20, i % 2 ? AddressRangeReserved : AddressRangeMemory},
                          .next = (last_ends && i + 1 == n) ? 0 : i + 1});
    return script;
}

// The probe stops on continuation 0, on carry, on a lost signature or on a full table of 128. The
// number of calls is checked beside the number of records, because a probe that asked once too
// often would still store the right records.
TEST_F(ProbesTest, MemoryMapLengthsAndBrokenAnswers) {
    struct {
        const char* name;
        std::vector<fake::e820_answer> script;
        u32 count;
        int calls;
    } cases[] = {
        {.name = "no E820: the first call fails", .script = {{.record = {}, .next = 0, .carry = true}}, .count = 0, .calls = 1},
        {.name = "one range", .script = e820_script(1), .count = 1, .calls = 1},
        {.name = "128 ranges", .script = e820_script(128), .count = 128, .calls = 128},
        {.name = "129 ranges: the table holds 128", .script = e820_script(129), .count = 128, .calls = 128},
        {.name = "a BIOS that never ends its list", .script = e820_script(200, false), .count = 128, .calls = 128},
        {.name = "last call with continuation 0 is stored", .script = e820_script(5), .count = 5, .calls = 5},
        {.name = "last call with carry set is not stored",
         .script = [] {
             auto s = e820_script(5, false);
             // The fifth range continues, so a sixth call is made. Its carry marks the end, and
             // the record that came with it must not be stored: five records, six calls.
             s.push_back({.record = {0x99, 1, 1}, .next = 0, .carry = true});
             return s;
         }(),
         .count = 5, .calls = 6},
        {.name = "SMAP lost part-way: nothing kept",
         .script = [] {
             auto s = e820_script(6);
             // The fourth answer loses its signature. The three ranges already stored are given up
             // as well, so the count is 0 after four calls.
             s[3].signature = 0;
             return s;
         }(),
         .count = 0, .calls = 4},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        m->e820 = c.script;
        setup_probe_memory();
        EXPECT_EQ(setup_boot_info.memory_table_count, c.count) << c.name;
        EXPECT_EQ(m->e820_calls, c.calls) << c.name;
        for (u32 i = 0; i < setup_boot_info.memory_table_count; ++i) {
            // Packed records: compared as bytes.
            ASSERT_EQ(memcmp(&setup_boot_info.memory_table[i], &c.script[i].record, sizeof(e820_record)), 0)
                << c.name << " range " << i;
        }
    }
}

// The first figure is KiB between 1 and 16 MiB, the second 64 KiB blocks above 16 MiB. Blocks are
// added only when the first is exactly 0x3c00, the full 15 MiB: 0x3c00 + 0x100 * 64 = 0x7c00. A
// smaller first figure stands alone and a larger one gives 0. A non-zero CX or DX replaces both AX
// and BX, so in the second case the 0x100 blocks in BX are ignored.
TEST_F(ProbesTest, ExtendedMemorySizes) {
    struct {
        const char* name;
        // Empty means that the BIOS does not have the service, which differs from a service that
        // answers with carry set.
        std::optional<fake::e801_answer> e801;
        u32 kib;
    } cases[] = {
        {.name = "15 MiB below 16 MiB and 0x100 blocks above", .e801 = fake::e801_answer{0x3c00, 0x100, 0, 0}, .kib = 0x7c00},
        {.name = "CX and DX win when non-zero", .e801 = fake::e801_answer{0x3c00, 0x100, 0x2000, 0}, .kib = 0x2000},
        {.name = "CX/DX of a large machine", .e801 = fake::e801_answer{0, 0, 0x3c00, 0x7e00}, .kib = 0x3c00 + 0x7e00 * 64},
        {.name = "memory ends below 16 MiB: blocks ignored", .e801 = fake::e801_answer{0x1000, 0x55, 0, 0}, .kib = 0x1000},
        {.name = "impossible answer", .e801 = fake::e801_answer{0x3c01, 0x100, 0, 0}, .kib = 0},
        {.name = "carry set", .e801 = fake::e801_answer{0x3c00, 0x100, 0, 0, true}, .kib = 0},
        {.name = "service absent: the preset carry stays", .e801 = std::nullopt, .kib = 0},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        // The memory map fails at its first call in every case, so the sizes are shown not to
        // depend on it.
        m->e820 = {{.record = {}, .next = 0, .carry = true}};
        m->e801 = c.e801;
        m->memory_88 = 0xfc00;
        m->memory_88_carry = true;
        setup_probe_memory();
        EXPECT_EQ(setup_boot_info.extended_memory_kib, c.kib) << c.name;
        // AH=0x88 is stored whatever its carry says.
        EXPECT_EQ(setup_boot_info.screen.extended_memory_kib_short, 0xfc00) << c.name;
    }
}

TEST_F(ProbesTest, KeyboardAndGsic) {
    m->shift_state = 0x23;
    setup_keyboard_state();
    EXPECT_EQ(setup_boot_info.keyboard_shift_state, 0x23);
    EXPECT_EQ(m->repeat_set, u16(0));

    m->gsic = std::array<u32, 4>{1, 2, 3, 4};
    // The query is made from level 6 up. At level 5 the BIOS must not be called, and the result
    // words stay 0.
    setup_cpu_info.level = 5;
    setup_query_gsic();
    EXPECT_EQ(m->gsic_calls, 0);
    EXPECT_EQ(setup_boot_info.gsic_query_result[0], 0u);
    setup_cpu_info.level = 6;
    setup_query_gsic();
    EXPECT_EQ(m->gsic_calls, 1);
    EXPECT_EQ(setup_boot_info.gsic_query_result[0], 1u);
    EXPECT_EQ(setup_boot_info.gsic_query_result[3], 4u);
}

// A disk with extensions: its parameter block (sector size at 0x18) and an MBR.
fake::bios_disk disk(u32 signature, bool boot_mark, u16 sector_size = 512) {
    fake::bios_disk d;
    // The parameter block is 0x1e bytes long and states its own length in its first bytes; the
    // word at 0x18 is the sector size that the signature read relies on.
    d.parameters.assign(0x1e, 0);
    d.parameters[0] = 0x1e;
    store_unaligned<u16>(&d.parameters[0x18], sector_size);
    d.cl = 0xff;  // cylinder bits 8-9 set, 63 sectors
    d.ch = 0x12;
    d.dh = 0x0f;
    // At least 512 bytes even for sector sizes 0 and 256, because the signature at 0x1b8 and the
    // mark at 0x1fe are written below. The 0xee filler makes a read from a wrong offset show up as
    // a wrong signature.
    d.first_sector.assign(sector_size < 512 ? 512 : sector_size, 0xee);
    store_unaligned<u32>(&d.first_sector[0x1b8], signature);
    // The mark is the valid 0xaa55 or a value that a boot sector does not carry.
    store_unaligned<u16>(&d.first_sector[0x1fe], boot_mark ? 0xaa55 : 0x1234);
    return d;
}

TEST_F(ProbesTest, DiskRecordsAndSignatures) {
    m->disks[0x80] = disk(0x11111111, true);
    m->disks[0x81] = disk(0x22222222, false);
    m->disks[0x82] = disk(0x33333333, true);
    // Without extensions the drive gets no disk record, so two records are expected against three
    // signatures.
    m->disks[0x82].extensions = false;  // still read for its signature
    m->disks[0x82].version = 0x21;
    setup_boot_info.hdr.cmdline_address = 0;
    setup_probe_disks();

    // Sixteen drives are asked although only three exist: an absent drive does not end the search.
    EXPECT_EQ(m->disks_asked.size(), 16u);
    ASSERT_EQ(setup_boot_info.disk_info_count, 2);
    const disk_info_record& r = setup_boot_info.disk_info[0];
    EXPECT_EQ(r.drive_number, 0x80);
    EXPECT_EQ(r.extensions_version, 0x30);
    EXPECT_EQ(r.extensions_bitmap, 0x0007);
    // CH holds the low eight bits of the cylinder and the top two bits of CL are bits 8 and 9:
    // 0x12 + (0xc0 << 2) = 0x312. The low six bits of CL are the sectors per track, 0x3f.
    EXPECT_EQ(r.bios_max_cylinder, 0x12 + 0x300);
    EXPECT_EQ(r.bios_max_head, 0x0f);
    EXPECT_EQ(r.bios_sectors_per_track, 0x3f);
    EXPECT_EQ(r.drive_parameters[0], 0x1e);
    EXPECT_EQ(setup_boot_info.disk_info[1].drive_number, 0x81);

    EXPECT_EQ(setup_boot_info.disk_signatures[0], 0x11111111u);
    // This disk has no valid boot mark, yet its signature is stored.
    EXPECT_EQ(setup_boot_info.disk_signatures[1], 0x22222222u);
    EXPECT_EQ(setup_boot_info.disk_signatures[2], 0x33333333u);
    // Not a tally of valid disks but the index of the last valid one plus one: disk 0x82 has index
    // 2, which gives 3 although 0x81 carries no mark.
    EXPECT_EQ(setup_boot_info.disk_signature_count, 3);
    // No command line: no message.
    EXPECT_EQ(m->screen, "");
}

TEST_F(ProbesTest, AtMostSixRecordsAndFailedGeometryStaysZero) {
    // Each disk's signature is its own drive number, so a signature in the wrong slot is noticed.
    for (u8 d = 0x80; d < 0x88; ++d) m->disks[d] = disk(d, true);
    m->disks[0x80].geometry_fails = true;
    m->disks[0x85].read_fails = true;
    setup_probe_disks();
    EXPECT_EQ(setup_boot_info.disk_info_count, 6);
    EXPECT_EQ(setup_boot_info.disk_info[0].bios_max_cylinder, 0);
    // A failed geometry call leaves its fields at 0 but does not cost the disk its record.
    EXPECT_EQ(setup_boot_info.disk_info[0].bios_sectors_per_track, 0);
    EXPECT_EQ(setup_boot_info.disk_info[5].drive_number, 0x85);
    // A failed read leaves the slot at 0 while the later disks keep theirs, so a signature's index
    // always matches its drive number.
    EXPECT_EQ(setup_boot_info.disk_signatures[5], 0u);
    EXPECT_EQ(setup_boot_info.disk_signatures[7], 0x87u);
    // Signatures go on past the six records, and the last good disk, 0x87, sets the count to 8
    // even though slot 5 was not filled.
    EXPECT_EQ(setup_boot_info.disk_signature_count, 8);
}

// The value is matched by its beginning, so "skipmbrxyz" still skips the signatures, while "of" is
// too short to mean off. The message needs a command line that is present, has no "quiet" and does
// not turn the probe off.
TEST_F(ProbesTest, EddOptions) {
    struct {
        const char* cmdline;  // null: no command line
        bool probed, signatures;
        const char* printed;
    } cases[] = {
        {.cmdline = nullptr, .probed = true, .signatures = true, .printed = ""},
        {.cmdline = "", .probed = true, .signatures = true, .printed = "Probing EDD (edd=off to disable)... ok\n"},
        {.cmdline = "edd=on", .probed = true, .signatures = true, .printed = "Probing EDD (edd=off to disable)... ok\n"},
        {.cmdline = "edd=", .probed = true, .signatures = true, .printed = "Probing EDD (edd=off to disable)... ok\n"},
        {.cmdline = "edd=off", .probed = false, .signatures = false, .printed = ""},
        {.cmdline = "edd=skip", .probed = true, .signatures = false, .printed = "Probing EDD (edd=off to disable)... ok\n"},
        {.cmdline = "quiet edd=skipmbr", .probed = true, .signatures = false, .printed = ""},
        {.cmdline = "edd=skipmbrxyz", .probed = true, .signatures = false, .printed = "Probing EDD (edd=off to disable)... ok\n"},
        {.cmdline = "edd=of", .probed = true, .signatures = true, .printed = "Probing EDD (edd=off to disable)... ok\n"},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        fake::load_default_header(*m);
        // The probe reads the header from the page, not from the loaded image. Its heap flag and
        // heap end are needed too, since without a heap no signature is read.
        setup_boot_info.hdr = m->loaded_header();
        m->disks[0x80] = disk(0xabcd, true);
        // An empty string still sets an address and counts as a command line, so its case prints
        // the message while the null case does not.
        if (c.cmdline) set_cmdline(c.cmdline);
        setup_probe_disks();
        std::string name = c.cmdline ? c.cmdline : "(none)";
        EXPECT_EQ(setup_boot_info.disk_info_count, c.probed ? 1 : 0) << name;
        EXPECT_EQ(setup_boot_info.disk_signatures[0], c.signatures ? 0xabcdu : 0u) << name;
        EXPECT_EQ(screen_text(*m), c.printed) << name;
    }
}

// A command line above 1 MiB is out of the setup's reach, so its options are treated as absent:
// signatures are read and nothing is printed.
TEST_F(ProbesTest, CommandLineAboveOneMegabyteProbesWithSignaturesSilently) {
    m->disks[0x80] = disk(0x5151, true);
    setup_boot_info.hdr.cmdline_address = 0x200000;
    setup_probe_disks();
    EXPECT_EQ(setup_boot_info.disk_signatures[0], 0x5151u);
    EXPECT_EQ(m->screen, "");
}

// The buffer starts at the end of the data, rounded up to a multiple of the sector size, and must
// end by the heap end. From 0x7010, 512-byte sectors give 0x7200 and 4 KiB sectors 0x8000. The
// room needed is never less than 512 bytes: with 256-byte sectors it runs from 0x7100 to 0x7300,
// which is past a heap end of 0x7200. A 4 KiB buffer ends at 0x9000, one byte too far for 0x8fff.
TEST_F(ProbesTest, SignatureBufferFollowsTheSectorSizeAndTheHeapEnd) {
    struct {
        const char* name;
        u16 sector_size;
        u16 heap_end;
        bool heap_valid;
        u32 buffer;  // 0: no read
    } cases[] = {
        // The zero-initialised data ends at 0x7010 (linear 0x17010).
        {.name = "512-byte sectors", .sector_size = 512, .heap_end = 0xfe00, .heap_valid = true, .buffer = 0x7200},
        {.name = "size 0 counts as 512", .sector_size = 0, .heap_end = 0xfe00, .heap_valid = true, .buffer = 0x7200},
        {.name = "4 KiB sectors: aligned to 4 KiB", .sector_size = 4096, .heap_end = 0xfe00, .heap_valid = true, .buffer = 0x8000},
        {.name = "a 256-byte sector size still gets room for the 512 bytes read",
         .sector_size = 256, .heap_end = 0xfe00, .heap_valid = true, .buffer = 0x7100},
        {.name = "a 256-byte sector size with 256 bytes of room: skipped, the read brings 512",
         .sector_size = 256, .heap_end = 0x7200, .heap_valid = true, .buffer = 0},
        {.name = "heap end too low for the sector", .sector_size = 4096, .heap_end = 0x8fff, .heap_valid = true, .buffer = 0},
        {.name = "no heap: no read", .sector_size = 512, .heap_end = 0xfe00, .heap_valid = false, .buffer = 0},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        m->data_end = 0x7010;
        fake::load_default_header(*m);
        setup_boot_info.hdr = m->loaded_header();
        // Changes the copy in the page, after the default header has been put there; the other
        // order would lose the case's heap end.
        setup_boot_info.hdr.setup_heap_end = c.heap_end;
        if (!c.heap_valid) setup_boot_info.hdr.loader_flags &= u8(~LOADER_FLAG_HEAP_VALID);
        m->disks[0x80] = disk(0x600d, true, c.sector_size);
        setup_probe_disks();
        // With no room the read must be left out altogether. The slot and the count stay 0, and
        // the checks on a read that never took place are skipped.
        if (c.buffer == 0) {
            EXPECT_TRUE(m->sector_reads.empty()) << c.name;
            EXPECT_EQ(setup_boot_info.disk_signatures[0], 0u) << c.name;
            EXPECT_EQ(setup_boot_info.disk_signature_count, 0) << c.name;
            continue;
        }
        ASSERT_EQ(m->sector_reads.size(), 1u) << c.name;
        const fake::sector_read& read = m->sector_reads[0];
        EXPECT_EQ(read.buffer, c.buffer) << c.name;
        // Uses the bytes actually read, which may exceed the stated sector size, so that a read
        // running past the heap end is caught.
        EXPECT_LE(read.buffer + read.bytes, c.heap_end) << c.name;
        EXPECT_GE(read.buffer, m->data_end) << c.name;
        EXPECT_EQ(setup_boot_info.disk_signatures[0], 0x600du) << c.name;
        EXPECT_EQ(setup_boot_info.disk_signature_count, 1) << c.name;
    }
}

}  // namespace
