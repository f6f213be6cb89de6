// x86 instruction decoder of the #VC handler: attribute tables built at compile time from the
// opcode map (Intel SDM Vol. 2 Appendix A; APX for REX2 and map 4; AVX-512 FP16 for maps 5/6)
// and the step-by-step decode, each step pulling the ones before it on demand exactly once.
#include "boot/coco/insn_decoder.h"

namespace {

// Short names let the tables below read like rows of the opcode map. The immediate kinds are
// numbers in one bit field, not flags, so an entry may hold one of them at most: IB | IZ would be
// 0x1000 | 0x6000 = 0x7000, which is IV.
constexpr u32 MODRM = ATTR_HAS_MODRM;
constexpr u32 D64 = ATTR_DEFAULT_64;
constexpr u32 VAR = ATTR_HAS_VARIANTS;
constexpr u32 VEX = ATTR_VEX_ALLOWED;
constexpr u32 VEX_ONLY = ATTR_VEX_REQUIRED;
constexpr u32 EVEX_ONLY = ATTR_EVEX_REQUIRED;
constexpr u32 NO_REX2 = ATTR_NO_REX2;
constexpr u32 IB = IMMEDIATE_BYTE << ATTR_IMMEDIATE_SHIFT;
constexpr u32 IW = IMMEDIATE_WORD << ATTR_IMMEDIATE_SHIFT;
constexpr u32 ID = IMMEDIATE_DWORD << ATTR_IMMEDIATE_SHIFT;
constexpr u32 IFAR = IMMEDIATE_FAR_POINTER << ATTR_IMMEDIATE_SHIFT;
constexpr u32 IZ = IMMEDIATE_OPERAND_MAX4 << ATTR_IMMEDIATE_SHIFT;
constexpr u32 IV = IMMEDIATE_OPERAND_FULL << ATTR_IMMEDIATE_SHIFT;

// Group and escape ids are numbers in their own bit fields too: group(1) is 0x80 and escape(1) is
// 0x20. Zero means none, which is why ids start at 1.
constexpr u32 group(u32 id) { return id << ATTR_GROUP_SHIFT; }
constexpr u32 escape(u32 id) { return id << ATTR_ESCAPE_SHIFT; }

// Both ends are included. The builders often fill a range first and then overwrite single entries,
// so the order of their statements decides the result.
constexpr void fill(u32* table, unsigned first, unsigned last, u32 attr) {
    for (unsigned i = first; i <= last; ++i) table[i] = attr;
}

constexpr opcode_table build_primary() {
    // Entries start at zero, which describes an opcode with no prefix role, no ModRM byte and no
    // immediate. An opcode that needs nothing else is simply not listed.
    opcode_table t{};
    u32* w = t.words;
    // ALU rows 00-3F: r/m forms, AL/eAX immediates; segment pushes/pops, BCD opcodes carry nothing.
    for (unsigned row = 0; row < 0x40; row += 8) {
        fill(w, row, row + 3, MODRM);
        w[row + 4] = IB;
        w[row + 5] = IZ;
    }
    w[0x0f] = escape(1);
    w[0x26] = PREFIX_SEGMENT_ES;
    w[0x2e] = PREFIX_SEGMENT_CS;
    w[0x36] = PREFIX_SEGMENT_SS;
    w[0x3e] = PREFIX_SEGMENT_DS;
    // The table does not depend on the mode. Outside 64-bit mode these bytes are INC and DEC, and
    // take_rex leaves them in place to be read as the opcode.
    fill(w, 0x40, 0x4f, PREFIX_REX);
    fill(w, 0x50, 0x5f, D64);
    // 62, C4 and C5 carry both a prefix kind and MODRM because they are also BOUND, LES and LDS
    // outside 64-bit mode. take_vex decides which one it is; when it declines, the MODRM bit makes
    // the legacy decode work.
    w[0x62] = MODRM | PREFIX_EVEX;
    w[0x63] = MODRM;
    w[0x64] = PREFIX_SEGMENT_FS;
    w[0x65] = PREFIX_SEGMENT_GS;
    w[0x66] = PREFIX_OPERAND_SIZE;
    w[0x67] = PREFIX_ADDRESS_SIZE;
    w[0x68] = IZ | D64;
    w[0x69] = MODRM | IZ;
    w[0x6a] = IB | D64;
    w[0x6b] = MODRM | IB;
    fill(w, 0x70, 0x7f, NO_REX2 | IB);
    w[0x80] = MODRM | IB | group(1);
    w[0x81] = MODRM | IZ | group(1);
    w[0x82] = MODRM | IB | group(1);
    w[0x83] = MODRM | IB | group(1);
    fill(w, 0x84, 0x8e, MODRM);
    w[0x8f] = MODRM | D64 | group(2);
    w[0x9a] = IFAR;
    w[0x9c] = D64;
    w[0x9d] = D64;
    fill(w, 0xa0, 0xa3, NO_REX2 | ATTR_MEMORY_OFFSET);
    fill(w, 0xa4, 0xaf, NO_REX2);
    // These two TEST forms replace entries of the fill above and have to come after it, since the
    // string instructions around them take no immediate.
    w[0xa8] = NO_REX2 | IB;
    w[0xa9] = NO_REX2 | IZ;
    fill(w, 0xb0, 0xb7, IB);
    fill(w, 0xb8, 0xbf, IV);
    w[0xc0] = MODRM | IB | group(3);
    w[0xc1] = MODRM | IB | group(3);
    w[0xc2] = IW | D64;
    w[0xc3] = D64;
    w[0xc4] = MODRM | PREFIX_VEX3;
    w[0xc5] = MODRM | PREFIX_VEX2;
    w[0xc6] = MODRM | IB | group(4);
    w[0xc7] = MODRM | IZ | group(5);
    w[0xc8] = IW | ATTR_SECOND_IMMEDIATE;
    w[0xc9] = D64;
    w[0xca] = IW;
    w[0xcd] = IB;
    fill(w, 0xd0, 0xd3, MODRM | group(3));
    w[0xd4] = IB;
    // D5 is REX2 in 64-bit mode and AAD with its immediate byte otherwise; take_rex takes the
    // prefix meaning in 64-bit mode only.
    w[0xd5] = IB | PREFIX_REX2;
    fill(w, 0xd8, 0xdf, MODRM);
    fill(w, 0xe0, 0xe7, NO_REX2 | IB);
    w[0xe8] = NO_REX2 | D64 | IZ;
    w[0xe9] = NO_REX2 | D64 | IZ;
    w[0xea] = NO_REX2 | IFAR;
    w[0xeb] = NO_REX2 | D64 | IB;
    fill(w, 0xec, 0xef, NO_REX2);
    w[0xf0] = PREFIX_LOCK;
    w[0xf2] = PREFIX_REPNE;
    w[0xf3] = PREFIX_REP;
    w[0xf6] = MODRM | group(6);
    w[0xf7] = MODRM | group(7);
    w[0xfe] = MODRM | group(8);
    w[0xff] = MODRM | group(9);
    return t;
}

// Opcodes of the 0F map that exist in SSE/AVX form and whose meaning differs with 66/F3/F2.
constexpr bool map1_vector_opcode(unsigned op) {
    return (op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2f) || (op >= 0x50 && op <= 0x70) ||
           (op >= 0x74 && op <= 0x7f) || (op >= 0xc2 && op <= 0xc6) || (op >= 0xd0 && op <= 0xfe) ||
           (op >= 0x41 && op <= 0x4b) || (op >= 0x90 && op <= 0x93) || op == 0x98 || op == 0x99;
}

// id is the mandatory prefix: 0 for none, 1 for 66, 2 for F3, 3 for F2, the same numbers as the pp
// bits of VEX and EVEX. Table 0 is the base table, the others replace its entry when a lookup
// selects a variant.
constexpr opcode_table build_map1(u32 id) {
    opcode_table t{};
    u32* w = t.words;
    if (id != 0) {
        // Prefix variants: the vector forms (also the VEX/EVEX pp tables) and a few scalar ones.
        for (unsigned op = 0; op < 256; ++op) {
            // Opcodes left at zero in a variant table have no VEX bit, so a VEX prefix that
            // selects them ends in bad_encoding. A legacy lookup reads a variant table only when
            // the base entry carries VAR.
            if (map1_vector_opcode(op)) w[op] = MODRM | VEX;
        }
        w[0x70] = MODRM | IB | VEX;
        w[0xc2] = MODRM | IB | VEX;
        fill(w, 0xc4, 0xc6, MODRM | IB | VEX);
        // SSE4a: 66 0F 78 /0 ib ib EXTRQ and F2 0F 78 ib ib INSERTQ take two immediates, their
        // 79 forms none. The EVEX conversions on 0F 78/79 never reach these tables (the base
        // entry has a group, which the VEX/EVEX lookup keeps).
        w[0x78] = MODRM;
        w[0x79] = MODRM;
        if (id == 1 || id == 3) w[0x78] = MODRM | IB | ATTR_SECOND_IMMEDIATE;
        w[0x7a] = MODRM | VEX;
        w[0x7b] = MODRM | VEX;
        w[0xb8] = MODRM;  // POPCNT
        w[0xbc] = MODRM;  // TZCNT
        w[0xbd] = MODRM;  // LZCNT
        w[0xd6] = MODRM | VEX;
        w[0xe6] = MODRM | VEX;
        return t;
    }
    w[0x00] = MODRM | group(10);
    w[0x01] = MODRM | group(11);
    w[0x02] = MODRM;
    w[0x03] = MODRM;
    w[0x0d] = MODRM | group(12);
    w[0x0f] = MODRM | IB;  // 3DNow!: the suffix byte follows like an immediate
    fill(w, 0x10, 0x17, MODRM | VEX | VAR);
    w[0x18] = MODRM | group(13);
    fill(w, 0x19, 0x1f, MODRM);
    w[0x1c] = MODRM | group(14);
    w[0x1e] = MODRM | group(15);
    fill(w, 0x20, 0x23, MODRM | ATTR_MODRM_REGISTER_ONLY);
    fill(w, 0x28, 0x2f, MODRM | VEX | VAR);
    fill(w, 0x30, 0x35, NO_REX2);
    w[0x37] = NO_REX2;
    w[0x38] = escape(2);
    w[0x3a] = escape(3);
    fill(w, 0x40, 0x4f, MODRM);
    // Apart from 43, 48 and 49 these opcodes also encode the opmask instructions, so they accept
    // VEX besides CMOVcc. The three lines that follow take the VEX bit away again and must stay
    // after this fill.
    fill(w, 0x41, 0x4b, MODRM | VEX | VAR);
    w[0x43] = MODRM | VAR;
    w[0x48] = MODRM | VAR;
    w[0x49] = MODRM | VAR;
    fill(w, 0x50, 0x7f, MODRM | VEX | VAR);
    w[0x70] = MODRM | IB | VEX | VAR;
    // The vector shifts carry no VEX bit here, because it depends on the reg field. VEX with pp =
    // 1 on 0F 71 /2 gets the bit from the 66 variant of group 16, while /1 gets none and is
    // rejected in decode_modrm.
    w[0x71] = MODRM | IB | group(16);
    w[0x72] = MODRM | IB | group(17);
    w[0x73] = MODRM | IB | group(18);
    w[0x77] = VEX;  // EMMS / VZEROUPPER
    // VMREAD/VMWRITE, with the SSE4a forms as prefix variants. Under EVEX these are the
    // unsigned conversions (every pp, no immediate), which group 28 serves.
    w[0x78] = MODRM | VAR | group(28);
    w[0x79] = MODRM | VAR | group(28);
    fill(w, 0x80, 0x8f, NO_REX2 | D64 | IZ);
    fill(w, 0x90, 0x9f, MODRM);
    fill(w, 0x90, 0x93, MODRM | VEX | VAR);
    w[0x98] = MODRM | VEX | VAR;
    w[0x99] = MODRM | VEX | VAR;
    w[0xa0] = D64;
    w[0xa1] = D64;
    w[0xa3] = MODRM;
    w[0xa4] = MODRM | IB;
    w[0xa5] = MODRM;
    w[0xa6] = MODRM | group(19);
    w[0xa7] = MODRM | group(20);
    w[0xa8] = D64;
    w[0xa9] = D64;
    w[0xab] = MODRM;
    w[0xac] = MODRM | IB;
    w[0xad] = MODRM;
    w[0xae] = MODRM | group(21);
    w[0xaf] = MODRM;
    fill(w, 0xb0, 0xb7, MODRM);
    w[0xb8] = VAR;  // JMPE without a prefix; POPCNT with F3
    w[0xb9] = MODRM | group(22);
    w[0xba] = MODRM | IB | group(23);
    fill(w, 0xbb, 0xbf, MODRM);
    w[0xbc] = MODRM | VAR;
    w[0xbd] = MODRM | VAR;
    w[0xc0] = MODRM;
    w[0xc1] = MODRM;
    w[0xc2] = MODRM | IB | VEX | VAR;
    w[0xc3] = MODRM;
    fill(w, 0xc4, 0xc6, MODRM | IB | VEX | VAR);
    w[0xc7] = MODRM | group(24);
    fill(w, 0xd0, 0xfe, MODRM | VEX | VAR);
    w[0xff] = MODRM;  // UD0
    return t;
}

// 0F 38: every opcode takes a ModRM byte; the three groups are the gather/scatter prefetches
// and the BMI1 register forms.
constexpr opcode_table build_map2(u32 id) {
    opcode_table t{};
    fill(t.words, 0, 255, id == 0 ? (MODRM | VEX | VAR) : (MODRM | VEX));
    if (id == 0) {
        t.words[0xc6] = MODRM | group(25);
        t.words[0xc7] = MODRM | group(26);
        t.words[0xf3] = MODRM | group(27);
    }
    return t;
}

// 0F 3A: every opcode takes a ModRM byte and an 8-bit immediate.
constexpr opcode_table build_map3(u32 id) {
    opcode_table t{};
    fill(t.words, 0, 255, id == 0 ? (MODRM | IB | VEX | VAR) : (MODRM | IB | VEX));
    return t;
}

// Map 4: the legacy instructions promoted to EVEX by APX (16-bit forms through pp = 1).
constexpr opcode_table build_map4() {
    // Each entry needs an EVEX prefix, and pp selects the operand size instead of another
    // instruction. With pp = 1 and W = 0 decode_vex_opcode sets two operand bytes, so an IZ
    // immediate shrinks from four bytes to two.
    constexpr u32 P = MODRM | VEX | EVEX_ONLY | ATTR_SIZE_BY_PREFIX;
    opcode_table t{};
    u32* w = t.words;
    for (unsigned row = 0; row < 0x40; row += 8) fill(w, row, row + 3, P);
    w[0x24] = P | IB;
    w[0x25] = P;
    w[0x2c] = P | IB;
    w[0x2d] = P;
    fill(w, 0x40, 0x4f, P);
    w[0x60] = P;
    w[0x61] = P;
    w[0x65] = P;
    w[0x66] = P;
    w[0x69] = P | IZ;
    w[0x6b] = P | IB;
    w[0x80] = P | IB | group(1);
    w[0x81] = P | IZ | group(1);
    w[0x83] = P | IB | group(1);
    w[0x88] = P;
    w[0x8f] = P;
    w[0xa5] = P;
    w[0xad] = P;
    w[0xaf] = P;
    w[0xc0] = P | IB | group(3);
    w[0xc1] = P | IB | group(3);
    fill(w, 0xd0, 0xd3, P | group(3));
    fill(w, 0xf0, 0xf5, P);
    w[0xf6] = P | group(6);
    w[0xf7] = P | group(7);
    w[0xf8] = P;
    w[0xf9] = P;
    w[0xfe] = P | group(8);
    w[0xff] = P | group(9);
    return t;
}

// Maps 5 and 6: the AVX-512 FP16 instructions, EVEX only, all with a ModRM byte.
constexpr opcode_table build_evex_only_map() {
    opcode_table t{};
    fill(t.words, 0, 255, MODRM | VEX | EVEX_ONLY);
    return t;
}

// Map 7: the VEX-only user MSR accesses (F3/F2 F8 /0 with a 32-bit immediate).
constexpr opcode_table build_map7(u32 id) {
    opcode_table t{};
    // The table for pp = 0 stays empty but has to exist: vex_attribute looks at slot 0 first and
    // gives up when it is null, before it would reach the F3 and F2 tables.
    if (id != 0) t.words[0xf8] = MODRM | ID | VEX | VEX_ONLY;
    return t;
}

struct opcode_map_table_list {
    opcode_table maps[OPCODE_MAP_TABLES];
};

// Builds the full list, one table for each map and prefix id, at the place opcode_map_index gives.
// Map 7 has no table for id 1, so that pair is skipped here and ends up as a null slot at run
// time.
constexpr opcode_map_table_list build_maps() {
    opcode_map_table_list s{};
    for (u32 id = 0; id < 4; ++id) {
        s.maps[opcode_map_index(1, id)] = build_map1(id);
        s.maps[opcode_map_index(2, id)] = build_map2(id);
        s.maps[opcode_map_index(3, id)] = build_map3(id);
        s.maps[opcode_map_index(4, id)] = build_map4();
        s.maps[opcode_map_index(5, id)] = build_evex_only_map();
        s.maps[opcode_map_index(6, id)] = build_evex_only_map();
        if (id != 1) s.maps[opcode_map_index(7, id)] = build_map7(id);
    }
    return s;
}

constexpr bool same_entries(const opcode_table& a, const opcode_table& b) {
    for (unsigned i = 0; i < 256; ++i) {
        if (a.words[i] != b.words[i]) return false;
    }
    return true;
}

// Each table stored once; a list with more distinct tables than OPCODE_MAP_STORED_TABLES does
// not compile (the store past the array's end is not a constant expression).
struct shared_opcode_maps {
    // set holds the distinct tables and, in table_of, the stored position for each index of the
    // full list. stored counts the distinct tables found so far.
    opcode_map_table_set set;
    u32 stored;
};
// Compares each table with those already stored and appends it only when none matches. Maps 5 and
// 6 with all their prefix ids thus end up as one stored table that eight entries of table_of point
// to.
constexpr shared_opcode_maps share_identical_maps(const opcode_map_table_list& list) {
    shared_opcode_maps s{};
    for (u32 i = 0; i < OPCODE_MAP_TABLES; ++i) {
        u32 j = 0;
        while (j < s.stored && !same_entries(s.set.stored[j], list.maps[i])) ++j;
        if (j == s.stored) s.set.stored[s.stored++] = list.maps[i];
        s.set.table_of[i] = u8(j);
    }
    return s;
}

// Group tables: entry = attribute bits added to the base opcode's for each ModRM reg value.
// Index 0-27 is the group id; indexes 28-31 (no group has those ids) hold four variant tables.

constexpr group_table_set build_groups() {
    // group_attribute ORs these entries into the opcode's own attributes, so an entry can add bits
    // but never remove any. Zero means the reg value adds nothing.
    group_table_set s{};
    auto g = [&s](u32 id) -> u32* { return s.groups[id].words; };
    fill(g(6), 0, 7, MODRM);
    fill(g(7), 0, 7, MODRM);
    // TEST is the only member of F6 and F7 with an immediate, which is why the base opcode cannot
    // carry IB or IZ. F6 /0 reads an immediate byte, F6 /3 (NEG) reads none.
    g(6)[0] = g(6)[1] = MODRM | IB;                      // TEST r/m8, imm8
    g(7)[0] = g(7)[1] = MODRM | IZ;                      // TEST r/m, imm
    g(9)[2] = g(9)[4] = g(9)[6] = D64;                   // near CALL, JMP, PUSH
    fill(g(11), 0, 7, MODRM);
    g(11)[5] = VAR;                                      // F3 0F 01 /5: shadow-stack forms
    g(15)[1] = g(15)[7] = VAR;                           // RDSSP, ENDBR
    // The entries of these groups say only that a prefix may change the attributes. The VEX bit
    // itself sits in the 66 variants, so a VEX form without that prefix is refused.
    fill(g(16), 0, 7, VAR);
    fill(g(17), 0, 7, VAR);
    fill(g(18), 0, 7, VAR);
    fill(g(21), 0, 7, VAR);
    g(21)[2] = g(21)[3] = VAR | VEX;                     // VLDMXCSR, VSTMXCSR
    fill(g(24), 0, 7, VAR);
    fill(g(25), 0, 7, VAR);
    fill(g(26), 0, 7, VAR);
    g(27)[1] = g(27)[2] = g(27)[3] = VEX;                // BLSR, BLSMSK, BLSI
    // Variant tables (see build_group_slots for which slot each index fills).
    fill(g(28), 0, 7, 0);                                // 10 / F2
    fill(g(29), 0, 7, 0);                                // 11 / F3
    g(29)[5] = MODRM;
    fill(g(30), 0, 7, 0);                                // 15 / F3
    g(31)[2] = g(31)[4] = g(31)[6] = VEX;                // 16 / 66: PSRLW, PSRAW, PSLLW
    return s;
}

constexpr group_table_set GROUPS = build_groups();

// Variant tables beyond the 32 that fit the group array live here.
struct extra_group_tables {
    group_table t17_66, t18_66, t21_66, t21_f3, t21_f2, t24_66, t24_f3, t25_66, t26_66;
    group_table t28;  // 0F 78/79: VMREAD/VMWRITE, and under EVEX the unsigned conversions
};

constexpr extra_group_tables build_extra_groups() {
    extra_group_tables e{};
    fill(e.t28.words, 0, 7, VEX);
    // Just the reg values that have a VEX or EVEX form get the bit. The tables of this struct that
    // are not filled here stay zero and add nothing to the base attributes.
    e.t17_66.words[0] = e.t17_66.words[1] = e.t17_66.words[2] = e.t17_66.words[4] = e.t17_66.words[6] = VEX;
    e.t18_66.words[2] = e.t18_66.words[3] = e.t18_66.words[6] = e.t18_66.words[7] = VEX;
    e.t25_66.words[1] = e.t25_66.words[2] = e.t25_66.words[5] = e.t25_66.words[6] = VEX;
    e.t26_66.words[1] = e.t26_66.words[2] = e.t26_66.words[5] = e.t26_66.words[6] = VEX;
    return e;
}

constexpr extra_group_tables EXTRA_GROUPS = build_extra_groups();

const extra_group_tables extra_group_tables_data = EXTRA_GROUPS;

// Reads n bytes, at most four, as a little-endian number: 34 12 gives 0x1234. The length check
// comes before any access, so on failure neither next nor *out changes.
int read_bytes(decoded_instruction* insn, unsigned n, u32* out) {
    if (insn->end - insn->next < static_cast<long>(n)) return -ERR_NODATA;
    u32 v = 0;
    for (unsigned i = 0; i < n; ++i) v |= u32(insn->next[i]) << (8 * i);
    insn->next += n;
    *out = v;
    return 0;
}

// One and two byte values are widened with their sign, so a displacement byte of 0xfe becomes -2.
// Four bytes are returned as they are.
i32 sign_extend(u32 v, unsigned bytes) {
    if (bytes == 1) return i32(i8(u8(v)));
    if (bytes == 2) return i32(i16(u16(v)));
    return i32(v);
}

// Reads an n-byte little-endian value into a field, sign-extended from 1 or 2 bytes.
int read_field(decoded_instruction* insn, decoded_field* field, unsigned n) {
    u32 v = 0;
    int rc = read_bytes(insn, n, &v);
    if (rc != 0) return rc;
    field->value = sign_extend(v, n);
    field->count = u8(n);
    return 0;
}

// Looks at a byte ahead of next without consuming it. It returns false and leaves *byte alone when
// the readable bytes end before that offset.
bool peek(const decoded_instruction* insn, unsigned offset, u8* byte) {
    if (insn->end - insn->next <= static_cast<long>(offset)) return false;
    *byte = insn->next[offset];
    return true;
}

// Gives the prefix id that selects variant tables. Under VEX or EVEX it comes from the pp bits,
// which sit in the second byte of the two-byte form and in the third byte of the others. Otherwise
// it comes from prefix slot 3, where scan_legacy_prefixes puts the last prefix.
u32 current_last_prefix_id(const decoded_instruction* insn) {
    if (insn->vex.value != 0) {
        return insn->vex.count == 2 ? (insn->vex.bytes[1] & 3u) : (insn->vex.bytes[2] & 3u);
    }
    return insn->prefixes.bytes[3] != 0 ? last_prefix_id(insn->prefixes.bytes[3]) : 0;
}

bool matches_at_start(const decoded_instruction* insn, const u8* pattern) {
    for (unsigned i = 0; i < 5; ++i) {
        if (insn->end - insn->start <= static_cast<long>(i) || insn->start[i] != pattern[i]) return false;
    }
    return true;
}

// Both markers are UD2 followed by three letters, so they must be skipped before decoding or the
// instruction would be read as a plain UD2. Only next moves; start stays, so the five bytes count
// in the final length.
void skip_emulation_prefix(decoded_instruction* insn) {
    if (matches_at_start(insn, xen_emulation_prefix) || matches_at_start(insn, kvm_emulation_prefix)) {
        insn->emulation_prefix_bytes = 5;
        insn->next += 5;
    }
}

// Consumes legacy prefixes and applies the size overrides as they appear. Up to four different
// ones are recorded; a fifth different one ends the scan and is left to be read as the opcode.
// Running out of bytes is an error, since an opcode must follow.
int scan_legacy_prefixes(decoded_instruction* insn) {
    u8 byte = 0;
    if (!peek(insn, 0, &byte)) return -ERR_NODATA;
    unsigned recorded = 0;
    u8 last = 0;
    for (;;) {
        u32 kind = attr_prefix_kind(opcode_attribute(byte));
        if (kind < PREFIX_OPERAND_SIZE || kind > PREFIX_ADDRESS_SIZE) break;
        bool repeat = false;
        // A repeated prefix is consumed and counted but not applied again. Without this check 66
        // 66 would toggle the operand size back from 2 to 4.
        for (unsigned i = 0; i < recorded; ++i) repeat = repeat || insn->prefixes.bytes[i] == byte;
        if (!repeat) {
            if (recorded == 4) break;
            insn->prefixes.bytes[recorded++] = byte;
            // The exclusive-or switches between the two sizes of the mode: 8 ^ 12 = 4 in 64-bit
            // mode and 4 ^ 6 = 2 otherwise. The operand size changes the same way, 4 ^ 6 = 2.
            if (kind == PREFIX_ADDRESS_SIZE) insn->address_bytes ^= insn->is_64bit ? 12 : 6;
            if (kind == PREFIX_OPERAND_SIZE) insn->operand_bytes ^= 6;
        }
        insn->prefixes.count++;
        insn->next++;
        last = byte;
        if (!peek(insn, 0, &byte)) return -ERR_NODATA;
    }
    // Slot 3 must hold the last prefix, because current_last_prefix_id reads only that slot. When
    // four were recorded and an earlier one came again, the two swap places: 66 F2 2E F0 66 leaves
    // F0 in slot 0 and 66 in slot 3.
    if (last != 0 && last != insn->prefixes.bytes[3]) {
        u8 former = insn->prefixes.bytes[3];
        if (former != 0) {
            for (unsigned i = 0; i < recorded; ++i) {
                if (insn->prefixes.bytes[i] == last) insn->prefixes.bytes[i] = former;
            }
        }
        insn->prefixes.bytes[3] = last;
    }
    return 0;
}

// Returns 1 when a REX2 prefix was taken (the VEX check is then skipped).
int take_rex(decoded_instruction* insn) {
    u8 byte = 0;
    if (!peek(insn, 0, &byte)) return -ERR_NODATA;
    if (!insn->is_64bit) {
        insn->rex.got = 1;
        return 0;
    }
    u32 kind = attr_prefix_kind(opcode_attribute(byte));
    if (kind == PREFIX_REX) {
        insn->rex.value = byte;
        insn->rex.count = 1;
        insn->next += 1;
        if (byte & 0x08) insn->operand_bytes = 8;
    } else if (kind == PREFIX_REX2) {
        u8 payload = 0;
        if (!peek(insn, 1, &payload)) return -ERR_NODATA;
        insn->rex.bytes[0] = byte;
        insn->rex.bytes[1] = payload;
        insn->rex.count = 2;
        insn->next += 2;
        if (payload & 0x08) insn->operand_bytes = 8;
        insn->rex.got = 1;
        return 1;
    }
    insn->rex.got = 1;
    return 0;
}

// Takes a VEX or EVEX prefix if one is next. Returning 0 with vex.value still zero means there was
// none, and decode_opcode then takes the REX2 or legacy path.
int take_vex(decoded_instruction* insn) {
    u8 first = 0, second = 0;
    if (!peek(insn, 0, &first)) return -ERR_NODATA;
    u32 kind = attr_prefix_kind(opcode_attribute(first));
    if (kind != PREFIX_VEX2 && kind != PREFIX_VEX3 && kind != PREFIX_EVEX) return 0;
    if (!peek(insn, 1, &second)) return -ERR_NODATA;
    // Outside 64-bit mode the second byte decides. LES, LDS and BOUND need a memory operand, so
    // their ModRM byte never has both top bits set; only a byte such as 0xf8 marks the vector
    // prefix.
    if (!insn->is_64bit && (second & 0xc0) != 0xc0) return 0;  // LES, LDS, BOUND
    insn->vex.bytes[0] = first;
    insn->vex.bytes[1] = second;
    if (kind == PREFIX_VEX2) {
        // Byte 2 receives the pp bits with bit 7 cleared, so code that looks for W in this byte
        // finds it zero, as the two-byte form has no W bit.
        insn->vex.bytes[2] = second & 0x7f;
        insn->vex.count = 2;
        insn->next += 2;
        return 0;
    }
    u8 third = 0;
    if (!peek(insn, 2, &third)) return -ERR_NODATA;
    insn->vex.bytes[2] = third;
    if (kind == PREFIX_EVEX) {
        u8 fourth = 0;
        if (!peek(insn, 3, &fourth)) return -ERR_NODATA;
        insn->vex.bytes[3] = fourth;
        insn->vex.count = 4;
        insn->next += 4;
    } else {
        insn->vex.count = 3;
        insn->next += 3;
    }
    // Bit 7 of the third byte is W in both the three-byte VEX and the EVEX form. It widens the
    // operands only in 64-bit mode.
    if (insn->is_64bit && (third & 0x80)) insn->operand_bytes = 8;
    return 0;
}

// Clears the attributes together with returning the error, so that no later reader acts on the
// bits of a rejected opcode.
int bad_encoding(decoded_instruction* insn) {
    insn->attr = 0;
    return -ERR_INVAL;
}

// Takes map, pp and W from the prefix, since no escape bytes follow it. The two-byte form always
// means map 1 with W = 0. For example C5 F8 28 looks up opcode 28 in map 1 with pp = 0.
int decode_vex_opcode(decoded_instruction* insn, u8 op) {
    u32 map = 0, pp = 0;
    bool w = false;
    const u8* v = insn->vex.bytes;
    if (insn->vex.count == 2) {
        map = 1;
        pp = v[1] & 3u;
    } else {
        map = insn->vex.count == 3 ? (v[1] & 0x1fu) : (v[1] & 7u);
        pp = v[2] & 3u;
        w = (v[2] & 0x80) != 0;
    }
    insn->attr = vex_attribute(op, map, pp);
    if ((insn->attr & ATTR_SIZE_BY_PREFIX) && !w && pp == 1) insn->operand_bytes = 2;
    if ((insn->attr & ATTR_EVEX_REQUIRED) && insn->vex.count != 4) return bad_encoding(insn);
    // An opcode with a group is let through even without the VEX bit, because the group entry may
    // still add it. decode_modrm repeats the check once the reg field is known.
    if (!(insn->attr & ATTR_VEX_ALLOWED) && attr_group_id(insn->attr) == 0) return bad_encoding(insn);
    return 0;
}

// Follows escape bytes until an entry has no escape id. For 0F 38 F0 the primary table gives
// escape 1, 38 in map 1 gives escape 2, and F0 in map 2 ends the loop. The opcode bytes are all
// kept in opcode.bytes.
int decode_legacy_opcode(decoded_instruction* insn, u8 op) {
    u32 attr = opcode_attribute(op);
    while (attr_escape_id(attr) != 0) {
        u8 byte = 0;
        if (!peek(insn, 0, &byte) || insn->opcode.count >= 4) return -ERR_NODATA;
        insn->next++;
        insn->opcode.bytes[insn->opcode.count++] = byte;
        attr = escape_attribute(byte, current_last_prefix_id(insn), attr);
    }
    insn->attr = attr;
    if (attr & (ATTR_VEX_REQUIRED | ATTR_EVEX_REQUIRED)) return bad_encoding(insn);
    return 0;
}

}  // namespace

