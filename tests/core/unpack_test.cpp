// The payload unpacker on the demo kernel's real payload (and on payloads derived from its ELF
// file), checked against an independent reading of the ELF and its .rela sections; its error
// paths with their exact messages; and the unpacker heap.
#include "boot/core/unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/string.h"
#include "tests/core/payload_fixture.h"
#include "tests/fakes/fake_hw.h"

#include "payload_sizes.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

namespace pf = payload_fixture;

// Passing this base to the unpacker gives a relocation delta of zero, so the kernel's fields are
// expected to keep the values they were linked with.
constexpr u64 VIRTUAL_BASE_AT_LINK = KERNEL_LOAD_ADDRESS;

// The image's payload size symbols (payload_data is in unpack_image_payload.S).
extern "C" const u32 payload_packed_size = PAYLOAD_PACKED_SIZE;
// A const at namespace scope has internal linkage in C++ by default. The extern "C" gives both
// sizes external linkage and plain names, so other object files can link to them.
extern "C" const u32 payload_unpacked_size = PAYLOAD_UNPACKED_SIZE;

namespace {

// The file is read on the first call and the same bytes are shared by every test afterwards. The
// reference is const, so a test that wants to damage the payload must take a copy first.
const pf::bytes& demo_payload() {
    static const pf::bytes b = pf::read_file(DEMO_PAYLOAD_PATH);
    return b;
}
// Parsed once and shared, like the payload. Tests that edit the ELF copy its file bytes and leave
// this instance alone, because other tests compute their expected results from it.
const pf::elf_image& demo_elf() {
    static const pf::elf_image e = pf::read_elf(pf::read_file(DEMO_ELF_PATH));
    return e;
}
// Reads the last four bytes as the unpacked size. The payload must hold at least four bytes, or
// size() - 4 wraps around. The copy avoids an unaligned load, as the trailer can sit at any
// offset.
u32 trailer_of(const pf::bytes& payload) {
    u32 v;
    std::memcpy(&v, payload.data() + payload.size() - 4, 4);
    return v;
}
// The view borrows the bytes, so the payload must outlive it. A temporary payload passed inside
// the call to run() is still alive while the unpack works on it. packed_size covers the whole
// payload, including the four trailer bytes.
payload_view view_of(const pf::bytes& payload, u32 unpacked_size) {
    return {.data = payload.data(), .packed_size = u32(payload.size()), .unpacked_size = unpacked_size};
}
payload_view view_of(const pf::bytes& payload) { return view_of(payload, trailer_of(payload)); }

// The demo ELF file (byte for byte as linked) with a relocation table of the test's choosing.
pf::bytes derived_payload(const pf::bytes& elf_file, const pf::relocation_lists& lists) {
    // The table goes directly behind the ELF bytes, so after decompression it starts at offset
    // elf_file.size() of the output.
    pf::bytes content = elf_file;
    pf::bytes table = pf::relocation_table(lists);
    content.insert(content.end(), table.begin(), table.end());
    return pf::raw_frame_payload(content);
}

// The low half of the link-time virtual address of the field at offset from the output.
u32 entry_at(i64 offset) { return u32(KERNEL_LINK_VIRTUAL_BASE + u64(offset)); }

// The callback receives nothing but the message, so it has no way to reach a fixture. Messages
// therefore collect in this global, which has to be cleared before each check that counts them.
std::vector<std::string> reported;
void record_message(const char* message) { reported.emplace_back(message); }

// A physical output buffer sized as the callers size it, filled with a known pattern, plus a
// UART on the first serial port that captures what boot_fatal prints.
class Unpack : public ::testing::Test {
protected:
    // The pattern is not zero, so a byte that was left alone can be told from one that was zeroed.
    // FILL32 and FILL64 below repeat this same byte and must change with it.
    static constexpr u8 FILL = 0x5a;
    // The failure cases also use this size as a bad placement: a segment put at the load address
    // plus BUFFER_SIZE begins exactly one byte past the buffer's last.
    static constexpr u64 BUFFER_SIZE = align_up(KERNEL_MIN_BUFFER_SIZE, SZ_2M);

    void SetUp() override {
        fake::reset();
        // A zeroed heap record has no bounds yet, which makes the unpack set them up itself. Tests
        // that need a different heap assign one after this.
        unpack_heap = {};
        reported.clear();
        buffer.assign(BUFFER_SIZE, FILL);
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        // Cleared after the port setup, so that a test sees only what is printed from here on and
        // can compare the whole capture with an exact string.
        uart.sent.clear();
    }
    // The console is global, while the uart behind the port is a member that goes away with the
    // fixture. Resetting it keeps a later test from printing through this one's port.
    void TearDown() override { console = {}; }

