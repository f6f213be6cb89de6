// Instruction decoder: the encodings the #VC handler meets (a table of cases with every field it
// reads), the failure results, on-demand step order, and the lengths of every instruction that
// objdump disassembles from real system binaries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "boot/coco/insn_decoder.h"

namespace {

// The decoder looks up escape, VEX and group attributes through global slot arrays. Installing
// them before each test means no test depends on what an earlier one left in the slots.
struct Decoder : ::testing::Test {
    void SetUp() override { insn_decoder_install_tables(); }
};

// One row of the table. The -1 defaults mean "not checked", so a case names just the fields it is
// about, while result is compared for every case and defaults to 0 for success.
struct decode_case {
    const char* name;
    std::vector<u8> bytes;
    int mode = DECODE_MODE_64;
    int available = -1;  // -1: the case's byte count
    int result = 0;
    int length = -1;
    int opcode_count = -1;
    // The opcode bytes read as a little-endian integer, first byte lowest: 0F A2 gives 0x0f | 0xa2
    // << 8 = 0xa20f.
    i32 opcode_value = -1;
    int operand_bytes = -1;
    int address_bytes = -1;
    int prefix_count = -1;
    // Expected contents of two prefix slots. Slot 0 gets the first prefix and slot 3 repeats the
    // last one seen, so a lone 66 is expected in both.
    int prefix0 = -1, prefix3 = -1;
    int modrm = -1;
    int imm1_count = -1;
    // Immediates are sign-extended, so -1 could be a genuine expected value and cannot mean "not
    // checked". This default lies far outside the range of a 32-bit immediate.
    i64 imm1 = -1000000000000;
    int imm2_count = -1;
    int disp_count = -1;
    int emulation = -1;
    int attr = -1;
};

// Runs the whole table through decode_instruction. Rejected encodings return -22; input that ends
// too early returns -61, as does a far call with an 8-byte operand.
TEST_F(Decoder, EncodingsTheExceptionHandlerMeets) {
    // Some rows show limits rather than plain decoding. With 66 F3 2E 3E 26, four distinct
    // prefixes are accepted and the fifth, 26, is taken as the opcode, hence length 5 with the 90
    // unread. A 64-bit immediate is split: for bytes 1 to 8, immediate1 holds 0x04030201 and
    // immediate2 the upper four bytes.
    const decode_case cases[] = {
        {.name = "cpuid", .bytes = {0x0f, 0xa2}, .length = 2, .opcode_count = 2, .opcode_value = 0xa20f, .operand_bytes = 4, .attr = 0},
        {.name = "rdtscp group 11", .bytes = {0x0f, 0x01, 0xf9}, .length = 3, .modrm = 0xf9, .attr = 0x8000},
        {.name = "in al imm8", .bytes = {0xe4, 0x80}, .length = 2, .imm1_count = 1, .imm1 = -128},
        {.name = "in ax dx", .bytes = {0x66, 0xed}, .length = 2, .operand_bytes = 2, .prefix_count = 1, .prefix0 = 0x66, .prefix3 = 0x66},
        {.name = "rep insb", .bytes = {0xf3, 0x6c}, .length = 2, .prefix3 = 0xf3},
        {.name = "repeated 66", .bytes = {0x66, 0x66, 0x66, 0xe5, 0x10}, .length = 5, .operand_bytes = 2, .prefix_count = 3, .imm1_count = 1},
        {.name = "five distinct prefixes", .bytes = {0x66, 0xf3, 0x2e, 0x3e, 0x26, 0x90}, .length = 5, .opcode_count = 1, .prefix_count = 4},
        {.name = "kvm emulation prefix", .bytes = {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2}, .length = 7, .opcode_value = 0xa20f, .emulation = 5},
        {.name = "xen emulation prefix", .bytes = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2}, .length = 7, .emulation = 5},
        {.name = "ud2 alone", .bytes = {0x0f, 0x0b, 0x6b, 0x76}, .length = 2, .emulation = 0},
        {.name = "movabs rax imm64", .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, .length = 10, .operand_bytes = 8, .imm1_count = 4, .imm1 = 0x04030201, .imm2_count = 4},
        {.name = "mov eax moffs64", .bytes = {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, .length = 9, .imm1_count = 4, .imm2_count = 4},
        {.name = "mov eax moffs32 via 67", .bytes = {0x67, 0xa1, 1, 2, 3, 4}, .length = 6, .address_bytes = 4, .imm1_count = 4},
        {.name = "enter", .bytes = {0xc8, 0x10, 0x00, 0x01}, .length = 4, .imm1_count = 2, .imm2_count = 1},
        {.name = "32-bit les", .bytes = {0xc5, 0x06}, .mode = DECODE_MODE_32, .length = 2, .opcode_value = 0xc5, .modrm = 0x06},
        {.name = "64-bit vex2 vmovdqu", .bytes = {0xc5, 0xfe, 0x6f, 0x06}, .length = 4, .opcode_value = 0x6f, .modrm = 0x06},
        {.name = "32-bit inc eax", .bytes = {0x40}, .mode = DECODE_MODE_32, .length = 1},
        {.name = "32-bit aad", .bytes = {0xd5, 0x0a}, .mode = DECODE_MODE_32, .length = 2},
        {.name = "32-bit 16-bit address", .bytes = {0x67, 0xc7, 0x06, 0x34, 0x12, 1, 2, 3, 4}, .mode = DECODE_MODE_32, .length = 9, .address_bytes = 2, .imm1_count = 4, .disp_count = 2},
        {.name = "other mode decodes as 32-bit", .bytes = {0x40}, .mode = 7, .length = 1},
        {.name = "native is 64-bit", .bytes = {0x48, 0x89, 0x07}, .mode = DECODE_MODE_NATIVE, .length = 3, .operand_bytes = 8},
        {.name = "mmio store with sib disp32", .bytes = {0x89, 0x84, 0x24, 0x10, 0, 0, 0}, .length = 7, .disp_count = 4},
        {.name = "rip-relative", .bytes = {0x8b, 0x05, 0x10, 0, 0, 0}, .length = 6, .disp_count = 4},
        {.name = "sib base 101 mod 00", .bytes = {0x8b, 0x04, 0x25, 0, 0x10, 0, 0}, .length = 7, .disp_count = 4},
        {.name = "movzx word", .bytes = {0x0f, 0xb7, 0x46, 0x08}, .length = 4, .opcode_value = 0xb70f, .disp_count = 1},
        {.name = "push defaults to 64", .bytes = {0x55}, .length = 1, .operand_bytes = 8},
        {.name = "push 32-bit stays 4", .bytes = {0x55}, .mode = DECODE_MODE_32, .length = 1, .operand_bytes = 4},
        {.name = "test r/m8 imm8", .bytes = {0xf6, 0x00, 0x01}, .length = 3, .imm1_count = 1},
        {.name = "not r/m8", .bytes = {0xf6, 0x10}, .length = 2, .imm1_count = 0},
        {.name = "test r/m32 imm32", .bytes = {0xf7, 0xc0, 1, 0, 0, 0}, .length = 6, .imm1_count = 4},
        {.name = "test r/m16 imm16", .bytes = {0x66, 0xf7, 0xc0, 1, 0}, .length = 5, .imm1_count = 2},
        {.name = "far call 32-bit", .bytes = {0x9a, 1, 2, 3, 4, 5, 6}, .mode = DECODE_MODE_32, .length = 7, .imm1_count = 4, .imm2_count = 2},
        {.name = "popcnt", .bytes = {0xf3, 0x0f, 0xb8, 0xc1}, .length = 4, .modrm = 0xc1},
        {.name = "jmpe has no modrm", .bytes = {0x0f, 0xb8}, .length = 2},
        {.name = "rex2 add", .bytes = {0xd5, 0x18, 0x01, 0xc8}, .length = 4, .operand_bytes = 8},
        {.name = "rex2 map 1 movzx", .bytes = {0xd5, 0x80, 0xb6, 0xc0}, .length = 4},
        {.name = "evex vmovdqu64", .bytes = {0x62, 0xf1, 0xfe, 0x48, 0x6f, 0x06}, .length = 6, .operand_bytes = 8},
        {.name = "vex3 map 3 imm8", .bytes = {0xc4, 0xe3, 0x7d, 0x39, 0xc1, 0x01}, .length = 6, .imm1_count = 1},
        {.name = "evex map 4 16-bit add", .bytes = {0x62, 0xf4, 0x7d, 0x18, 0x01, 0xc8}, .length = 6, .operand_bytes = 2},
        {.name = "vex map 7 urdmsr", .bytes = {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, .length = 9, .imm1_count = 4},
        // Pairs whose tables are stored once with others': map 6 under 66, map 5 under F2,
        // map 7 under F3.
        {.name = "evex map 6 fp16 fma, 66", .bytes = {0x62, 0xf6, 0x7d, 0x48, 0x98, 0xc1}, .length = 6, .modrm = 0xc1},
        {.name = "evex map 5 fp16, f2", .bytes = {0x62, 0xf5, 0x7f, 0x48, 0x58, 0xc1}, .length = 6, .modrm = 0xc1},
        {.name = "vex map 7 uwrmsr", .bytes = {0xc4, 0xe7, 0x7a, 0xf8, 0xc0, 1, 2, 3, 4}, .length = 9, .imm1_count = 4},
        // Failures.
        {.name = "0F alone", .bytes = {0x0f}, .result = -61},
        {.name = "nothing available", .bytes = {0x90}, .available = 0, .result = -61},
        {.name = "negative available", .bytes = {0x90}, .available = -5, .result = -61},
        {.name = "prefix only", .bytes = {0x66}, .result = -61},
        {.name = "truncated imm32", .bytes = {0xb8, 1, 2, 3}, .result = -61},
        {.name = "truncated disp", .bytes = {0x8b, 0x80, 1, 2}, .result = -61},
        {.name = "truncated vex3", .bytes = {0xc4, 0xe1}, .result = -61},
        {.name = "truncated rex2", .bytes = {0xd5}, .result = -61},
        {.name = "truncated evex", .bytes = {0x62, 0xf1, 0xfe}, .result = -61},
        {.name = "truncated moffs64", .bytes = {0xa3, 1, 2, 3, 4, 5, 6, 7}, .result = -61},
        {.name = "far call with 8-byte operand", .bytes = {0x48, 0x9a, 1, 2, 3, 4, 5, 6}, .result = -61},
        {.name = "vex3 map 0", .bytes = {0xc4, 0xe0, 0x78, 0x10, 0xc0}, .result = -22, .attr = 0},
        {.name = "vex3 map 8", .bytes = {0xc4, 0xe8, 0x78, 0x10, 0xc0}, .result = -22, .attr = 0},
        {.name = "vex on cmov", .bytes = {0xc5, 0xf8, 0x40, 0xc0}, .result = -22, .attr = 0},
        {.name = "vex on group without vex form", .bytes = {0xc5, 0xf8, 0xae, 0x00}, .result = -22, .attr = 0},
        {.name = "vex map 4 without evex", .bytes = {0xc4, 0xe4, 0x78, 0x01, 0xc0}, .result = -22, .attr = 0},
        {.name = "vex map 5 without evex", .bytes = {0xc4, 0xe5, 0x79, 0x58, 0xc1}, .result = -22, .attr = 0},
        {.name = "vex map 7 under 66 has no table", .bytes = {0xc4, 0xe7, 0x79, 0xf8, 0xc0, 1, 2, 3, 4}, .result = -22, .attr = 0},
        {.name = "legacy 0F 38 group keeps its base", .bytes = {0xf2, 0x0f, 0x38, 0xc6, 0x08}, .length = 5},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        decoded_instruction insn;
        // The structure is filled with junk so that a field the decoder fails to initialise shows
        // up. A count expected to be 0, as for "not r/m8", would otherwise pass on memory that
        // happened to be zero.
        memset(&insn, 0xa5, sizeof insn);
        // Only -1 stands for the byte count. Zero and other negative values go to the decoder
        // unchanged, which is how the cases with 0 and -5 reach its handling of an empty range.
        int available = c.available >= 0 || c.available < -1 ? c.available : int(c.bytes.size());
        // A wrong result ends the whole test here, because the field checks below would then
        // compare values from a decode that went another way.
        ASSERT_EQ(decode_instruction(&insn, c.bytes.data(), available, c.mode), c.result);
        if (c.length >= 0) EXPECT_EQ(insn.length, c.length);
        if (c.opcode_count >= 0) EXPECT_EQ(insn.opcode.count, c.opcode_count);
        if (c.opcode_value >= 0) EXPECT_EQ(insn.opcode.value, c.opcode_value);
        if (c.operand_bytes >= 0) EXPECT_EQ(insn.operand_bytes, c.operand_bytes);
        if (c.address_bytes >= 0) EXPECT_EQ(insn.address_bytes, c.address_bytes);
        if (c.prefix_count >= 0) EXPECT_EQ(insn.prefixes.count, c.prefix_count);
        if (c.prefix0 >= 0) EXPECT_EQ(insn.prefixes.bytes[0], c.prefix0);
        // Byte 3 is filled even when there are fewer than four prefixes: 66 ED has one prefix, and
        // 0x66 is expected in byte 0 and byte 3 alike.
        if (c.prefix3 >= 0) EXPECT_EQ(insn.prefixes.bytes[3], c.prefix3);
        if (c.modrm >= 0) EXPECT_EQ(insn.modrm.value, c.modrm);
        if (c.imm1_count >= 0) EXPECT_EQ(insn.immediate1.count, c.imm1_count);
        // The value is compared after sign extension, so the one-byte immediate 0x80 of E4 80 is
        // expected as -128, not 128.
        if (c.imm1 != -1000000000000) EXPECT_EQ(insn.immediate1.value, c.imm1);
        if (c.imm2_count >= 0) EXPECT_EQ(insn.immediate2.count, c.imm2_count);
        if (c.disp_count >= 0) EXPECT_EQ(insn.displacement.count, c.disp_count);
        // The emulation marker is 0F 0B plus three letters, five bytes counted apart from the
        // ordinary prefixes. With CPUID's two bytes the length becomes 7. If the marker is
        // incomplete, the count is 0 and the instruction is a plain two-byte UD2.
        if (c.emulation >= 0) EXPECT_EQ(insn.emulation_prefix_bytes, c.emulation);
        // The rejected VEX forms expect 0 here, so a failed lookup must leave no attribute behind
        // in the structure.
        if (c.attr >= 0) EXPECT_EQ(insn.attr, u32(c.attr));
    }
}

// The byte view and the integer share storage. The single byte 0x80 is extended to 0xffffff80, so
// bytes[1] reads 0xff although the instruction never contained it. Code that walks the bytes has
// to stop at count.
TEST_F(Decoder, ImmediateBytesOverlayTheSignExtendedValue) {
    const u8 code[] = {0xe4, 0x80};
    decoded_instruction insn;
    ASSERT_EQ(decode_instruction(&insn, code, 2, DECODE_MODE_64), 0);
    EXPECT_EQ(insn.immediate1.bytes[0], 0x80);
    EXPECT_EQ(insn.immediate1.bytes[1], 0xff);
}

// Checks both bounds on reading: the architectural maximum of 15 bytes, and the smaller limit
// given by the caller.
TEST_F(Decoder, NeverReadsBeyondFifteenBytesOrTheAvailableLength) {
    // Sixteen prefixes: a 20-byte buffer is treated as 15 and the decode runs out of bytes.
    std::vector<u8> code(20, 0x66);
    // The same structure serves all the decodes below without being cleared, so each call has to
    // reset it. Otherwise the got flags from the successful decode would still be set after the
    // failing ones.
    decoded_instruction insn;
    EXPECT_EQ(decode_instruction(&insn, code.data(), 20, DECODE_MODE_64), -61);
    // The limit is applied by moving end: 20 bytes offered still give start + 15.
    EXPECT_EQ(insn.end, code.data() + 15);
    // The count is of prefix bytes consumed, not of distinct prefixes. All fifteen bytes are eaten
    // as 66, and the opcode fetch then finds nothing left.
    EXPECT_EQ(insn.prefixes.count, 15);
    // The same bytes that decode with enough room fail one byte short.
    const u8 mov[] = {0xc7, 0x80, 1, 2, 3, 4, 5, 6, 7, 8};
    // C7 and its ModRM 80 take two bytes, the 32-bit displacement four and the 32-bit immediate
    // four, which makes exactly 10.
    EXPECT_EQ(decode_instruction(&insn, mov, 10, DECODE_MODE_64), 0);
    EXPECT_EQ(insn.length, 10);
    EXPECT_EQ(decode_instruction(&insn, mov, 9, DECODE_MODE_64), -61);
    // With 9 bytes the displacement ends at byte 6 and leaves three for a four-byte immediate. The
    // got flags show how far the decode came: displacement finished, immediate not.
    EXPECT_EQ(insn.displacement.got, 1);
    EXPECT_EQ(insn.immediate1.got, 0);
    // A REX2 prefix without its payload byte: the REX step never completes.
    const u8 rex2[] = {0xd5};
    EXPECT_EQ(decode_instruction(&insn, rex2, 1, DECODE_MODE_64), -61);
    // Both flags stay clear because the REX bytes are read as part of the prefix step. A step that
    // runs out of bytes midway must not be marked as done.
    EXPECT_EQ(insn.rex.got, 0);
    EXPECT_EQ(insn.prefixes.got, 0);
}

TEST_F(Decoder, LastPrefixIsHeldInTheFourthByte) {
    const u8 code[] = {0x66, 0xf3, 0x66, 0x90};
    decoded_instruction insn;
    ASSERT_EQ(decode_instruction(&insn, code, 4, DECODE_MODE_64), 0);
    // Three prefix bytes were consumed but only two are distinct. The second 66 takes no new slot;
    // it raises the count and becomes the last prefix in byte 3.
    EXPECT_EQ(insn.prefixes.count, 3);
    EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
    EXPECT_EQ(insn.prefixes.bytes[0], 0x66);
    EXPECT_EQ(insn.prefixes.bytes[1], 0xf3);
    EXPECT_EQ(insn.operand_bytes, 2);
    // Four distinct prefixes: the last one moves to byte 3 and the former byte 3 takes its place.
    const u8 four[] = {0x2e, 0x3e, 0x26, 0x64, 0x3e, 0x90};
    // 2E, 3E, 26 and 64 fill slots 0 to 3. The final 3E repeats slot 1, so slots 1 and 3 swap: 64
    // goes to slot 1 and 3E to slot 3. No prefix is lost, and byte 3 still names the last one.
    ASSERT_EQ(decode_instruction(&insn, four, 6, DECODE_MODE_64), 0);
    EXPECT_EQ(insn.prefixes.bytes[1], 0x64);
    EXPECT_EQ(insn.prefixes.bytes[3], 0x3e);
}

// Drives the single steps directly instead of decode_instruction. The bytes are a 16-bit store to
// [rsp+8]: prefix 66, opcode C7, ModRM 44, SIB 24, displacement 08, immediate 34 12.
TEST_F(Decoder, StepsPullEarlierStepsOnDemandOnce) {
    const u8 code[] = {0x66, 0xc7, 0x44, 0x24, 0x08, 0x34, 0x12};
    // The setup is done by hand here, so the structure must start zeroed: a got flag holding junk
    // would make a step believe it had already run.
    decoded_instruction insn{};
    insn.start = insn.next = code;
    insn.end = code + sizeof code;
    // The defaults for 64-bit code before any prefix is seen. The prefix step lowers the operand
    // size to 2 on meeting 66, which later decides the size of the immediate.
    insn.operand_bytes = 4;
    insn.address_bytes = 8;
    insn.is_64bit = 1;
    // Asking for the SIB byte alone pulls in prefixes, opcode and ModRM first. That is 1 + 1 + 1 +
    // 1 bytes, so next stands at code + 4.
    ASSERT_EQ(decode_sib(&insn), 0);
    EXPECT_EQ(insn.sib.value, 0x24);
    EXPECT_EQ(insn.next, code + 4);
    ASSERT_EQ(decode_prefixes(&insn), 0);  // already done: nothing moves
    EXPECT_EQ(insn.next, code + 4);
    // Continues from where the SIB step stopped and adds one displacement byte and two immediate
    // bytes: 4 + 1 + 2 = 7.
    ASSERT_EQ(decode_length(&insn), 0);
    EXPECT_EQ(insn.length, 7);
    EXPECT_EQ(insn.immediate1.value, 0x1234);
}

// The lookups must cope with empty slots, and must find the right entries again once the tables
// are installed.
TEST_F(Decoder, WithoutInstalledTablesEscapesAndGroupsFindNothing) {
    // These arrays are shared by the whole program, so the test has to fill them again before its
    // remaining checks.
    for (auto& row : escape_table_slots) for (auto& slot : row) slot = nullptr;
    for (auto& row : vex_table_slots) for (auto& slot : row) slot = nullptr;
    for (auto& row : group_table_slots) for (auto& slot : row) slot = nullptr;
    EXPECT_EQ(escape_attribute(0xa2, 0, 0x20), 0u);
    EXPECT_EQ(vex_attribute(0x6f, 1, 2), 0u);
    // Without a group table, the group lookup still keeps the 0x8000 bit of the attribute passed
    // in and drops the rest, so 0x8300 becomes 0x8000.
    EXPECT_EQ(group_attribute(0xc0, 0, 0x8300), 0x8000u);
    insn_decoder_install_tables();
    // The second argument is the id of the last prefix. Opcode 0F B8 depends on it: id 2 (F3)
    // finds the POPCNT entry, while id 0 finds a different attribute, for the form without a
    // ModRM.
    EXPECT_EQ(escape_attribute(0xb8, 2, 0x20), 0x8000u);
    EXPECT_EQ(escape_attribute(0xb8, 0, 0x20), 0x80000u);
    // The group member is picked by the reg field of the ModRM byte: (0x28 >> 3) & 7 = 5.
    EXPECT_EQ(group_attribute(0x28, 2, 0x8580), 0x8000u);  // 0F 01 /5 with F3
    EXPECT_EQ(last_prefix_id(0xf2), 3u);
    // A segment override does not select a table variant, so it gets the same id as no prefix.
    EXPECT_EQ(last_prefix_id(0x2e), 0u);
}

// ---- Real instruction bytes: every instruction objdump finds in a system binary's text.
struct listed_instruction {
    // The bytes as objdump prints them. Their number is the length that the decoder is measured
    // against.
    std::vector<u8> bytes;
    std::string text;
};

std::vector<listed_instruction> disassemble(const char* path, size_t limit, bool as_32bit) {
    std::vector<listed_instruction> out;
    // A width of 16 keeps even a 15-byte instruction on one line, so no instruction is split over
    // continuation lines. Error output is discarded; a missing tool or file then simply yields an
    // empty listing.
    std::string command = std::string("objdump -d --insn-width=16 -j .text ") + (as_32bit ? "-M i386 " : "") + path + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr && out.size() < limit) {
        const char* tab = strchr(line, '\t');
        // An instruction line reads address, colon, tab, bytes, tab, text. Symbol headings have a
        // colon but no tab, and are dropped here with the other lines that do not fit.
        if (tab == nullptr || strchr(line, ':') == nullptr || strchr(line, ':') > tab) continue;
        const char* tab2 = strchr(tab + 1, '\t');
        // Without a second tab there are bytes but no instruction text, so the line is not an
        // entry of its own.
        if (tab2 == nullptr) continue;
        listed_instruction insn;
        // The range stops before the second tab, so only the hex pairs reach the parser and none
        // of the mnemonic.
        std::istringstream hex(std::string(tab + 1, tab2));
        std::string byte;
        while (hex >> byte) insn.bytes.push_back(u8(std::stoul(byte, nullptr, 16)));
        insn.text = tab2 + 1;
        out.push_back(insn);
    }
    pclose(pipe);
    return out;
}

// Every instruction of a listing decoded from the bytes that follow it in the text.
void expect_lengths_match(const char* path, bool as_32bit, size_t limit) {
    {
        SCOPED_TRACE(path);
        std::vector<listed_instruction> listing = disassemble(path, limit, as_32bit);
        // The skip returns from this helper only, so the caller's loop goes on to the next binary.
        // One missing binary still makes googletest report the whole test as skipped if nothing
        // fails.
        if (listing.empty()) GTEST_SKIP() << "objdump or " << path << " not available";
        int mode = as_32bit ? DECODE_MODE_32 : DECODE_MODE_64;
        // (Libraries with hand-written assembly keep data tables in .text, which objdump lists as
        // fused garbage; these binaries hold compiled code only.)
        // The stream of bytes, so each instruction is decoded with the bytes that follow it.
        std::vector<u8> stream;
        // Where each listed instruction starts in the joined stream: lengths 2, 5 and 1 give
        // offsets 0, 2 and 7.
        std::vector<size_t> offsets;
        for (const auto& insn : listing) {
            offsets.push_back(stream.size());
            stream.insert(stream.end(), insn.bytes.begin(), insn.bytes.end());
        }
        size_t checked = 0, mismatches = 0;
        for (size_t i = 0; i < listing.size(); ++i) {
            const auto& insn = listing[i];
            // Skipped entries are still part of the stream, because the offsets were taken
            // beforehand. The instruction before them therefore sees its true following bytes.
            if (insn.text.find("(bad)") != std::string::npos || insn.bytes.empty()) continue;
            // objdump lists a lone prefix it cannot attach as its own line; skip those.
            if (insn.bytes.size() == 1 && attr_prefix_kind(opcode_attribute(insn.bytes[0])) != 0) continue;
            // AMD XOP (8F with a map field of 8 or more) is not an encoding this decoder knows.
            if (insn.bytes.size() > 1 && insn.bytes[0] == 0x8f && (insn.bytes[1] & 0x1f) >= 8) continue;
            // Offering up to 15 bytes, not just the instruction's own, exposes a decoder that
            // reads too far. Near the end of the stream only the remaining bytes are offered.
            int available = int(std::min<size_t>(15, stream.size() - offsets[i]));
            decoded_instruction d;
            int rc = decode_instruction(&d, stream.data() + offsets[i], available, mode);
            ++checked;
            // The parts add up to the length, and the opcode bytes are where the parts say.
            int parts = d.emulation_prefix_bytes + d.prefixes.count + d.rex.count + d.vex.count + d.opcode.count +
                        d.modrm.count + d.sib.count + d.displacement.count + d.immediate1.count + d.immediate2.count;
            // The opcode follows every kind of prefix. For 48 89 07 the REX count is 1, so the
            // opcode is expected at index 1, where 89 stands, and the parts sum to 1 + 1 + 1 = 3.
            int opcode_at = d.emulation_prefix_bytes + d.prefixes.count + d.rex.count + d.vex.count;
            // The order of the conditions matters: the fields mean something only after a
            // successful decode, and the index must be checked before it is used on the listed
            // bytes.
            bool fields_fit = rc == 0 && parts == d.length && opcode_at < int(insn.bytes.size()) &&
                              insn.bytes[opcode_at] == d.opcode.bytes[0];
            if (rc != 0 || d.length != insn.bytes.size() || !fields_fit) {
                // Only the first 20 mismatches are reported in detail, since one wrong table entry
                // can affect thousands of instructions. Counting goes on, so the total below stays
                // exact.
                if (++mismatches <= 20) {
                    std::string hex;
                    char buf[4];
                    for (u8 b : insn.bytes) { snprintf(buf, sizeof buf, "%02x ", b); hex += buf; }
                    ADD_FAILURE() << "rc " << rc << " length " << int(d.length) << " for " << hex << "  " << insn.text;
                }
            }
        }
        // Guards against a vacuous pass: if the listing were parsed wrongly and almost nothing
        // came through, zero mismatches would prove nothing.
        EXPECT_GT(checked, 1000u);
        EXPECT_EQ(mismatches, 0u) << "of " << checked;
        printf("%s: %zu instructions decoded as %s code\n", path, checked, as_32bit ? "32-bit" : "64-bit");
    }
}

TEST_F(Decoder, LengthsMatchObjdumpOnSystemBinaries) {
    const char* binaries[] = {"/usr/bin/ls", "/usr/bin/bash", "/usr/bin/qemu-system-x86_64", "/lib/x86_64-linux-gnu/libc.so.6",
                              "/usr/lib/x86_64-linux-gnu/libzstd.so.1"};
    // The limit applies to each binary separately and keeps the run time bounded for the large
    // ones.
    for (const char* path : binaries) expect_lengths_match(path, false, 600000);
}

// Encodings that compiled system code rarely holds, each against objdump's reading of the same
// bytes: the EVEX unsigned conversions on 0F 78/79 in every pp, the SSE4a forms with their two
// immediates, and MOV to and from control and debug registers, whose ModRM names registers
// whatever its mod field says.
TEST_F(Decoder, RareEncodingsMatchObjdump) {
    // Hex strings without spaces. In 0F 23 87 the ModRM has mod 10, which for a memory operand
    // would call for four displacement bytes; here the instruction ends after three. Likewise 47
    // in 0F 21 47 has mod 01 but no displacement byte follows.
    const char* encodings[] = {
        "62f1fd4878d1", "62f17f0878c1", "62f17c4878d1", "62f17e0878c1", "62f1fd4879d1", "62f17f0879c1",
        "62f17c4879d1", "62f17e0879c1", "62f1fd48784010", "660f78c10304", "f20f78c10304", "660f79ca",
        "f20f79ca", "0f78c1", "0f79c1", "0f2387", "0f2087", "0f2147", "0f2207", "440f20c0",
    };
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/insn_rare_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/code.bin";
    for (const char* hex : encodings) {
        SCOPED_TRACE(hex);
        std::vector<u8> bytes;
        for (const char* p = hex; p[0] && p[1]; p += 2) bytes.push_back(u8(std::stoul(std::string(p, 2), nullptr, 16)));
        // Opening for writing truncates the file, so one name serves every encoding. It is closed
        // before objdump starts, which flushes the bytes to it.
        FILE* out = fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        // A raw binary has no headers to tell objdump the architecture, so it is named explicitly,
        // and -D disassembles the contents without any section information.
        std::string command = "objdump -D -b binary -m i386:x86-64 --insn-width=16 " + file + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[512];
        size_t objdump_length = 0;
        std::string text;
        while (fgets(line, sizeof line, pipe) != nullptr) {
            const char* tab = strchr(line, '\t');
            // Only the instruction at offset 0 counts. If objdump took fewer bytes than the
            // encoding has, the rest would appear at a later offset and the length comparison
            // below would fail.
            if (tab == nullptr || strncmp(line, "   0:", 5) != 0) continue;
            const char* tab2 = strchr(tab + 1, '\t');
            std::istringstream hexes(std::string(tab + 1, tab2 ? tab2 : tab + strlen(tab)));
            std::string byte;
            while (hexes >> byte) ++objdump_length;
            text = tab2 ? tab2 + 1 : "";
        }
        pclose(pipe);
        if (objdump_length == 0) GTEST_SKIP() << "objdump not available";
        // First make sure that objdump itself knows the encoding and spends all its bytes on one
        // instruction; only then is it a fit reference for the decoder.
        ASSERT_EQ(text.find("(bad)"), std::string::npos) << text;
        ASSERT_EQ(objdump_length, bytes.size()) << "objdump reads " << text;
        decoded_instruction d;
        // The decoder gets exactly the instruction's bytes, so one that wrongly expects a
        // displacement or immediate fails with -61 instead of reading on.
        ASSERT_EQ(decode_instruction(&d, bytes.data(), int(bytes.size()), DECODE_MODE_64), 0) << text;
        EXPECT_EQ(d.length, bytes.size()) << text;
    }
    // The directory can be removed only once it is empty, so the file goes first.
    remove(file.c_str());
    rmdir(dir);
}

// The same bytes read as 32-bit code: 40-4F and D5 become instructions, C4/C5/62 with a memory
// ModRM are LES/LDS/BOUND, and 66/67 select 16-bit operands and addressing.
TEST_F(Decoder, LengthsMatchObjdumpReadingTheBytesAs32BitCode) {
    const char* binaries[] = {"/usr/bin/ls", "/usr/bin/bash"};
    // The flag switches both sides together: objdump gets -M i386 and the decoder DECODE_MODE_32.
    // The bytes are 64-bit code, so sequences that make no sense in 32-bit mode are listed as
    // (bad) and skipped.
    for (const char* path : binaries) expect_lengths_match(path, true, 200000);
}

}  // namespace