namespace {
constexpr opcode_table PRIMARY = build_primary();
constexpr shared_opcode_maps SHARED_MAPS = share_identical_maps(build_maps());
// The store in share_identical_maps already fails for too many tables; this check also catches too
// few, so the constant has to follow each change to the tables.
static_assert(SHARED_MAPS.stored == OPCODE_MAP_STORED_TABLES, "the opcode maps hold OPCODE_MAP_STORED_TABLES distinct tables");
constexpr opcode_map_table_set MAPS = SHARED_MAPS.set;
}  // namespace

// constinit makes the compiler compute these tables, so the image does not depend on a constructor
// running before the first decode.
constinit const opcode_table primary_opcode_table = PRIMARY;
constinit const opcode_map_table_set opcode_map_tables = MAPS;
constinit const group_table_set group_tables = GROUPS;
constinit const u8 xen_emulation_prefix[5] = {0x0f, 0x0b, 'x', 'e', 'n'};
constinit const u8 kvm_emulation_prefix[5] = {0x0f, 0x0b, 'k', 'v', 'm'};

// Null until insn_decoder_install_tables runs. The first index is the escape id, map number or
// group id, the second is the prefix id. A null slot is a valid state and means no such table.
const u32* escape_table_slots[4][4];
const u32* vex_table_slots[32][4];
const u32* group_table_slots[32][4];