    // Backs the physical range at output with the buffer, so a byte written at output + n is found
    // at buffer[n]. This lets tests use addresses such as 0x17fe00000, above 4 GiB, without owning
    // that memory. The address is returned so that the call can stand in an argument list.
    u64 map_output(u64 output) {
        fake::current().map_phys(output, buffer.data(), buffer.size());
        return output;
    }
    u64 run(const payload_view& payload, u64 output, u64 virtual_base, decompress_error_fn cb = record_message) {
        // The output is mapped while the arguments are evaluated, hence before the unpacker
        // touches it.
        return unpack_payload_from(payload, map_output(output), virtual_base, cb);
    }
    // Runs an unpack that must halt and returns the message it printed.
    std::string halt_message(const std::function<void()>& body) {
        // The fake platform turns a halt into an exception. If the body returns instead, the
        // expectation fails but execution goes on, and whatever was printed is still returned for
        // the caller's comparison.
        EXPECT_THROW(body(), fake::halted);
        const std::string frame = "\r\n\r\n";
        const std::string tail = "\r\n\r\n -- System halted";
        std::string s = uart.sent;
        // The length is tested first. It keeps the subtraction for the tail from wrapping and
        // ensures that the frame and the tail are not matched on overlapping bytes.
        if (s.size() < frame.size() + tail.size() || s.compare(0, frame.size(), frame) != 0 ||
            s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
            return "<unframed: " + s + ">";
        std::string message = s.substr(frame.size(), s.size() - frame.size() - tail.size());
        // Turns each carriage return and line feed pair into a plain line feed, so "kernel!\r\n"
        // is compared as "kernel!\n", the form in which the messages are written in the source.
        for (size_t at; (at = message.find("\r\n")) != std::string::npos;) message.erase(at, 1);
        return message;
    }
    // Offsets count from the start of the output, not from a physical address. The copy allows
    // offsets with no alignment, such as a relocation target at the window's end.
    u32 u32_at(u64 offset) const {
        u32 v;
        std::memcpy(&v, buffer.data() + offset, 4);
        return v;
    }
    u64 u64_at(u64 offset) const {
        u64 v;
        std::memcpy(&v, buffer.data() + offset, 8);
        return v;
    }
    void expect_kernel_matches(const pf::predicted_kernel& k) {
        for (auto [begin, end] : k.ranges) {
            // Starting at end means "no difference found". A mismatch then gives one failure per
            // segment with the first bad offset, rather than one for every wrong byte. Bytes
            // between the ranges are not compared here.
            u64 first_difference = end;
            for (u64 i = begin; i < end; ++i)
                if (buffer[i] != k.image[i]) {
                    first_difference = i;
                    break;
                }
            EXPECT_EQ(first_difference, end) << "segment [" << std::hex << begin << ", " << end << ")";
        }
    }
    void expect_heap_rewound() {
        EXPECT_EQ(unpack_heap.live_count, 0);
        // next_free stays 0 until something has been allocated, so 0 counts as the start of the
        // heap. Without this, a heap that was never used would look as if it had not been rewound.
        u64 position = unpack_heap.next_free ? unpack_heap.next_free : unpack_heap.heap_start;
        EXPECT_EQ(position, unpack_heap.heap_start);
    }

    std::vector<u8> buffer;
    fake::uart uart;
};

// ---- the real payload ----

TEST(DemoPayload, IsOneFrameWithTheExpectedHeaderAndTrailer) {
    const pf::bytes& p = demo_payload();
    // An assertion rather than an expectation: the checks below index the first six and the last
    // four bytes, which must exist.
    ASSERT_GT(p.size(), 10u);
    EXPECT_EQ(pf::bytes(p.begin(), p.begin() + 6), (pf::bytes{0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88}));
    // The frame must end exactly four bytes before the end of the payload. A second frame or
    // padding would make the two sizes differ.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(p.data(), p.size()), p.size() - 4);
    // The unpacked content is the ELF file followed by its relocation table, so it cannot be
    // smaller than the file alone.
    EXPECT_GE(trailer_of(p), demo_elf().file.size());
    EXPECT_FALSE(demo_elf().relocations.empty());
}

// The two addresses vary independently: output is the physical place, and virtual_base alone
// determines the relocation delta.
struct placement_case {
    const char* name;
    u64 output;
    u64 virtual_base;
};

class UnpackPlacement : public Unpack, public ::testing::WithParamInterface<placement_case> {};

TEST_P(UnpackPlacement, SegmentsAndRelocatedFieldsMatchTheElf) {
    const placement_case& c = GetParam();
    const pf::elf_image& elf = demo_elf();
    // The unpack returns the entry point as an offset from the load address, not as an address.
    // The expected value is therefore the same for every placement.
    u64 entry = run(view_of(demo_payload()), c.output, c.virtual_base);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(entry, elf.entry - KERNEL_LOAD_ADDRESS);
    // The delta is the virtual base minus the load address and does not involve the output. With a
    // base below the link address the unsigned subtraction wraps, and adding the wrapped value
    // still moves the fields downwards.
    expect_kernel_matches(pf::predict(elf, KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE,
                                      c.virtual_base - KERNEL_LOAD_ADDRESS));
    // SetUp left the heap without bounds, so finding the built-in storage here shows that the
    // unpack set them up and then released everything it took.
    expect_heap_rewound();
    EXPECT_EQ(unpack_heap.heap_start, reinterpret_cast<uptr>(unpack_heap_storage));
    EXPECT_EQ(unpack_heap.heap_end, unpack_heap.heap_start + UNPACK_HEAP_SIZE);
}

// moved_physically_only keeps the link base while the output moves, so its fields must stay as
// linked. googletest accepts only letters, digits and underscores in the generated names, hence
// the underscores in the name of each parametrised case.
INSTANTIATE_TEST_SUITE_P(
    Outputs, UnpackPlacement,
    ::testing::Values(placement_case{.name = "at_link_address", .output = 0x1000000, .virtual_base = 0x1000000},
                      placement_case{.name = "moved_physically_only", .output = 0x7e00000, .virtual_base = 0x1000000},
                      placement_case{.name = "next_slot", .output = 0x1200000, .virtual_base = 0x1200000},
                      placement_case{.name = "low_output_high_base", .output = 0x200000, .virtual_base = 0x3c600000},
                      placement_case{.name = "high_output", .output = 0x17fe00000, .virtual_base = 0x2a400000},
                      placement_case{.name = "base_below_link", .output = 0x1000000, .virtual_base = 0x400000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Unpack, KeepsTheHeapBoundsItFinds) {
    // The extra word makes room for moving the start forward by eight bytes. The heap stays
    // eight-byte aligned, and its end falls on the end of the vector.
    std::vector<u64> storage(UNPACK_HEAP_SIZE / 8 + 1);
    u64 start = reinterpret_cast<uptr>(storage.data()) + 8;
    unpack_heap = {.heap_start = start, .heap_end = start + UNPACK_HEAP_SIZE, .next_free = 0, .live_count = 0};
    EXPECT_EQ(run(view_of(demo_payload()), 0x1000000, 0x1000000), demo_elf().entry - KERNEL_LOAD_ADDRESS);
    EXPECT_EQ(unpack_heap.heap_start, start);
    EXPECT_EQ(unpack_heap.heap_end, start + UNPACK_HEAP_SIZE);
    expect_heap_rewound();
}

// ---- decompression failures: one message through the callback, -1, heap rewound ----

struct frame_damage_case {
    const char* name;
    // Both arguments may be changed, so a case can damage the bytes or merely lie about the
    // unpacked size, as destination_one_byte_short does.
    std::function<void(pf::bytes& payload, u32& unpacked_size)> damage;
    const char* message;
};

class UnpackFrameDamage : public Unpack, public ::testing::WithParamInterface<frame_damage_case> {};

TEST_P(UnpackFrameDamage, ReportsOneMessageAndReturnsFailure) {
    pf::bytes payload = demo_payload();
    // Read before the damage is done, because truncating the payload leaves other bytes in the
    // last four positions.
    u32 unpacked = trailer_of(payload);
    GetParam().damage(payload, unpacked);
    EXPECT_EQ(run(view_of(payload, unpacked), 0x1000000, 0x1200000), UNPACK_FAILED);
    // Comparing the whole list checks the text and also that the callback ran exactly once.
    EXPECT_EQ(reported, std::vector<std::string>{GetParam().message});
    expect_heap_rewound();
    EXPECT_TRUE(uart.sent.empty());
}

// In a 100-byte payload the trailer is bytes 96 to 99, so size - 5 is byte 95, the last byte of
// the checksum.
constexpr size_t CHECKSUM_LAST_BYTE_FROM_END = 5;  // the 4-byte trailer follows the checksum
// An index from the start of the frame. The upper five bits of this byte are the exponent: 0xb0 >>
// 3 is 22, and the window is 2^(10 + 22) = 2^32 bytes, the value the window case needs.
constexpr size_t WINDOW_DESCRIPTOR = 5;

// The expected texts differ on purpose. A bad checksum and a short destination have codes of their
// own that map to "is corrupt", while a cut frame and an oversized window get "is probably
// corrupt".
INSTANTIATE_TEST_SUITE_P(
    Frames, UnpackFrameDamage,
    ::testing::Values(
        frame_damage_case{.name = "wrong_magic", .damage = [](pf::bytes& p, u32&) { p[0] ^= 0x01; },
                          .message = "Input is not in the ZSTD format (wrong magic bytes)"},
        frame_damage_case{.name = "damaged_checksum",
                          .damage = [](pf::bytes& p, u32&) { p[p.size() - CHECKSUM_LAST_BYTE_FROM_END] ^= 0x80; },
                          .message = "ZSTD-compressed data is corrupt"},
        // One-shot decompression into a flat buffer needs no window buffer, so the library
        // tests only the format's limit there: 2^31 on 64-bit. 2^32 is one step beyond it.
        frame_damage_case{.name = "window_beyond_decoder_limit",
                          .damage = [](pf::bytes& p, u32&) { p[WINDOW_DESCRIPTOR] = 0xb0; },
                          .message = "ZSTD-compressed data is probably corrupt"},
        frame_damage_case{.name = "destination_one_byte_short", .damage = [](pf::bytes&, u32& n) { n -= 1; },
                          .message = "ZSTD-compressed data is corrupt"},
        frame_damage_case{.name = "truncated_frame", .damage = [](pf::bytes& p, u32&) { p.resize(p.size() / 2); },
                          .message = "ZSTD-compressed data is probably corrupt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Unpack, DecompressionFailureHaltsThroughBootFatalOnTheLegacyPath) {
    pf::bytes payload = demo_payload();
    // Only the magic is damaged, so the first error found goes to boot_fatal. That callback does
    // not return, so the lambda has no result to check.
    payload[1] ^= 0xff;
    EXPECT_EQ(halt_message([&] { run(view_of(payload), 0x1000000, 0x1000000, boot_fatal); }),
              "Input is not in the ZSTD format (wrong magic bytes)");
}

TEST_F(Unpack, WorkspaceThatDoesNotFitIsReportedAndLeavesTheHeapUsable) {
    // 1024 words are the 8192 bytes given as the heap below. That is too small for the
    // decompressor's workspace, which fails with nothing else allocated.
    std::vector<u64> storage(1024);
    u64 start = reinterpret_cast<uptr>(storage.data());
    unpack_heap = {.heap_start = start, .heap_end = start + 8192, .next_free = 0, .live_count = 0};
    EXPECT_EQ(run(view_of(demo_payload()), 0x1000000, 0x1000000), UNPACK_FAILED);
    EXPECT_EQ(reported, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
    expect_heap_rewound();
    // A heap left exhausted by the failed request would return null here. Getting the very first
    // address shows that it was rewound.
    EXPECT_EQ(reinterpret_cast<uptr>(unpack_heap_alloc(64)), start);
}

TEST(ReportZstdError, MapsEachCodeToItsMessage) {
    struct {
        ZSTD_ErrorCode code;
        const char* message;
    } cases[] = {
        {.code = ZSTD_error_memory_allocation, .message = "ZSTD decompressor ran out of memory"},
        {.code = ZSTD_error_prefix_unknown, .message = "Input is not in the ZSTD format (wrong magic bytes)"},
        {.code = ZSTD_error_corruption_detected, .message = "ZSTD-compressed data is corrupt"},
        {.code = ZSTD_error_checksum_wrong, .message = "ZSTD-compressed data is corrupt"},
        {.code = ZSTD_error_dstSize_tooSmall, .message = "ZSTD-compressed data is corrupt"},
        {.code = ZSTD_error_srcSize_wrong, .message = "ZSTD-compressed data is probably corrupt"},
        {.code = ZSTD_error_frameParameter_windowTooLarge, .message = "ZSTD-compressed data is probably corrupt"},
        {.code = ZSTD_error_GENERIC, .message = "ZSTD-compressed data is probably corrupt"},
    };
    for (const auto& c : cases) {
        // This test has no fixture to clear the list, and each case expects exactly one message.
        reported.clear();
        // The library returns errors as negated codes in a size_t, so code 1 is passed as the
        // largest size_t value. The subtraction builds such a result without running a
        // decompression.
        EXPECT_EQ(report_zstd_error(size_t(0) - size_t(c.code), record_message), -1);
        EXPECT_EQ(reported, std::vector<std::string>{c.message}) << "code " << c.code;
    }
}

// ---- ELF stage ----

pf::bytes elf_with_load_align(u64 align) {
    pf::bytes elf = demo_elf().file;
    for (u16 i = 0; i < demo_elf().phnum; ++i) {
        // An ELF64 program header is 56 bytes long. Type 1 is PT_LOAD, and the alignment field
        // lies 0x30 bytes into the header; the other header types keep theirs.
        u64 ph = demo_elf().phoff + i * 56u;
        u32 type;
        std::memcpy(&type, elf.data() + ph, 4);
        if (type == 1) std::memcpy(elf.data() + ph + 0x30, &align, 8);
    }
    return elf;
}

TEST_F(Unpack, EverySegmentByteMovesAndNothingElseIsWritten) {
    // The demo ELF with every byte after its program headers up to the end of its segments
    // replaced by a pattern without zeros, so that a short, long or zero-filling move shows.
    const pf::elf_image& demo = demo_elf();
    pf::bytes elf = demo.file;
    // The two ends are in different units: patterned_end is an offset in the file, and memory_end
    // is an offset in the output, including the part of a segment that has no file bytes.
    u64 patterned_end = 0, memory_end = 0;
    for (const pf::segment& seg : demo.loads) {
        patterned_end = std::max(patterned_end, seg.offset + seg.filesz);
        memory_end = std::max(memory_end, seg.paddr - KERNEL_LOAD_ADDRESS + seg.memsz);
    }
    // The values run from 1 to 251: for i = 1000, 131000 % 251 is 229, which gives 230. The
    // pattern repeats every 251 bytes, a prime, so a move that is off by a power of two does not
    // land on equal bytes. The headers before it stay intact, since the unpacker must still read
    // them.
    for (u64 i = demo.phoff + demo.phnum * 56u; i < patterned_end; ++i) elf[i] = u8(i * 131 % 251 + 1);
    // The prediction must come from the patterned bytes, and without relocations, because the
    // payload is given an empty table.
    pf::elf_image patterned = demo;
    patterned.file = elf;
    patterned.relocations.clear();

    EXPECT_EQ(run(view_of(derived_payload(elf, {})), 0x1000000, VIRTUAL_BASE_AT_LINK), demo.entry - KERNEL_LOAD_ADDRESS);
    pf::predicted_kernel k = pf::predict(patterned, KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE, 0);
    expect_kernel_matches(k);
    u64 untouched_differences = 0;
    for (u64 i = 0; i < memory_end; ++i) {
        bool destination = false;
        // Outside the segments' destinations the output must still hold the decompressed file at
        // the same offsets, as it is unpacked at offset 0 and the segments are moved from there.
        for (auto [begin, end] : k.ranges) destination |= i >= begin && i < end;
        if (!destination && buffer[i] != elf[i]) ++untouched_differences;
    }
    EXPECT_EQ(untouched_differences, 0u);
}

TEST_F(Unpack, ContentThatIsNotAnElfFileHalts) {
    pf::bytes content(4096, 0);
    // Only the last letter of the magic is wrong. The literal is split because the E would
    // otherwise be read as another digit of the hex escape.
    std::memcpy(content.data(), "\x7f" "ELG", 4);
    pf::bytes payload = pf::raw_frame_payload(content);
    EXPECT_EQ(halt_message([&] { run(view_of(payload), 0x1000000, 0x1000000, boot_fatal); }), "Kernel is not a valid ELF file");
}

TEST_F(Unpack, LoadSegmentAlignedTo4KiBHalts) {
    pf::bytes payload = derived_payload(elf_with_load_align(0x1000), {});
    EXPECT_EQ(halt_message([&] { run(view_of(payload), 0x1000000, 0x1000000, boot_fatal); }),
              "Alignment of LOAD segment isn't multiple of 2MB");
}

TEST_F(Unpack, LoadSegmentWithoutAlignmentPasses) {
    // An alignment of 0 passes the multiple-of-2MB test, so the kernel must come out just as it
    // does from the unmodified file.
    pf::bytes payload = derived_payload(elf_with_load_align(0), {});
    EXPECT_EQ(run(view_of(payload), 0x1000000, 0x1000000), demo_elf().entry - KERNEL_LOAD_ADDRESS);
    expect_kernel_matches(pf::predict(demo_elf(), KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE, 0));
}

TEST_F(Unpack, ProgramHeadersThatDoNotFitTheHeapHalt) {
    // Another user of the heap holds enough that the workspace still fits, but not the
    // program headers after it: the workspace's release cannot rewind while that block lives.
    unpack_heap_setup();
    // Once the workspace is placed behind this block, 16 bytes are left, less than a single
    // 56-byte program header. The 16 bytes also keep the workspace from ending exactly at the
    // heap's end, which the allocator refuses.
    i32 held = i32(UNPACK_HEAP_SIZE - align_up(ZSTD_estimateDCtxSize(), 8) - 16);
    ASSERT_NE(unpack_heap_alloc(held), nullptr);
    EXPECT_EQ(halt_message([&] { run(view_of(demo_payload()), 0x1000000, 0x1000000, boot_fatal); }),
              "Failed to allocate space for phdrs");
}

// With a callback that returns (the EFI stub's), every ELF and relocation failure is handed to
// it once and the unpack gives up; nothing is printed and nothing halts.
TEST_F(Unpack, ElfAndRelocationFailuresReachTheCallbackAndGiveUp) {
    const pf::elf_image& demo = demo_elf();
    // Each case edits its own copy of the demo file, so no damage carries over to another case.
    auto patched = [&](auto edit) {
        pf::bytes elf = demo.file;
        edit(elf);
        return elf;
    };
    // The offsets used below are ELF64 field positions. In the file header, 32 is the program
    // header offset and 56 their number. In a program header, 8 is the segment's file offset and
    // 24 its physical address.
    auto put64 = [](pf::bytes& b, u64 offset, u64 value) { std::memcpy(b.data() + offset, &value, 8); };
    auto put16 = [](pf::bytes& b, u64 offset, u16 value) { std::memcpy(b.data() + offset, &value, 2); };
    // The first PT_LOAD program header's offset in the file.
    u64 first_load = 0;
    // 0 stands for "not found yet". It cannot be a real position, since the ELF header occupies
    // the start of the file.
    for (u16 i = 0; i < demo.phnum && first_load == 0; ++i) {
        u32 type;
        std::memcpy(&type, demo.file.data() + demo.phoff + i * 56u, 4);
        if (type == 1) first_load = demo.phoff + i * 56u;
    }
    ASSERT_NE(first_load, 0u);
    // The magic is right, but 16 bytes are less than the 64 of an ELF64 header, so this must fail
    // on length alone.
    pf::bytes short_elf(16, 0);
    std::memcpy(short_elf.data(), "\x7f" "ELF", 4);
    pf::relocation_lists outside;
    // Eight bytes past the last accepted target. Its case also needs a base other than the link
    // base, since otherwise the table would not be walked at all.
    outside.list64 = {entry_at(RELOCATION_WINDOW + 8)};
    struct failure_case {
        const char* name;
        pf::bytes content;
        pf::relocation_lists lists;
        u64 virtual_base;
        const char* message;
    } cases[] = {
        {.name = "not ELF", .content = patched([](pf::bytes& e) { e[1] = 'F'; }), .lists = {}, .virtual_base = KERNEL_LOAD_ADDRESS,
         .message = "Kernel is not a valid ELF file"},
        {.name = "shorter than an ELF header", .content = short_elf, .lists = {}, .virtual_base = KERNEL_LOAD_ADDRESS,
         .message = "Kernel is not a valid ELF file"},
        {.name = "program headers past the end", .content = patched([&](pf::bytes& e) { put64(e, 32, e.size()); }), .lists = {},
         .virtual_base = KERNEL_LOAD_ADDRESS, .message = "Kernel's program headers lie outside the kernel"},
        {.name = "too many program headers", .content = patched([&](pf::bytes& e) { put16(e, 56, 0xffff); }), .lists = {},
         .virtual_base = KERNEL_LOAD_ADDRESS, .message = "Kernel's program headers lie outside the kernel"},
        {.name = "segment read from past the end", .content = patched([&](pf::bytes& e) { put64(e, first_load + 8, e.size()); }),
         .lists = {}, .virtual_base = KERNEL_LOAD_ADDRESS, .message = "LOAD segment lies outside the kernel"},
        {.name = "segment placed below the load address",
         .content = patched([&](pf::bytes& e) { put64(e, first_load + 24, KERNEL_LOAD_ADDRESS - SZ_2M); }), .lists = {},
         .virtual_base = KERNEL_LOAD_ADDRESS, .message = "LOAD segment lies outside the kernel"},
        {.name = "segment placed past the buffer",
         .content = patched([&](pf::bytes& e) { put64(e, first_load + 24, KERNEL_LOAD_ADDRESS + BUFFER_SIZE); }), .lists = {},
         .virtual_base = KERNEL_LOAD_ADDRESS, .message = "LOAD segment lies outside the kernel"},
        {.name = "segment alignment", .content = elf_with_load_align(0x1000), .lists = {}, .virtual_base = KERNEL_LOAD_ADDRESS,
         .message = "Alignment of LOAD segment isn't multiple of 2MB"},
        {.name = "relocation outside", .content = demo.file, .lists = outside, .virtual_base = KERNEL_LOAD_ADDRESS + SZ_2M,
         .message = "64-bit relocation outside of kernel!\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the fixture's setup again for each case, so that the messages, the uart capture,
        // the heap and the buffer start fresh although all cases share one test body.
        SetUp();
        pf::bytes payload = derived_payload(c.content, c.lists);
        EXPECT_EQ(run(view_of(payload), 0x1000000, c.virtual_base), UNPACK_FAILED);
        EXPECT_EQ(reported, std::vector<std::string>{c.message});
        EXPECT_EQ(uart.sent, "");
        expect_heap_rewound();
    }
}

// ---- relocation table ----

constexpr u64 RELOCATED_DELTA = 0x600000;
// Differs from the link base, so tests that pass it make the relocation walk run.
constexpr u64 VIRTUAL_BASE = KERNEL_LOAD_ADDRESS + RELOCATED_DELTA;
// Offsets beyond the demo kernel's segments, where the buffer still holds the fill pattern.
constexpr u64 SPARE_A = 0x3000000, SPARE_B = 0x3100000, SPARE_C = 0x3200000;
// What a 32-bit field at a spare offset holds before the walk. Adding the delta 0x600000 gives
// 0x5aba5a5a, and subtracting it gives 0x59fa5a5a.
constexpr u32 FILL32 = 0x5a5a5a5a;
constexpr u64 FILL64 = 0x5a5a5a5a5a5a5a5aULL;

enum class list_id { list64, inverse32, list32 };

struct bound_case {
    const char* name;
    list_id list;
    // Signed, so that a target one byte below the output can be written as -1.
    i64 offset;           // of the target from the output
    const char* message;  // null: accepted
};

class UnpackRelocationBounds : public Unpack, public ::testing::WithParamInterface<bound_case> {};

TEST_P(UnpackRelocationBounds, TargetIsTestedBeforeItsWrite) {
    const bound_case& c = GetParam();
    pf::relocation_lists lists;
    // Only the chosen list gets entries. The other two stay empty, so a message or a patched field
    // can be traced to the list under test.
    std::vector<u32>& list = c.list == list_id::list64 ? lists.list64
                             : c.list == list_id::inverse32 ? lists.inverse32 : lists.list32;
    // The walk reads each list from its end: the entry for SPARE_A is met before the tested one.
    list = {entry_at(c.offset), entry_at(SPARE_A)};
    pf::bytes payload = derived_payload(demo_elf().file, lists);
    u64 output = 0x2000000;
    // Both outcomes go through this one lambda with the halting callback, so an entry refused by
    // mistake in an accepted case raises an exception instead of passing unnoticed.
    auto unpack = [&] { run(view_of(payload), output, VIRTUAL_BASE, boot_fatal); };

    if (c.message) {
        EXPECT_EQ(halt_message(unpack), c.message);
    } else {
        unpack();
        EXPECT_EQ(uart.sent, "");
    }
    // SPARE_A is checked even when the tested entry is refused, which shows that the walk had
    // begun and stopped at that entry. The 0 means "no second field": a refused target must not be
    // looked up, as -1 would index outside the buffer.
    u64 patched_at[] = {SPARE_A, c.message ? 0 : u64(c.offset)};
    for (u64 at : patched_at) {
        if (!at) continue;
        switch (c.list) {
            case list_id::list64: EXPECT_EQ(u64_at(at), FILL64 + RELOCATED_DELTA); break;
            // Inverse entries have the delta subtracted, whereas the other two lists have it
            // added.
            case list_id::inverse32: EXPECT_EQ(u32_at(at), FILL32 - u32(RELOCATED_DELTA)); break;
            case list_id::list32: EXPECT_EQ(u32_at(at), FILL32 + u32(RELOCATED_DELTA)); break;
        }
    }
}

// Each list gets the same three edges: a target exactly at RELOCATION_WINDOW is accepted, while
// one byte further or one byte below the output is refused with that list's own message.
INSTANTIATE_TEST_SUITE_P(
    Lists, UnpackRelocationBounds,
    ::testing::Values(
        bound_case{.name = "list32_at_window_end", .list = list_id::list32, .offset = RELOCATION_WINDOW, .message = nullptr},
        bound_case{.name = "list32_beyond", .list = list_id::list32, .offset = RELOCATION_WINDOW + 1,
                   .message = "32-bit relocation outside of kernel!\n"},
        bound_case{.name = "list32_below", .list = list_id::list32, .offset = -1,
                   .message = "32-bit relocation outside of kernel!\n"},
        bound_case{.name = "inverse32_at_window_end", .list = list_id::inverse32, .offset = RELOCATION_WINDOW,
                   .message = nullptr},
        bound_case{.name = "inverse32_beyond", .list = list_id::inverse32, .offset = RELOCATION_WINDOW + 1,
                   .message = "inverse 32-bit relocation outside of kernel!\n"},
        bound_case{.name = "inverse32_below", .list = list_id::inverse32, .offset = -1,
                   .message = "inverse 32-bit relocation outside of kernel!\n"},
        bound_case{.name = "list64_at_window_end", .list = list_id::list64, .offset = RELOCATION_WINDOW, .message = nullptr},
        bound_case{.name = "list64_beyond", .list = list_id::list64, .offset = RELOCATION_WINDOW + 1,
                   .message = "64-bit relocation outside of kernel!\n"},
        bound_case{.name = "list64_below", .list = list_id::list64, .offset = -1,
                   .message = "64-bit relocation outside of kernel!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct empty_list_case {
    const char* name;
    pf::relocation_lists lists;
};

class UnpackEmptyLists : public Unpack, public ::testing::WithParamInterface<empty_list_case> {};

TEST_P(UnpackEmptyLists, AreSteppedOverAndTheOtherListsStillApply) {
    const pf::relocation_lists& lists = GetParam().lists;
    run(view_of(derived_payload(demo_elf().file, lists)), 0x1000000, VIRTUAL_BASE);
    EXPECT_EQ(uart.sent, "");
    // Each list has a spare offset of its own. If an empty list made the walk take one list's
    // entries for another's, the wrong width or sign would show in one of these three fields.
    EXPECT_EQ(u64_at(SPARE_A), lists.list64.empty() ? FILL64 : FILL64 + RELOCATED_DELTA);
    EXPECT_EQ(u32_at(SPARE_B), lists.inverse32.empty() ? FILL32 : FILL32 - u32(RELOCATED_DELTA));
    EXPECT_EQ(u32_at(SPARE_C), lists.list32.empty() ? FILL32 : FILL32 + u32(RELOCATED_DELTA));
    // The ELF's own fields are not in these lists: the kernel stays as linked.
    expect_kernel_matches(pf::predict(pf::elf_image{.file = demo_elf().file, .loads = demo_elf().loads},
                                      KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, UnpackEmptyLists,
    ::testing::Values(
        empty_list_case{.name = "all_empty", .lists = {}},
        empty_list_case{.name = "list32_empty",
                        .lists = {.list64 = {entry_at(SPARE_A)}, .inverse32 = {entry_at(SPARE_B)}, .list32 = {}}},
        empty_list_case{.name = "inverse32_empty",
                        .lists = {.list64 = {entry_at(SPARE_A)}, .inverse32 = {}, .list32 = {entry_at(SPARE_C)}}},
        empty_list_case{.name = "list64_empty",
                        .lists = {.list64 = {}, .inverse32 = {entry_at(SPARE_B)}, .list32 = {entry_at(SPARE_C)}}},
        empty_list_case{.name = "only_list64",
                        .lists = {.list64 = {entry_at(SPARE_A)}, .inverse32 = {}, .list32 = {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Unpack, TableIsNotReadWhenTheKernelRunsAtItsLinkBase) {
    // Entries far outside the window would halt if the walk ran.
    pf::relocation_lists lists = {.list64 = {entry_at(-0x1000)}, .inverse32 = {0x7fffffff}, .list32 = {entry_at(-8)}};
    pf::bytes elf = demo_elf().file;
    pf::bytes table = pf::relocation_table(lists);
    // A physical move on its own must not start the walk; only the virtual base matters.
    u64 output = 0x3e00000;
    EXPECT_EQ(run(view_of(derived_payload(elf, lists)), output, KERNEL_LOAD_ADDRESS),
              demo_elf().entry - KERNEL_LOAD_ADDRESS);
    EXPECT_EQ(uart.sent, "");
    // The table must still lie behind the ELF bytes exactly as it was decompressed.
    EXPECT_EQ(0, std::memcmp(buffer.data() + elf.size(), table.data(), table.size()));
}

// ---- through the image's own payload symbols ----

TEST_F(Unpack, ImagePayloadSymbolsAreUnpacked) {
    // The sizes are asserted first, because the memcmp below relies on both buffers holding
    // payload_packed_size bytes.
    ASSERT_EQ(payload_packed_size, demo_payload().size());
    ASSERT_EQ(payload_unpacked_size, trailer_of(demo_payload()));
    EXPECT_EQ(0, std::memcmp(payload_data, demo_payload().data(), payload_packed_size));
    u64 base = 0x2800000;
    // This entry point takes no view and finds the payload through the linked symbols, so the
    // output has to be mapped here rather than by run().
    EXPECT_EQ(unpack_payload(map_output(0x4000000), base, record_message), demo_elf().entry - KERNEL_LOAD_ADDRESS);
    EXPECT_TRUE(reported.empty());
    expect_kernel_matches(pf::predict(demo_elf(), KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE,
                                      base - KERNEL_LOAD_ADDRESS));
}

// ---- the heap ----

class UnpackHeap : public ::testing::Test {
protected:
    static constexpr u64 SIZE = 256;
    void SetUp() override {
        start = reinterpret_cast<uptr>(storage);
        unpack_heap = {.heap_start = start, .heap_end = start + SIZE, .next_free = 0, .live_count = 0};
    }
    // Returns the address as a number, so tests can compare offsets directly; a null result
    // becomes 0.
    u64 alloc(i32 size) { return reinterpret_cast<uptr>(unpack_heap_alloc(size)); }
    // The alignment makes start a multiple of eight, so expected addresses can be written as start
    // plus a multiple of eight.
    alignas(8) u8 storage[SIZE] = {};
    u64 start = 0;
};

TEST_F(UnpackHeap, ZeroBytesIsAValidCountedBlock) {
    u64 a = alloc(0);
    // Null would mean failure, so an empty block still needs a real address, and it counts as live
    // until it is released.
    EXPECT_EQ(a, start);
    EXPECT_EQ(unpack_heap.live_count, 1);
    EXPECT_EQ(alloc(8), start);  // a zero-byte block takes no room
    EXPECT_EQ(unpack_heap.live_count, 2);
}

TEST_F(UnpackHeap, BlocksAreEightByteAligned) {
    EXPECT_EQ(alloc(3), start);
    EXPECT_EQ(alloc(1), start + 8);
    // The requests are rounded up to 8, 8 and 16 bytes, so these three blocks start at offsets 0,
    // 8 and 16, and the next one at 32.
    EXPECT_EQ(alloc(9), start + 16);
    EXPECT_EQ(alloc(0), start + 32);
}

TEST_F(UnpackHeap, NegativeSizeGivesNullAndChangesNothing) {
    ASSERT_EQ(alloc(16), start);
    EXPECT_EQ(alloc(-1), 0u);
    // The refused request is not counted, so the caller must not release it. The next block
    // follows directly behind the first 16 bytes.
    EXPECT_EQ(unpack_heap.live_count, 1);
    EXPECT_EQ(alloc(8), start + 16);
}

TEST_F(UnpackHeap, BlockMayNotEndExactlyAtTheHeapEnd) {
    EXPECT_EQ(alloc(i32(SIZE)), 0u);
    // A block must end below heap_end, so 256 bytes are refused and 255 fit. The test is on the
    // size asked for: 255 rounded up to 256 would reach the end.
    EXPECT_EQ(alloc(i32(SIZE - 1)), start);
}

TEST_F(UnpackHeap, AfterAFailureSmallerBlocksFailUntilEveryLiveBlockIsReleased) {
    u64 a = alloc(64), b = alloc(64);
    ASSERT_TRUE(a && b);
    // 128 bytes are in use, so 200 more would end at 328, past 256. The 8 bytes asked for next
    // would fit but are refused as well, because the failure leaves the heap exhausted.
    EXPECT_EQ(alloc(200), 0u);
    EXPECT_EQ(alloc(8), 0u);
    unpack_heap_release(reinterpret_cast<void*>(b));
    EXPECT_EQ(alloc(8), 0u);  // a is still live: no rewind yet
    unpack_heap_release(reinterpret_cast<void*>(a));
    EXPECT_EQ(unpack_heap.live_count, 0);
    EXPECT_EQ(alloc(8), start);
}

TEST_F(UnpackHeap, FailureWithNothingLiveLeavesTheHeapRewound) {
    // No release can follow such a failure, so without a rewind here the heap would stay
    // exhausted for the rest of the boot.
    EXPECT_EQ(alloc(i32(SIZE) + 100), 0u);
    EXPECT_EQ(unpack_heap.live_count, 0);
    EXPECT_EQ(alloc(8), start);
}

TEST_F(UnpackHeap, ReleaseRewindsOnlyWhenTheLastBlockGoes) {
    u64 a = alloc(16);
    alloc(16);
    unpack_heap_release(reinterpret_cast<void*>(a));
    EXPECT_EQ(alloc(8), start + 32);
    // The release goes by the number of live blocks, not by the pointer, so null is counted too.
    // Two blocks are live here, and the second call brings the count to zero and rewinds the heap.
    unpack_heap_release(nullptr);
    unpack_heap_release(nullptr);
    EXPECT_EQ(alloc(8), start);
}

TEST_F(UnpackHeap, NoBoundWhenTheEndIsZero) {
    unpack_heap.heap_end = 0;
    // With heap_end at 0 a request of 1024 bytes is granted although the storage has 256. Only the
    // address is compared, since the block runs past the array.
    EXPECT_EQ(alloc(i32(SIZE) * 4), start);  // not dereferenced
    EXPECT_EQ(alloc(8), start + SIZE * 4);
}

TEST(UnpackHeapSetup, CoversTheStorage) {
    unpack_heap = {};
    unpack_heap_setup();
    EXPECT_EQ(unpack_heap.heap_start, reinterpret_cast<uptr>(unpack_heap_storage));
    EXPECT_EQ(unpack_heap.heap_end - unpack_heap.heap_start, UNPACK_HEAP_SIZE);
    EXPECT_EQ(unpack_heap.heap_start % 8, 0u);
    // The heap must hold the decompressor's workspace and the program headers at the same time.
    // The 8 allows for rounding the workspace up to the next aligned address.
    EXPECT_GE(UNPACK_HEAP_SIZE, ZSTD_estimateDCtxSize() + 8 + demo_elf().phnum * 56u);
}

}  // namespace
