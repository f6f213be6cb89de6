// Table-driven x86 instruction decoder for the #VC handler: splits at most 15 bytes of 64-bit
// (or 32-bit) code into prefixes, REX/REX2, VEX/EVEX, opcode, ModRM, SIB, displacement and
// immediates, so that an intercepted instruction can be emulated and skipped. It decodes only.
//
// The attribute tables are read-only data; the slot arrays that point into them hold run-time
// addresses (the image is never relocated, so a link-time pointer table would be wrong) and are
// filled by insn_decoder_install_tables() before the first decode. Until then every lookup
// through a slot yields its no-table result.
#pragma once

#include "include/types.h"

// One decoded part of an instruction. `bytes` overlays `value` little-endian.
struct decoded_field {
    union {
        i32 value;
        u8 bytes[4];
    };
    u8 got;    // the step owning this field has run (also when the part is absent)
    u8 count;  // instruction bytes the part took; 0 = absent
};

struct decoded_instruction {
    decoded_field prefixes;
    decoded_field rex;
    decoded_field vex;
    decoded_field opcode;
    decoded_field modrm;
    decoded_field sib;
    decoded_field displacement;
    decoded_field immediate1;
    decoded_field immediate2;
    i32 emulation_prefix_bytes;
    u32 attr;
    u8 operand_bytes;
    u8 address_bytes;
    u8 length;
    u8 is_64bit;
    const u8* start;
    const u8* end;
    const u8* next;
};

// Attribute word layout (opcode map of the Intel SDM Vol. 2 Appendix A, APX for REX2/map 4).
constexpr u32 ATTR_PREFIX_KIND_MASK = 0x1f;
constexpr u32 ATTR_ESCAPE_SHIFT = 5;
constexpr u32 ATTR_ESCAPE_MASK = 0x3u << ATTR_ESCAPE_SHIFT;
constexpr u32 ATTR_GROUP_SHIFT = 7;
constexpr u32 ATTR_GROUP_MASK = 0x1fu << ATTR_GROUP_SHIFT;
constexpr u32 ATTR_IMMEDIATE_SHIFT = 12;
constexpr u32 ATTR_IMMEDIATE_MASK = 0x7u << ATTR_IMMEDIATE_SHIFT;
constexpr u32 ATTR_HAS_MODRM = 1u << 15;
constexpr u32 ATTR_DEFAULT_64 = 1u << 16;
constexpr u32 ATTR_SECOND_IMMEDIATE = 1u << 17;
constexpr u32 ATTR_MEMORY_OFFSET = 1u << 18;
constexpr u32 ATTR_HAS_VARIANTS = 1u << 19;
constexpr u32 ATTR_VEX_ALLOWED = 1u << 20;
constexpr u32 ATTR_VEX_REQUIRED = 1u << 21;
constexpr u32 ATTR_EVEX_REQUIRED = 1u << 22;
constexpr u32 ATTR_NO_REX2 = 1u << 23;
// The ModRM byte always names registers, whatever its mod field says (MOV to and from control
// and debug registers, 0F 20-23): no SIB byte and no displacement follow.
constexpr u32 ATTR_MODRM_REGISTER_ONLY = 1u << 24;
constexpr u32 ATTR_SIZE_BY_PREFIX = 1u << 25;

constexpr u32 attr_prefix_kind(u32 attr) { return attr & ATTR_PREFIX_KIND_MASK; }
constexpr u32 attr_escape_id(u32 attr) { return (attr & ATTR_ESCAPE_MASK) >> ATTR_ESCAPE_SHIFT; }
constexpr u32 attr_group_id(u32 attr) { return (attr & ATTR_GROUP_MASK) >> ATTR_GROUP_SHIFT; }
constexpr u32 attr_immediate_kind(u32 attr) { return (attr & ATTR_IMMEDIATE_MASK) >> ATTR_IMMEDIATE_SHIFT; }