// Must run before any opcode beyond the primary table is decoded, because the lookups return 0 for
// null slots. ghcb_prepare calls it. Running it again writes the same pointers.
void insn_decoder_install_tables() {
    for (u32 map = 1; map <= 7; ++map) {
        for (u32 id = 0; id < 4; ++id) {
            int index = opcode_map_index(map, id);
            vex_table_slots[map][id] = index < 0 ? nullptr : opcode_map_tables[unsigned(index)].words;
            // Only maps 1 to 3 can be reached through the escape bytes 0F, 0F 38 and 0F 3A; the
            // higher maps need a VEX or EVEX prefix.
            if (map <= 3) escape_table_slots[map][id] = vex_table_slots[map][id];
        }
    }
    // Groups missing from this list, such as 1 and 3, keep null slots. Their members all share the
    // attributes of the base opcode, and group_attribute returns those unchanged.
    static constexpr u8 plain_groups[] = {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 21, 24, 25, 26, 27};
    for (u8 id : plain_groups) group_table_slots[id][0] = group_tables.groups[id].words;
    const extra_group_tables& e = extra_group_tables_data;
    // The second index is the prefix id, 1 for 66, 2 for F3 and 3 for F2. Groups 28 to 31 of the
    // array are read here as variant tables and not as groups of their own.
    group_table_slots[10][3] = group_tables.groups[28].words;
    group_table_slots[11][2] = group_tables.groups[29].words;
    group_table_slots[15][2] = group_tables.groups[30].words;
    group_table_slots[16][1] = group_tables.groups[31].words;
    group_table_slots[17][1] = e.t17_66.words;
    group_table_slots[18][1] = e.t18_66.words;
    group_table_slots[21][1] = e.t21_66.words;
    group_table_slots[21][2] = e.t21_f3.words;
    group_table_slots[21][3] = e.t21_f2.words;
    group_table_slots[24][1] = e.t24_66.words;
    group_table_slots[24][2] = e.t24_f3.words;
    group_table_slots[25][1] = e.t25_66.words;
    group_table_slots[26][1] = e.t26_66.words;
    group_table_slots[28][0] = e.t28.words;
}

u32 opcode_attribute(u8 byte) { return primary_opcode_table.words[byte]; }

// Maps 66, F3 and F2 to 1, 2 and 3 and any other byte to 0. The numbers match the pp bits, so
// legacy and vector encodings share the same tables.
u32 last_prefix_id(u8 prefix) {
    u32 kind = attr_prefix_kind(opcode_attribute(prefix));
    return kind >= PREFIX_OPERAND_SIZE && kind <= PREFIX_REPNE ? kind : 0;
}

// Looks up the base entry first and replaces it completely when it has variants and a prefix is
// present. 0F B8 has no ModRM byte in the base table, while F3 0F B8 (POPCNT) takes its entry from
// table 2 and gets one.
u32 escape_attribute(u8 opcode, u32 last_prefix, u32 escape_attr) {
    u32 escape_id = attr_escape_id(escape_attr);
    const u32* table = escape_table_slots[escape_id][0];
    if (table == nullptr) return 0;
    u32 entry = table[opcode];
    if ((entry & ATTR_HAS_VARIANTS) && last_prefix != 0 && last_prefix < 4) {
        const u32* variant = escape_table_slots[escape_id][last_prefix];
        entry = variant == nullptr ? 0 : variant[opcode];
    }
    return entry;
}

// Combines the opcode's attributes, without the group id, with the entry for the reg field. For F6
// the base is 0x8300 & ~group = 0x8000; /0 adds an immediate and gives 0x9000, /3 stays at 0x8000.
// A prefix without a variant table leaves just the base.
u32 group_attribute(u8 modrm, u32 last_prefix, u32 group_attr) {
    u32 base = group_attr & ~ATTR_GROUP_MASK;
    u32 id = attr_group_id(group_attr);
    unsigned reg = (modrm >> 3) & 7u;
    const u32* table = group_table_slots[id][0];
    if (table == nullptr) return base;
    u32 entry = table[reg];
    if ((entry & ATTR_HAS_VARIANTS) && last_prefix != 0 && last_prefix < 4) {
        const u32* variant = group_table_slots[id][last_prefix];
        if (variant == nullptr) return base;
        entry = variant[reg];
    }
    return entry | base;
}