// prefix_kind values.
constexpr u32 PREFIX_OPERAND_SIZE = 1;  // 66
constexpr u32 PREFIX_REP = 2;           // F3
constexpr u32 PREFIX_REPNE = 3;         // F2
constexpr u32 PREFIX_LOCK = 4;          // F0
constexpr u32 PREFIX_SEGMENT_CS = 5;
constexpr u32 PREFIX_SEGMENT_DS = 6;
constexpr u32 PREFIX_SEGMENT_ES = 7;
constexpr u32 PREFIX_SEGMENT_FS = 8;
constexpr u32 PREFIX_SEGMENT_GS = 9;
constexpr u32 PREFIX_SEGMENT_SS = 10;
constexpr u32 PREFIX_ADDRESS_SIZE = 11;  // 67
constexpr u32 PREFIX_REX = 12;
constexpr u32 PREFIX_VEX2 = 13;
constexpr u32 PREFIX_VEX3 = 14;
constexpr u32 PREFIX_EVEX = 15;
constexpr u32 PREFIX_REX2 = 16;

// immediate_kind values.
constexpr u32 IMMEDIATE_BYTE = 1;
constexpr u32 IMMEDIATE_WORD = 2;
constexpr u32 IMMEDIATE_DWORD = 3;
constexpr u32 IMMEDIATE_QWORD = 4;
constexpr u32 IMMEDIATE_FAR_POINTER = 5;
constexpr u32 IMMEDIATE_OPERAND_MAX4 = 6;
constexpr u32 IMMEDIATE_OPERAND_FULL = 7;

constexpr int DECODE_MODE_32 = 0;
constexpr int DECODE_MODE_64 = 1;
constexpr int DECODE_MODE_NATIVE = 2;

constexpr int DECODE_MAX_LENGTH = 15;

// The tables are built at compile time (constant-initialised read-only data), so they are
// wrapped in small records; `words` is the 32-bit attribute array itself.
struct opcode_table {
    u32 words[256];
    constexpr u32 operator[](unsigned i) const { return words[i]; }
};
struct group_table {
    u32 words[8];
    constexpr u32 operator[](unsigned i) const { return words[i]; }
};
// The 27 (map, last-prefix id) tables. Tables with the same entries are stored once (the four
// of map 4, the eight of maps 5 and 6, ...): `table_of` gives each pair's stored table.
constexpr u32 OPCODE_MAP_TABLES = 27;
constexpr u32 OPCODE_MAP_STORED_TABLES = 11;
struct opcode_map_table_set {
    opcode_table stored[OPCODE_MAP_STORED_TABLES];
    u8 table_of[OPCODE_MAP_TABLES];
    constexpr const opcode_table& operator[](unsigned i) const { return stored[table_of[i]]; }
};
struct group_table_set {
    group_table groups[32];
    constexpr const group_table& operator[](unsigned i) const { return groups[i]; }
};

// Index into opcode_map_tables of (map 1-7, last-prefix id 0-3); -1 where no table exists.
constexpr int opcode_map_index(u32 map, u32 id) {
    if (map >= 1 && map <= 6 && id <= 3) return int((map - 1) * 4 + id);
    if (map == 7 && (id == 0 || id == 2 || id == 3)) return id == 0 ? 24 : int(23 + id);
    return -1;
}

extern const opcode_table primary_opcode_table;
extern const opcode_map_table_set opcode_map_tables;
extern const group_table_set group_tables;
extern const u8 xen_emulation_prefix[5];
extern const u8 kvm_emulation_prefix[5];

extern const u32* escape_table_slots[4][4];
extern const u32* vex_table_slots[32][4];
extern const u32* group_table_slots[32][4];

// Fills the slot arrays with the tables' run-time addresses (GHCB set-up, before any decode).
void insn_decoder_install_tables();

[[nodiscard]] int decode_instruction(decoded_instruction* insn, const u8* code, int available, int mode);
[[nodiscard]] int decode_prefixes(decoded_instruction* insn);
[[nodiscard]] int decode_opcode(decoded_instruction* insn);
[[nodiscard]] int decode_modrm(decoded_instruction* insn);
[[nodiscard]] int decode_sib(decoded_instruction* insn);
[[nodiscard]] int decode_displacement(decoded_instruction* insn);
[[nodiscard]] int decode_immediates(decoded_instruction* insn);
[[nodiscard]] int decode_length(decoded_instruction* insn);

u32 opcode_attribute(u8 byte);
u32 last_prefix_id(u8 prefix);
u32 escape_attribute(u8 opcode, u32 last_prefix, u32 escape_attr);
u32 group_attribute(u8 modrm, u32 last_prefix, u32 group_attr);
u32 vex_attribute(u8 opcode, u32 map, u32 pp);