// Unlike the legacy lookup this one goes to the pp table without asking for VAR. Entries with a
// group keep the base entry, because group_attribute applies the prefix itself later.
u32 vex_attribute(u8 opcode, u32 map, u32 pp) {
    if (map > 31 || pp > 3) return 0;
    const u32* table = vex_table_slots[map][0];
    if (table == nullptr) return 0;
    u32 entry = table[opcode];
    if (attr_group_id(entry) == 0 && pp != 0) {
        const u32* variant = vex_table_slots[map][pp];
        entry = variant == nullptr ? 0 : variant[opcode];
    }
    return entry;
}

// The order is fixed by the encoding: emulation marker, legacy prefixes, REX or REX2, then VEX or
// EVEX. got is set only after each step succeeded.
int decode_prefixes(decoded_instruction* insn) {
    if (insn->prefixes.got) return 0;
    skip_emulation_prefix(insn);
    int rc = scan_legacy_prefixes(insn);
    if (rc != 0) return rc;
    rc = take_rex(insn);
    if (rc < 0) return rc;
    if (rc == 0) {
        rc = take_vex(insn);
        if (rc != 0) return rc;
    }
    insn->vex.got = 1;
    insn->prefixes.got = 1;
    return 0;
}

int decode_opcode(decoded_instruction* insn) {
    if (insn->opcode.got) return 0;
    if (decode_prefixes(insn) != 0) return -ERR_NODATA;
    u8 op = 0;
    if (!peek(insn, 0, &op)) return -ERR_NODATA;
    insn->next++;
    insn->opcode.bytes[0] = op;
    insn->opcode.count = 1;
    int rc = 0;
    if (insn->vex.value != 0) {
        rc = decode_vex_opcode(insn, op);
    } else if (insn->rex.count == 2) {
        insn->attr = (insn->rex.bytes[1] & 0x80) ? escape_attribute(op, current_last_prefix_id(insn), escape(1))
                                                 : opcode_attribute(op);
    } else {
        rc = decode_legacy_opcode(insn, op);
    }
    if (rc != 0) return rc;
    insn->opcode.got = 1;
    return 0;
}

int decode_modrm(decoded_instruction* insn) {
    if (insn->modrm.got) return 0;
    int rc = decode_opcode(insn);
    if (rc != 0) return rc;
    if (insn->attr & ATTR_HAS_MODRM) {
        rc = read_field(insn, &insn->modrm, 1);
        if (rc != 0) return rc;
        // read_field sign-extends, so a ModRM byte of 0xc0 would be stored as -64. The mask
        // restores the plain byte value.
        insn->modrm.value &= 0xff;
        if (attr_group_id(insn->attr) != 0) {
            insn->attr = group_attribute(insn->modrm.bytes[0], current_last_prefix_id(insn), insn->attr);
            // Second half of the VEX check that decode_vex_opcode postpones for groups: now the
            // reg field and prefix have added their bits, and a member still without the VEX bit
            // is invalid.
            if (insn->vex.value != 0 && !(insn->attr & ATTR_VEX_ALLOWED)) return bad_encoding(insn);
        }
    }
    // This follows the group lookup because the near CALL, JMP and PUSH forms of FF get the bit
    // only from their group entry. It also applies to opcodes without a ModRM byte.
    if (insn->is_64bit && (insn->attr & ATTR_DEFAULT_64)) insn->operand_bytes = 8;
    insn->modrm.got = 1;
    return 0;
}

namespace {

// True when the ModRM byte names memory. The control and debug register moves (0F 20 to 0F 23)
// ignore the mod bits, so they never take a SIB byte or displacement whatever mod says.
bool memory_modrm(const decoded_instruction* insn) {
    return insn->modrm.count != 0 && (insn->modrm.bytes[0] & 0xc0) != 0xc0 &&
           (insn->attr & ATTR_MODRM_REGISTER_ONLY) == 0;
}

// A SIB byte exists only for rm = 4 with 32-bit or 64-bit addresses. got is set even when there is
// none, since it records that the step is finished, not that a byte was found.
int read_sib(decoded_instruction* insn) {
    if (memory_modrm(insn) && insn->address_bytes != 2 && (insn->modrm.bytes[0] & 7u) == 4) {
        int rc = read_field(insn, &insn->sib, 1);
        if (rc != 0) return rc;
        insn->sib.value &= 0xff;
    }
    insn->sib.got = 1;
    return 0;
}

}  // namespace

int decode_sib(decoded_instruction* insn) {
    if (insn->sib.got) return 0;
    int rc = decode_modrm(insn);
    if (rc != 0) return rc;
    return read_sib(insn);
}

int decode_displacement(decoded_instruction* insn) {
    if (insn->displacement.got) return 0;
    int rc = decode_modrm(insn);
    if (rc != 0) return rc;
    if (!insn->sib.got) {
        rc = read_sib(insn);
        if (rc != 0) return rc;
    }
    if (memory_modrm(insn)) {
        u32 mod = insn->modrm.bytes[0] >> 6, rm = insn->modrm.bytes[0] & 7u;
        unsigned size = 0;
        if (mod == 1) {
            size = 1;
        } else if (insn->address_bytes == 2) {
            // mod is 0 or 2 here, as 1 was handled above and 3 is no memory form. With 16-bit
            // addresses mod 0 and rm 6 mean a bare two-byte address.
            size = (mod == 2 || rm == 6) ? 2 : 0;
        } else if (mod == 2 || rm == 5 || (mod == 0 && insn->sib.count != 0 && (insn->sib.bytes[0] & 7u) == 5)) {
            size = 4;
        }
        if (size != 0) {
            rc = read_field(insn, &insn->displacement, size);
            if (rc != 0) return rc;
        }
    }
    insn->displacement.got = 1;
    return 0;
}

namespace {

// Reads `size` operand bytes (2, 4 or 8 split 4 + 4); `split` allows the 8-byte form.
int read_sized(decoded_instruction* insn, unsigned size, bool allow_eight) {
    if (size == 2 || size == 4) return read_field(insn, &insn->immediate1, size);
    if (size == 8) {
        // With eight-byte operands most instructions still encode four immediate bytes. Only the
        // B8 to BF moves read all eight, as two halves: 48 81 takes four bytes, 48 B8 takes eight.
        if (!allow_eight) return read_field(insn, &insn->immediate1, 4);
        int rc = read_field(insn, &insn->immediate1, 4);
        if (rc != 0) return rc;
        rc = read_field(insn, &insn->immediate2, 4);
        if (rc != 0) return rc;
        insn->immediate2.got = 1;
        return 0;
    }
    return -ERR_NODATA;
}

int read_immediate_kind(decoded_instruction* insn) {
    switch (attr_immediate_kind(insn->attr)) {
    case 0:
        return 0;
    case IMMEDIATE_BYTE:
        return read_field(insn, &insn->immediate1, 1);
    case IMMEDIATE_WORD:
        return read_field(insn, &insn->immediate1, 2);
    case IMMEDIATE_DWORD:
        return read_field(insn, &insn->immediate1, 4);
    case IMMEDIATE_QWORD: {
        int rc = read_field(insn, &insn->immediate1, 4);
        return rc != 0 ? rc : read_field(insn, &insn->immediate2, 4);
    }
    case IMMEDIATE_FAR_POINTER: {
        // The offset has the operand size and the two-byte selector follows it. There is no form
        // with an eight-byte offset, so that size fails.
        if (insn->operand_bytes != 2 && insn->operand_bytes != 4) return -ERR_NODATA;
        int rc = read_field(insn, &insn->immediate1, insn->operand_bytes);
        if (rc != 0) return rc;
        rc = read_field(insn, &insn->immediate2, 2);
        if (rc != 0) return rc;
        insn->immediate2.got = 1;
        return 0;
    }
    case IMMEDIATE_OPERAND_MAX4:
        return read_sized(insn, insn->operand_bytes, false);
    case IMMEDIATE_OPERAND_FULL: {
        int rc = read_sized(insn, insn->operand_bytes, true);
        if (rc == 0) insn->immediate2.got = 1;
        return rc;
    }
    default:
        return -ERR_NODATA;
    }
}

}  // namespace

int decode_immediates(decoded_instruction* insn) {
    if (insn->immediate1.got) return 0;
    int rc = decode_displacement(insn);
    if (rc != 0) return rc;
    // MOV with a direct address (A0 to A3) is sized by the address, not the operand: eight bytes
    // in 64-bit mode, stored as two halves, or four after a 67 prefix.
    if (insn->attr & ATTR_MEMORY_OFFSET) {
        if (insn->address_bytes == 2 || insn->address_bytes == 4) {
            rc = read_field(insn, &insn->immediate1, insn->address_bytes);
        } else if (insn->address_bytes == 8) {
            rc = read_field(insn, &insn->immediate1, 4);
            if (rc == 0) rc = read_field(insn, &insn->immediate2, 4);
        } else {
            rc = -ERR_NODATA;
        }
        if (rc != 0) return rc;
        insn->immediate2.got = 1;
        insn->immediate1.got = 1;
        return 0;
    }
    rc = read_immediate_kind(insn);
    if (rc != 0) return rc;
    // The second immediate is a single byte after the first. ENTER encoded as C8 10 00 01 gives
    // immediate1 = 16 and immediate2 = 1.
    if (insn->attr & ATTR_SECOND_IMMEDIATE) {
        rc = read_field(insn, &insn->immediate2, 1);
        if (rc != 0) return rc;
    }
    insn->immediate1.got = 1;
    return 0;
}

int decode_length(decoded_instruction* insn) {
    if (insn->length != 0) return 0;
    int rc = decode_immediates(insn);
    if (rc != 0) return rc;
    // Counts from start, so prefixes and a skipped emulation marker are part of the length. A
    // nonzero length also marks the work as done.
    insn->length = u8(insn->next - insn->start);
    return 0;
}

// Asks for the last step, which pulls in the earlier ones. For 48 8B 44 24 08 in 64-bit mode, REX
// sets eight operand bytes, ModRM 44 (mod 1, rm 4) calls for SIB 24 and a displacement byte of 8,
// and the length is 5.
int decode_instruction(decoded_instruction* insn, const u8* code, int available, int mode) {
    *insn = decoded_instruction{};
    // A negative count becomes zero, so the decode fails with -ERR_NODATA before reading any byte.
    // Bytes past the maximum length are never looked at, even when more are available.
    int readable = available < 0 ? 0 : (available > DECODE_MAX_LENGTH ? DECODE_MAX_LENGTH : available);
    insn->start = code;
    insn->next = code;
    insn->end = code + readable;
    insn->operand_bytes = 4;
    bool is_64bit = mode == DECODE_MODE_64 || mode == DECODE_MODE_NATIVE;
    insn->is_64bit = is_64bit ? 1 : 0;
    insn->address_bytes = is_64bit ? 8 : 4;
    int rc = decode_immediates(insn);
    if (rc != 0) return rc;
    insn->length = u8(insn->next - insn->start);
    bool complete = insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got && insn->immediate1.got;
    return complete ? 0 : -ERR_INVAL;
}

// Rows of the tables that other code and the #VC handler rely on.
static_assert(PRIMARY[0x00] == 0x8000 && PRIMARY[0x05] == 0x6000);
static_assert(PRIMARY[0x0f] == 0x20 && PRIMARY[0x62] == 0x800f);
static_assert(PRIMARY[0x70] == 0x801000 && PRIMARY[0x80] == 0x9080);
static_assert(PRIMARY[0x8f] == 0x18100 && PRIMARY[0x9a] == 0x5000);
static_assert(PRIMARY[0xa0] == 0x840000 && PRIMARY[0xb8] == 0x7000);
static_assert(PRIMARY[0xc2] == 0x12000 && PRIMARY[0xc4] == 0x800e);
static_assert(PRIMARY[0xc5] == 0x800d && PRIMARY[0xc6] == 0x9200);
static_assert(PRIMARY[0xc8] == 0x22000 && PRIMARY[0xd5] == 0x1010);
// Such a value is the sum of its fields: 0x816000 for E8 is NO_REX2 (0x800000), D64 (0x10000) and
// IZ (0x6000).
static_assert(PRIMARY[0xe4] == 0x801000 && PRIMARY[0xe8] == 0x816000);
static_assert(PRIMARY[0xea] == 0x805000 && PRIMARY[0xec] == 0x800000);
static_assert(PRIMARY[0xf6] == 0x8300 && PRIMARY[0xf7] == 0x8380);
static_assert(PRIMARY[0xff] == 0x8480 && PRIMARY[0x6c] == 0);
static_assert(MAPS[0][0x01] == 0x8580 && MAPS[0][0x31] == 0x800000);
static_assert(MAPS[0][0x38] == 0x40 && MAPS[0][0x3a] == 0x60);
static_assert(MAPS[0][0xa2] == 0 && MAPS[0][0xb8] == 0x80000);
// Table 2 is map 1 with the F3 prefix, where B8 is POPCNT and has a ModRM byte; the base entry
// checked above has only the variant bit.
static_assert(MAPS[2][0xb8] == 0x8000);
static_assert(GROUPS[11][5] == 0x80000 && GROUPS[11][7] == 0x8000 && GROUPS[29][5] == 0x8000);
static_assert(GROUPS[6][1] == 0x9000 && GROUPS[6][2] == 0x8000 && GROUPS[7][0] == 0xe000);
