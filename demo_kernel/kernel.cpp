// The demo kernel proper: checks what the boot image handed over and reports on COM1, then ends
// the virtual machine through the isa-debug-exit port (0x10 on success, 0x11 on failure).
//
// It runs identity-mapped at its physical placement, never jumps to its link addresses, so it
// must not dereference an absolute address (a relocated field, a string literal's address, a
// global array indexed by a variable) before it has mapped its virtual base: `running` turns
// such an address into the running one. Scalar globals are fine, the compiler reaches them
// RIP-relative. Jump tables are disabled.
//
// The sequence: report the placement and the paging depth, check each kind of relocated field
// against the running kernel, map the virtual base onto the physical placement in its own page
// tables and check the fields once more through that mapping, then check the boot information
// page and the expectations that the starting test put on the command line ("demo.*" words).
#include "demo_kernel/checks.h"
#include "demo_kernel/probes.h"
#include "include/boot_info.h"
#include "include/efi/kernel_tables.h"
#include "include/efi/measure.h"
#include "include/efi/tables.h"
#include "include/page_table.h"
#include "include/types.h"
#include "include/x86.h"

extern "C" {
extern const u8 kernel_start[];
extern const u8 kernel_end[];
extern const u8 probe_text[];
extern const u8 probe_rodata[];
extern u8 probe_data[];
extern u8 probe_bss[];
extern const u8 probe_absolute[];
extern const u64 probe_pointers[PROBE_COUNT];
extern const i32 probe_words32[PROBE_COUNT];
void probe_running_addresses(u64 out[PROBE_COUNT]);
u64 probe_inverse_code();
u64 probe_inverse_data();
[[noreturn]] void kernel_main(const boot_info_page* info, u64 physical_base, u64 virtual_base, u64 entry_tsc);
}

namespace {

// COM1 (8250-compatible UART) and QEMU's isa-debug-exit device.
constexpr u16 COM1 = COM1_PORT;
constexpr u16 UART_LINE_CONTROL = 3;
constexpr u16 UART_LINE_STATUS = 5;
constexpr u8 UART_LSR_TRANSMIT_EMPTY = 0x20;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr u8 EXIT_OK = 0x10;
constexpr u8 EXIT_FAIL = 0x11;

// The top 2 GiB, where every virtual base of this kernel lies.
constexpr u64 TOP_2G = 0xffffffff80000000;

// Probe targets from this index on (data, bss) are writable.
constexpr int PROBE_FIRST_WRITABLE = 2;

// Top-level slots from 256 on translate the upper half of the address space, which no identity
// map can use (no physical address reaches it); the kernel's mapping lives there.
constexpr u32 UPPER_HALF_FIRST_SLOT = PAGE_TABLE_ENTRIES / 2;
// Lower-level tables for the kernel mapping: a 4th-level table (5-level paging only), a
// 3rd-level table and page directories for a kernel that may straddle a 1 GiB boundary; and
// three more for the frame buffer's window.
constexpr u32 KERNEL_MAP_TABLES = 8;

u64 physical_base;  // running address of the kernel's first byte
u64 virtual_base;   // the kernel's first byte as its relocated absolute fields see it
u64 kernel_size;    // bytes from the first byte to the end of bss
int paging_levels;  // 4 or 5, from CR4.LA57

alignas(4096) u64 kernel_top_table[PAGE_TABLE_ENTRIES];
alignas(4096) u64 kernel_map_tables[KERNEL_MAP_TABLES][PAGE_TABLE_ENTRIES];
u32 kernel_map_tables_used;

// The running address of a relocated (virtual) address inside the kernel.
template <class T>
T* running(T* linked) {
    return reinterpret_cast<T*>(reinterpret_cast<u64>(linked) - virtual_base + physical_base);
}

void outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
u8 inb(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

u64 read_cr3() {
    u64 value;
    asm volatile("mov %%cr3, %0" : "=r"(value));
    return value;
}
u64 read_cr4() {
    u64 value;
    asm volatile("mov %%cr4, %0" : "=r"(value));
    return value;
}
void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

void serial_init() {
    outb(COM1 + 1, 0x00);                  // no interrupts
    outb(COM1 + UART_LINE_CONTROL, 0x80);  // divisor latch access
    outb(COM1 + 0, 0x01);                  // 115200 baud
    outb(COM1 + 1, 0x00);
    outb(COM1 + UART_LINE_CONTROL, 0x03);  // 8 data bits, no parity, 1 stop bit
}

void put_char(char c) {
    while (!(inb(COM1 + UART_LINE_STATUS) & UART_LSR_TRANSMIT_EMPTY)) {
    }
    outb(COM1, u8(c));
}

// Text outside the kernel (the command line), reached through the identity map.
void print_physical(const char* text) {
    for (; *text; ++text) put_char(*text);
}

// A text whose address was left unrelocated lies outside the kernel: it is shown as "?" rather
// than read, so that the failure report still comes out.
void print(const char* linked_text) {
    const char* p = running(linked_text);
    if (reinterpret_cast<u64>(p) - physical_base >= kernel_size) {
        put_char('?');
        return;
    }
    print_physical(p);
}

void print_hex(u64 value) {
    print("0x");
    for (int shift = 60; shift >= 0; shift -= 4) {
        u32 digit = u32(value >> shift) & 0xf;
        put_char(char(digit < 10 ? '0' + digit : 'a' + digit - 10));
    }
}

[[noreturn]] void exit_machine(u8 code) {
    outb(DEBUG_EXIT_PORT, code);
    for (;;) asm volatile("cli; hlt");
}

void check(bool passed, const char* name) {
    if (!passed) {
        print("KERNEL FAIL: ");
        print(name);
        print("\n");
        exit_machine(EXIT_FAIL);
    }
    print(name);
    print(": ok\n");
}

bool report_check(bool passed, const char* name) {
    check(passed, name);
    return true;
}

// A check this road does not promise: its name and why, so that the log shows what was left out.
void report_skipped(const char* name, const char* why) {
    print(name);
    print(": skipped: ");
    print(why);
    print("\n");
}

void report_note(const char* what, const char* value) {
    print(what);
    print(": ");
    print(value);
    print("\n");
}

// The checks run once the virtual base is mapped, so the linked addresses here are reachable.
constexpr witness_reporter reporter = {report_check, report_skipped, report_note};

// ---- Relocated fields -----------------------------------------------------------------------

// The probe targets' addresses as each kind of relocated field holds them (virtual addresses).
struct relocated_fields {
    u64 code32[PROBE_COUNT];     // 32-bit sign-extended immediates in code (mov $symbol)
    u64 pointers64[PROBE_COUNT]; // 64-bit pointers in data
    u64 words32[PROBE_COUNT];    // 32-bit sign-extended fields in data
};

[[gnu::noinline]] void code_reference_addresses(u64 out[PROBE_COUNT]) {
    out[0] = reinterpret_cast<u64>(probe_text);
    out[1] = reinterpret_cast<u64>(probe_rodata);
    out[2] = reinterpret_cast<u64>(probe_data);
    out[3] = reinterpret_cast<u64>(probe_bss);
}

relocated_fields read_relocated_fields() {
    relocated_fields f;
    code_reference_addresses(f.code32);
    const u64* pointers = running(probe_pointers);
    const i32* words = running(probe_words32);
    for (int i = 0; i < PROBE_COUNT; ++i) {
        f.pointers64[i] = pointers[i];
        f.words32[i] = u64(i64(words[i]));
    }
    return f;
}

// Each kind of field must name the targets at the same offsets in the kernel as where they run.
bool offsets_agree(const u64 linked[PROBE_COUNT]) {
    u64 here[PROBE_COUNT];
    probe_running_addresses(here);
    for (int i = 0; i < PROBE_COUNT; ++i)
        if (linked[i] - virtual_base != here[i] - physical_base) return false;
    return true;
}

void check_placement() {
    check((physical_base & (SZ_2M - 1)) == 0, "physical base is 2 MiB aligned");
    check((virtual_base & (SZ_2M - 1)) == 0 && virtual_base >= TOP_2G && virtual_base + kernel_size > virtual_base,
          "virtual base is 2 MiB aligned in the top 2 GiB");
}

void check_relocations(const relocated_fields& f) {
    // First, since the two data checks reach their fields through such references.
    check(offsets_agree(f.code32), "32-bit references in code");
    check(offsets_agree(f.pointers64), "64-bit pointers in data");
    check(offsets_agree(f.words32), "32-bit references in data");

    // A PC-relative field to an absolute symbol reaches it only when the kernel runs at its
    // virtual base; running at its physical placement it lands that far below. The absolute
    // reference to the same symbol needs no adjustment at all.
    u64 absolute = reinterpret_cast<u64>(probe_absolute);
    u64 seen_here = absolute - virtual_base + physical_base;
    check(probe_inverse_code() == seen_here, "PC-relative reference to an absolute symbol in code");
    check(probe_inverse_data() == seen_here, "PC-relative reference to an absolute symbol in data");
}

// ---- The virtual mapping --------------------------------------------------------------------

u64* take_table() {
    if (kernel_map_tables_used == KERNEL_MAP_TABLES) return nullptr;
    // bss, cleared at entry: a fresh table maps nothing.
    return running(&kernel_map_tables[0][0]) + u64(kernel_map_tables_used++) * PAGE_TABLE_ENTRIES;
}

// Maps the 2 MiB page at virt onto phys, creating the lower-level tables below top as needed.
// Running addresses are physical (identity map), so a table's address is its pointer value.
bool map_2m(u64* top, u64 virt, u64 phys) {
    u64* table = top;
    for (int level = paging_levels; level > 2; --level) {
        u64& entry = table[level_index(virt, level)];
        if (!(entry & PTE_PRESENT)) {
            u64* next = take_table();
            if (!next) return false;
            entry = reinterpret_cast<u64>(next) | PTE_PRESENT | PTE_WRITABLE;
        }
        table = reinterpret_cast<u64*>(entry & PTE_TABLE_ADDRESS_MASK);
    }
    table[level_index(virt, 2)] = phys | PTE_PRESENT | PTE_WRITABLE | PTE_PAGE_SIZE;
    return true;
}

// A new top-level table: the lower half copied from the tables in use (the identity map the
// image built stays as it is, down to its lower-level tables), the upper half holding only the
// kernel at its virtual base.
bool map_virtual_base() {
    u64* top = running(&kernel_top_table[0]);
    u64 old_cr3 = read_cr3();
    const u64* given = reinterpret_cast<const u64*>(old_cr3 & PTE_TABLE_ADDRESS_MASK);
    for (u32 i = 0; i < UPPER_HALF_FIRST_SLOT; ++i) top[i] = given[i];
    for (u64 offset = 0; offset < kernel_size; offset += SZ_2M)
        if (!map_2m(top, virtual_base + offset, physical_base + offset)) return false;
    // Bits 0-11 (PCID or the cache controls of the top table) stay as they were.
    write_cr3(reinterpret_cast<u64>(top) | (old_cr3 & PAGE_OFFSET_MASK));
    return true;
}

u64 mark_counter;

// Every target named by the fields holds, through the virtual mapping, what it holds where it
// runs; a value stored through the virtual address of a writable target appears where it runs.
bool targets_reached(const u64 linked[PROBE_COUNT]) {
    u64 here[PROBE_COUNT];
    probe_running_addresses(here);
    for (int i = 0; i < PROBE_COUNT; ++i) {
        auto* through_map = reinterpret_cast<volatile u64*>(linked[i]);
        auto* in_place = reinterpret_cast<volatile u64*>(here[i]);
        if (*through_map != *in_place) return false;
        if (i < PROBE_FIRST_WRITABLE) continue;
        u64 saved = *in_place;
        u64 mark = 0x6b65726e656c0000 + ++mark_counter;
        *through_map = mark;
        bool seen = *in_place == mark;
        *in_place = saved;
        if (!seen) return false;
    }
    return true;
}

// The address of a function as a 32-bit field in code holds it: its virtual address. The empty
// asm keeps the compiler from turning the call back into a PC-relative one.
template <class F>
F* at_virtual_address(F* function) {
    asm("" : "+r"(function));
    return function;
}

void check_virtual_mapping(const relocated_fields& f) {
    check(map_virtual_base(), "kernel mapped at its virtual base");
    check(targets_reached(f.code32), "32-bit references in code, through the virtual mapping");
    check(targets_reached(f.pointers64), "64-bit pointers in data, through the virtual mapping");
    check(targets_reached(f.words32), "32-bit references in data, through the virtual mapping");
    // Run at the virtual address, a PC-relative field to the absolute symbol reaches it exactly.
    u64 absolute = reinterpret_cast<u64>(probe_absolute);
    check(at_virtual_address(&probe_inverse_code)() == absolute,
          "PC-relative reference to an absolute symbol in code, run at the virtual address");
    check(at_virtual_address(&probe_inverse_data)() == absolute,
          "PC-relative reference to an absolute symbol in data, run at the virtual address");
}

// ---- Command-line words -----------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Words are separated by blanks. Returns what follows prefix in the first word that begins with
// it (with whole_word, only a word that is exactly prefix counts), or nullptr.
const char* word_value(const char* cmdline, const char* linked_prefix, bool whole_word) {
    const char* prefix = running(linked_prefix);
    for (const char* p = cmdline; *p;) {
        while (is_blank(*p)) ++p;
        const char* word = p;
        u64 n = 0;
        while (prefix[n] && word[n] == prefix[n]) ++n;
        while (*p && !is_blank(*p)) ++p;
        if (prefix[n] == 0 && (!whole_word || word + n == p)) return word + n;
    }
    return nullptr;
}

bool has_word(const char* cmdline, const char* linked_word) { return word_value(cmdline, linked_word, true); }
const char* option_value(const char* cmdline, const char* linked_name) {
    return word_value(cmdline, linked_name, false);
}

// Decimal, or hexadecimal after "0x"; the whole value up to the end of the word.
bool parse_u64(const char* text, u64* value) {
    u64 base = 10, v = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, text += 2;
    if (!*text || is_blank(*text)) return false;
    for (; *text && !is_blank(*text); ++text) {
        char c = *text;
        u64 digit;
        if (c >= '0' && c <= '9') digit = u64(c - '0');
        else if (c >= 'a' && c <= 'f') digit = u64(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = u64(c - 'A' + 10);
        else return false;
        if (digit >= base || v > (~u64(0) - digit) / base) return false;
        v = v * base + digit;
    }
    *value = v;
    return true;
}

// ---- The boot information page ----------------------------------------------------------------

// The command line the kernel reads (its first CMDLINE_MAX_LENGTH bytes), in the kernel's own
// copy; printed so that the test can compare it with what it passed.
char command_line[WITNESS_CMDLINE_BYTES];

const char* check_command_line(const boot_info_page& info) {
    if (!witness_command_line(info, command_line, reporter)) exit_machine(EXIT_FAIL);
    print("command line: ");
    print_physical(command_line);
    print("\n");
    return command_line;
}

// The memory table against the machine's size: the usable ranges add up to the memory the
// test gave the machine, less what the firmware keeps for itself (its area below 1 MiB and
// its tables at the top of low memory, together well under 4 MiB).
constexpr u64 FIRMWARE_KEEPS_AT_MOST = 4 * 1024 * 1024;
bool memory_matches(const boot_info_page& info, u64 machine_bytes) {
    u64 usable = witness_usable_bytes(info);
    return usable <= machine_bytes && usable + FIRMWARE_KEEPS_AT_MOST >= machine_bytes;
}

// What the 16-bit setup writes besides the memory table: the loader header copied whole (the
// image's own values beside the loader's), and an E801 size whose range above 1 MiB is usable
// memory in the table.
void check_setup_fields(const boot_info_page& info) {
    const loader_header& h = info.hdr;
    check(h.boot_signature == BOOT_SIGNATURE && h.setup_sector_count == SETUP_SECTOR_COUNT &&
              h.protocol_version == LOADER_PROTOCOL_VERSION && h.setup_jump[0] == SETUP_JUMP_OPCODE &&
              h.cmdline_max_length == CMDLINE_MAX_LENGTH && h.protected_entry_address == PROTECTED_ENTRY_ADDRESS,
          "loader header copied whole by the setup");
    u64 extended = u64(info.extended_memory_kib) * 1024;
    check(extended >= 15 * 1024 * 1024 && witness_in_usable_memory(info, 1024 * 1024, 1024 * 1024 + extended),
          "extended_memory_kib names usable memory above 1 MiB");
}

// The first BIOS disk: its record and its MBR signature.
bool disk_matches(const boot_info_page& info, u64 signature) {
    return info.disk_info_count >= 1 && info.disk_info[0].drive_number == 0x80 &&
           info.disk_info[0].bios_sectors_per_track != 0 && info.disk_signature_count >= 1 &&
           info.disk_signatures[0] == signature;
}

// ---- What the firmware road handed over -----------------------------------------------------
//
// On a boot from a 64-bit firmware the page names the firmware's system table (firmware
// hand-off block), through which the configuration tables the stub installed are found: the
// final memory map, the seed and the copied event log. Who left the firmware, and the memory
// table against the block's map, are checked always (checks.cpp); the seed and the event log
// when the test's words ask for them.

// SHA-256 (FIPS 180-4): the initrd's bytes and the load options, as the event log's digests.
constexpr u32 SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr u32 SHA256_INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr u32 DIGEST_BYTES = 32;

struct sha256 {
    u32 h[8];
    u8 block[64];
    u32 used;
    u64 length;
};

u32 rotate_right(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_compress(u32 h[8], const u8* p) {
    const u32* k = running(SHA256_K);
    u32 w[64];
    for (int i = 0; i < 16; ++i) w[i] = u32(p[4 * i]) << 24 | u32(p[4 * i + 1]) << 16 | u32(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        u32 s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u32 s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        u32 t1 = hh + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        u32 t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

void sha256_start(sha256& s) {
    const u32* initial = running(SHA256_INITIAL);
    for (int i = 0; i < 8; ++i) s.h[i] = initial[i];
    s.used = 0;
    s.length = 0;
}

void sha256_add(sha256& s, const u8* data, u64 size) {
    s.length += size;
    while (size != 0) {
        if (s.used == 0 && size >= 64) {
            sha256_compress(s.h, data);
            data += 64, size -= 64;
            continue;
        }
        s.block[s.used++] = *data++;
        --size;
        if (s.used == 64) {
            sha256_compress(s.h, s.block);
            s.used = 0;
        }
    }
}

void sha256_end(sha256& s, u8 out[DIGEST_BYTES]) {
    u64 bits = s.length * 8;
    u8 pad = 0x80;
    sha256_add(s, &pad, 1);
    pad = 0;
    while (s.used != 56) sha256_add(s, &pad, 1);
    for (int i = 7; i >= 0; --i) {
        u8 b = u8(bits >> (8 * i));
        sha256_add(s, &b, 1);
    }
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = u8(s.h[i] >> (24 - 8 * j));
}

void print_digest(const u8 digest[DIGEST_BYTES]) {
    const char* digits = running("0123456789abcdef");
    for (u32 i = 0; i < DIGEST_BYTES; ++i) {
        put_char(digits[digest[i] >> 4]);
        put_char(digits[digest[i] & 0xf]);
    }
}

// 64 hexadecimal digits, the whole word.
bool parse_digest(const char* text, u8 out[DIGEST_BYTES]) {
    for (u32 i = 0; i < 2 * DIGEST_BYTES; ++i) {
        char c = text[i];
        u8 v;
        if (c >= '0' && c <= '9') v = u8(c - '0');
        else if (c >= 'a' && c <= 'f') v = u8(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = u8(c - 'A' + 10);
        else return false;
        out[i / 2] = u8(i % 2 ? out[i / 2] | v : v << 4);
    }
    return text[2 * DIGEST_BYTES] == 0 || is_blank(text[2 * DIGEST_BYTES]);
}

bool same_bytes(const void* a, const void* b, u64 n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// True when the word's value (up to the next blank) is exactly linked_text.
bool value_is(const char* value, const char* linked_text) {
    const char* text = running(linked_text);
    u64 n = 0;
    for (; text[n]; ++n)
        if (value[n] != text[n]) return false;
    return value[n] == 0 || is_blank(value[n]);
}

// ---- Initrd, screen, Secure Boot, seed ----

// The initrd is read through a 2 MiB window of the kernel's own tables, moved along it: on the
// legacy roads the image's identity map covers only what the image itself touched, and an
// initrd may lie anywhere in memory.
constexpr u64 INITRD_WINDOW = 0xffffc80000000000;

bool initrd_digest(const boot_info_page& info, u8 out[DIGEST_BYTES]) {
    sha256 s;
    sha256_start(s);
    u64* top = running(&kernel_top_table[0]);
    for (u64 at = boot_initrd_address(info), end = at + boot_initrd_size(info); at < end;) {
        u64 first = at & ~(SZ_2M - 1);
        if (!map_2m(top, INITRD_WINDOW, first)) return false;
        write_cr3(read_cr3());
        u64 n = (end - first < SZ_2M ? end : first + SZ_2M) - at;
        sha256_add(s, reinterpret_cast<const u8*>(INITRD_WINDOW + (at - first)), n);
        at += n;
    }
    sha256_end(s, out);
    return true;
}

void check_initrd_bytes(const boot_info_page& info, const char* value) {
    u8 expected[DIGEST_BYTES], seen[DIGEST_BYTES];
    bool parsed = parse_digest(value, expected);
    // No initrd (size 0) has the digest of no bytes, whatever its address; one with bytes needs
    // an address.
    bool readable = boot_initrd_address(info) != 0 || boot_initrd_size(info) == 0;
    bool read = parsed && readable && initrd_digest(info, seen);
    check(read && same_bytes(seen, expected, DIGEST_BYTES), "initrd bytes as demo.initrd_sha256 expects");
}

// "none", or WIDTHxHEIGHTxDEPTH of a frame buffer the firmware's graphics output described.
void check_screen(const boot_info_page& info, const char* value) {
    const screen_description& s = info.screen;
    if (value_is(value, "none")) {
        check(s.video_kind == VIDEO_KIND_NONE, "no screen as demo.screen expects");
        return;
    }
    u64 size[3] = {};
    const char* p = value;
    bool parsed = true;
    for (int i = 0; i < 3 && parsed; ++i) {
        const char* start = p;
        while (*p >= '0' && *p <= '9') size[i] = size[i] * 10 + u64(*p++ - '0');
        parsed = p != start && (i == 2 ? (*p == 0 || is_blank(*p)) : *p++ == 'x');
    }
    u64 row_bytes = size[0] * size[2] / 8;
    check(parsed && s.video_kind == VIDEO_KIND_FIRMWARE_FB && (s.capability_flags & SCREEN_CAP_FROM_GOP) &&
              s.frame_width == size[0] && s.frame_height == size[1] && s.frame_depth == size[2] &&
              s.line_length >= row_bytes && u64(s.line_length) * s.frame_height <= s.frame_size,
          "screen as demo.screen expects");
}

// PCI configuration space through the I/O ports (PCI Local Bus 3.0, 3.2.2.3.2).
constexpr u16 PCI_CONFIG_ADDRESS = 0xcf8;
constexpr u16 PCI_CONFIG_DATA = 0xcfc;
constexpr u32 PCI_CONFIG_ENABLE = 0x80000000;
constexpr u32 PCI_BAR0 = 0x10;
constexpr u32 PCI_BAR_COUNT = 6;
constexpr u32 PCI_BAR_IO = 0x1;
constexpr u32 PCI_BAR_64BIT = 0x4;
constexpr u32 PCI_BAR_MEMORY_MASK = 0xfffffff0;

void outl(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
u32 inl(u16 port) {
    u32 value;
    asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}
u32 pci_read(u32 function, u32 reg) {
    outl(PCI_CONFIG_ADDRESS, PCI_CONFIG_ENABLE | function << 8 | reg);
    return inl(PCI_CONFIG_DATA);
}
void pci_write(u32 function, u32 reg, u32 value) {
    outl(PCI_CONFIG_ADDRESS, PCI_CONFIG_ENABLE | function << 8 | reg);
    outl(PCI_CONFIG_DATA, value);
}

// The size of a memory BAR as its writable bits tell (all ones written, then restored).
u64 pci_bar_size(u32 function, u32 reg, bool wide) {
    u32 low = pci_read(function, reg), high = wide ? pci_read(function, reg + 4) : 0;
    pci_write(function, reg, 0xffffffff);
    if (wide) pci_write(function, reg + 4, 0xffffffff);
    u64 mask = u64(pci_read(function, reg) & PCI_BAR_MEMORY_MASK) | (wide ? u64(pci_read(function, reg + 4)) << 32 : ~0ull << 32);
    pci_write(function, reg, low);
    if (wide) pci_write(function, reg + 4, high);
    return ~mask + 1;
}

// "BB:DD.F" (hexadecimal): the frame buffer lies wholly inside one memory BAR of that function.
void check_frame_buffer_bar(const boot_info_page& info, const char* value) {
    u64 bus = 0, device = 0, fn = 0;
    const char* p = value;
    auto hex = [&](u64* out) {
        const char* start = p;
        for (;; ++p) {
            char c = *p;
            u64 digit = c >= '0' && c <= '9' ? u64(c - '0') : c >= 'a' && c <= 'f' ? u64(c - 'a' + 10) : 16;
            if (digit == 16) break;
            *out = *out * 16 + digit;
        }
        return p != start;
    };
    bool parsed = hex(&bus) && *p++ == ':' && hex(&device) && *p++ == '.' && hex(&fn) && bus < 256 && device < 32 && fn < 8;
    const screen_description& s = info.screen;
    u64 base = u64(s.frame_base_high) << 32 | s.frame_base_low;
    u32 function = u32(bus << 8 | device << 3 | fn);
    bool inside = false;
    for (u32 i = 0; parsed && i < PCI_BAR_COUNT && !inside; ++i) {
        u32 reg = PCI_BAR0 + 4 * i;
        u32 bar = pci_read(function, reg);
        if (bar & PCI_BAR_IO) continue;
        bool wide = (bar & PCI_BAR_64BIT) != 0;
        u64 start = (bar & PCI_BAR_MEMORY_MASK) | (wide ? u64(pci_read(function, reg + 4)) << 32 : 0);
        u64 size = pci_bar_size(function, reg, wide);
        inside = start != 0 && base >= start && s.frame_size <= size && base - start <= size - s.frame_size;
        if (wide) ++i;
    }
    check(parsed && inside, "frame buffer inside a BAR of the device demo.fb_pci names");
}

// ---- The screen the 16-bit setup described --------------------------------------------------------------------

constexpr u8 PCI_CLASS_DISPLAY = 0x03;

// The memory window of the first display controller on bus 0 (its BAR 0), or false.
bool display_window(u64* base, u64* size) {
    for (u32 device = 0; device < 32; ++device) {
        u32 function = device << 3;
        if ((pci_read(function, 0x00) & 0xffff) == 0xffff) continue;
        if (pci_read(function, 0x08) >> 24 != PCI_CLASS_DISPLAY) continue;
        u32 bar = pci_read(function, PCI_BAR0);
        if (bar & PCI_BAR_IO) return false;
        bool wide = (bar & PCI_BAR_64BIT) != 0;
        *base = (bar & PCI_BAR_MEMORY_MASK) | (wide ? u64(pci_read(function, PCI_BAR0 + 4)) << 32 : 0);
        *size = pci_bar_size(function, PCI_BAR0, wide);
        return true;
    }
    return false;
}

// The frame buffer's window in the upper half of the address space, mapped in the kernel's own
// tables (the image's identity map need not reach it).
constexpr u64 FRAME_WINDOW = 0xffffc00000000000;
constexpr u64 FRAME_WINDOW_SIZE = 8 * SZ_2M;

volatile u8* map_frame_buffer(u64 base) {
    u64* top = running(&kernel_top_table[0]);
    u64 first = base & ~(SZ_2M - 1);
    for (u64 offset = 0; offset < FRAME_WINDOW_SIZE; offset += SZ_2M)
        if (!map_2m(top, FRAME_WINDOW + offset, first + offset)) return nullptr;
    write_cr3(read_cr3());
    return reinterpret_cast<volatile u8*>(FRAME_WINDOW + (base - first));
}

u32 pixel_value(const screen_description& s, u32 red, u32 green, u32 blue) {
    auto field = [](u32 full, u8 size, u8 position) { return (full >> (8 - size)) << position; };
    return field(red, s.red_mask_size, s.red_field_position) | field(green, s.green_mask_size, s.green_field_position) |
           field(blue, s.blue_mask_size, s.blue_field_position);
}

// Three bands, red, green and blue from top to bottom, drawn through the description alone: the
// test's picture of the screen shows them only when base, line length and colour layout agree.
// In a palette mode the pixel is an index: the BIOS's default palette begins with the 16 text
// colours, among them red, green and blue.
constexpr u32 PALETTE_RED = 4;
constexpr u32 PALETTE_GREEN = 2;
constexpr u32 PALETTE_BLUE = 1;

u32 band_value(const screen_description& s, u32 band) {
    if (witness_is_palette_mode(s)) return band == 0 ? PALETTE_RED : band == 1 ? PALETTE_GREEN : PALETTE_BLUE;
    return pixel_value(s, band == 0 ? 0xff : 0, band == 1 ? 0xff : 0, band == 2 ? 0xff : 0);
}

void paint_bands(volatile u8* frame, const screen_description& s) {
    u32 bytes = (s.frame_depth + 7) / 8;
    for (u32 y = 0; y < s.frame_height; ++y) {
        u32 band = y * 3 / s.frame_height;
        u32 value = band_value(s, band);
        volatile u8* line = frame + u64(y) * s.line_length;
        for (u32 x = 0; x < s.frame_width; ++x)
            for (u32 b = 0; b < bytes; ++b) line[x * bytes + b] = u8(value >> (8 * b));
    }
}

bool parse_size(const char* text, u32 out[3], int count) {
    for (int i = 0; i < count; ++i) {
        u32 v = 0;
        if (*text < '0' || *text > '9') return false;
        while (*text >= '0' && *text <= '9') v = v * 10 + u32(*text++ - '0');
        out[i] = v;
        if (i + 1 < count && *text++ != 'x') return false;
    }
    return *text == 0 || is_blank(*text);
}

bool starts_with(const char* text, const char* linked_prefix) {
    const char* prefix = running(linked_prefix);
    while (*prefix)
        if (*text++ != *prefix++) return false;
    return true;
}

void check_text_screen(const screen_description& s, const char* size) {
    u32 want[2];
    check(parse_size(size, want, 2), "demo.video text size readable");
    check(s.video_kind != VIDEO_KIND_VESA_LFB && s.text_columns == want[0] && s.text_lines == want[1],
          "text screen as demo.video expects");
}

void check_frame_buffer(const screen_description& s, const char* size) {
    u32 want[3];
    check(parse_size(size, want, 3), "demo.video frame size readable");
    check(s.video_kind == VIDEO_KIND_VESA_LFB && s.frame_width == want[0] && s.frame_height == want[1] &&
              s.frame_depth == want[2],
          "frame buffer as demo.video expects");
    check(s.line_length >= s.frame_width * ((s.frame_depth + 7) / 8) &&
              u64(s.frame_size) * 0x10000 >= u64(s.line_length) * s.frame_height,
          "frame buffer line length and size hold the frame");
    u64 window, window_size;
    check(display_window(&window, &window_size) && s.frame_base_low >= window &&
              s.frame_base_low + u64(s.line_length) * s.frame_height <= window + window_size,
          "frame buffer lies in the display controller's window");
    if (!witness_colour_layout(s, reporter)) exit_machine(EXIT_FAIL);
    volatile u8* frame = map_frame_buffer(s.frame_base_low);
    check(frame != nullptr && u64(s.line_length) * s.frame_height <= FRAME_WINDOW_SIZE - SZ_2M,
          "frame buffer mapped");
    paint_bands(frame, s);
    print("frame painted\n");
}

// CMOS clock seconds (MC146818: index port 0x70, data 0x71).
u8 rtc_second() {
    outb(0x70, 0x00);
    return inb(0x71);
}

// The test takes its picture of the screen now: wait until it types a key (i8042 output buffer),
// at most about 30 seconds.
void hold_for_key() {
    while (inb(0x64) & 0x01) (void)inb(0x60);
    print("holding for a key\n");
    u8 last = rtc_second();
    for (int changes = 0; changes < 30;) {
        if (inb(0x64) & 0x01) {
            (void)inb(0x60);
            return;
        }
        u8 now = rtc_second();
        if (now != last) ++changes, last = now;
    }
}

bool edid_header(const u8* edid) {
    static const u8 header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    const u8* h = running(header);
    for (int i = 0; i < 8; ++i)
        if (edid[i] != h[i]) return false;
    return true;
}

void check_setup_screen(const boot_info_page& info, const char* cmdline) {
    print("video request: ");
    print_hex(info.hdr.video_mode_request);
    print("\n");
    if (const char* value = option_value(cmdline, "demo.video=")) {
        if (starts_with(value, "text:"))
            check_text_screen(info.screen, value + 5);
        else if (starts_with(value, "lfb:"))
            check_frame_buffer(info.screen, value + 4);
        else
            check(false, "demo.video names text: or lfb:");
    }
    u64 expected;
    if (const char* value = option_value(cmdline, "demo.video_request="))
        check(parse_u64(value, &expected) && expected == info.hdr.video_mode_request,
              "mode request as demo.video_request expects");
    if (const char* value = option_value(cmdline, "demo.edid=")) {
        bool filler = true;
        for (u8 b : info.display_edid) filler &= b == 0x13;
        if (starts_with(value, "header"))
            check(edid_header(info.display_edid), "EDID block from the display");
        else
            check(filler, "EDID left as its 0x13 filler");
    }
    if (has_word(cmdline, "demo.hold")) hold_for_key();
}


void check_secure_boot(const boot_info_page& info, const char* value) {
    u8 expected = value_is(value, "enabled") ? SECURE_BOOT_ENABLED
                  : value_is(value, "disabled") ? SECURE_BOOT_DISABLED
                  : value_is(value, "unknown") ? SECURE_BOOT_UNKNOWN : SECURE_BOOT_UNSET;
    check(expected != SECURE_BOOT_UNSET && info.secure_boot_state == expected, "Secure Boot state as demo.secure_boot expects");
}

// "yes": a seed table of at least one byte, not all zero; "no": none.
void check_seed(const boot_info_page& info, const char* value) {
    const auto* seed = static_cast<const seed_table*>(witness_firmware_table(info, SEED_TABLE_GUID));
    if (value_is(value, "no")) {
        check(seed == nullptr, "no seed table as demo.seed expects");
        return;
    }
    bool nonzero = false;
    for (u32 i = 0; seed && i < seed->seed_size; ++i) nonzero |= seed->seed_bytes[i] != 0;
    check(value_is(value, "yes") && seed && seed->seed_size != 0 && nonzero, "seed table as demo.seed expects");
}

// ---- The event log ----

u32 read_u32_at(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 read_u16_at(const u8* p) { return u16(p[0] | p[1] << 8); }

// The SHA-256 digest of a PCR 9 tagged event with the given identifier in a crypto-agile log,
// found by walking the log's entries with the digest sizes its Spec ID event lists.
bool find_tagged_event(const event_log_table& table, u32 event_id, u8 digest[DIGEST_BYTES]) {
    const u8* log = table.log;
    const u8* end = log + table.log_size;
    if (table.log_size < SPEC_ID_ALGORITHMS_OFFSET) return false;
    u32 algorithms = read_u32_at(log + SPEC_ID_ALGORITHM_COUNT_OFFSET);
    const u8* sizes = log + SPEC_ID_ALGORITHMS_OFFSET;
    if (algorithms == 0 || algorithms > 16 || sizes + 4 * algorithms > end) return false;
    const u8* entry = log + TCG_PCR_EVENT_HEADER_SIZE + read_u32_at(log + TCG_PCR_EVENT_EVENT_SIZE_OFFSET);
    while (entry + TCG_PCR_EVENT2_DIGESTS_OFFSET <= end) {
        u32 pcr = read_u32_at(entry);
        u32 type = read_u32_at(entry + TCG_PCR_EVENT2_EVENT_TYPE_OFFSET);
        u32 count = read_u32_at(entry + TCG_PCR_EVENT2_DIGEST_COUNT_OFFSET);
        const u8* p = entry + TCG_PCR_EVENT2_DIGESTS_OFFSET;
        const u8* sha256_digest = nullptr;
        for (u32 i = 0; i < count && p + 2 <= end; ++i) {
            u16 algorithm = read_u16_at(p);
            u32 size = 0;
            for (u32 a = 0; a < algorithms; ++a)
                if (read_u16_at(sizes + 4 * a) == algorithm) size = read_u16_at(sizes + 4 * a + 2);
            if (size == 0) return false;
            if (algorithm == TPM_ALG_SHA256 && size == DIGEST_BYTES) sha256_digest = p + 2;
            p += 2 + size;
        }
        if (p + 4 > end) return false;
        u32 event_size = read_u32_at(p);
        const u8* event = p + 4;
        if (event + event_size > end) return false;
        if (pcr == TCG_MEASURED_PCR && type == EV_EVENT_TAG && event_size >= 8 && read_u32_at(event) == event_id &&
            sha256_digest) {
            for (u32 i = 0; i < DIGEST_BYTES; ++i) digest[i] = sha256_digest[i];
            return true;
        }
        entry = event + event_size;
    }
    return false;
}

// The load options as the firmware passed them, rebuilt from the command line the stub made of
// them: each byte widened to a UTF-16 unit (the tests pass ASCII text), then the NUL unit.
void load_options_digest(const char* cmdline, bool with_nul, u8 out[DIGEST_BYTES]) {
    sha256 s;
    sha256_start(s);
    for (const char* p = cmdline; *p; ++p) {
        u8 unit[2] = {u8(*p), 0};
        sha256_add(s, unit, 2);
    }
    u8 nul[2] = {0, 0};
    if (with_nul) sha256_add(s, nul, 2);
    sha256_end(s, out);
}

// "none": no event log table; "2": a crypto-agile copy of the firmware's log, in which PCR 9
// holds the load-options event with the digest of the options the command line came from (it
// is printed for the test to compare with its own), and the initrd event with the digest of
// demo.initrd_sha256 when that word is given.
void check_event_log(const boot_info_page& info, const char* cmdline, const char* value) {
    const auto* log = static_cast<const event_log_table*>(witness_firmware_table(info, EVENT_LOG_TABLE_GUID));
    if (value_is(value, "none")) {
        check(log == nullptr, "no event log table as demo.event_log expects");
        return;
    }
    check(value_is(value, "2") && log && log->log_format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && log->log_size != 0,
          "event log table as demo.event_log expects");

    u8 seen[DIGEST_BYTES], bare[DIGEST_BYTES], terminated[DIGEST_BYTES];
    bool found = find_tagged_event(*log, TAGGED_EVENT_ID_LOAD_OPTIONS, seen);
    load_options_digest(cmdline, false, bare);
    load_options_digest(cmdline, true, terminated);
    if (found) {
        print("load options sha256: ");
        print_digest(seen);
        print("\n");
    }
    check(found && (same_bytes(seen, bare, DIGEST_BYTES) || same_bytes(seen, terminated, DIGEST_BYTES)),
          "PCR 9 load-options event holds the options' digest");

    if (const char* initrd = option_value(cmdline, "demo.initrd_sha256=")) {
        u8 expected[DIGEST_BYTES];
        check(parse_digest(initrd, expected) && find_tagged_event(*log, TAGGED_EVENT_ID_INITRD, seen) &&
                  same_bytes(seen, expected, DIGEST_BYTES),
              "PCR 9 initrd event holds demo.initrd_sha256");
    }
}

// The Secure Boot state and the screen as the page holds them, for boots that carry no options
// (from an ESP) and for the test's report when a check fails.
void print_firmware_facts(const boot_info_page& info) {
    u8 state = info.secure_boot_state;
    print("secure boot: ");
    print(state == SECURE_BOOT_ENABLED    ? "enabled\n"
          : state == SECURE_BOOT_DISABLED ? "disabled\n"
          : state == SECURE_BOOT_UNKNOWN  ? "unknown\n"
                                          : "unset\n");
    const screen_description& s = info.screen;
    print("screen: kind ");
    print_hex(s.video_kind);
    print(", width ");
    print_hex(s.frame_width);
    print(", height ");
    print_hex(s.frame_height);
    print(", depth ");
    print_hex(s.frame_depth);
    print(", line ");
    print_hex(s.line_length);
    print("\n");
}

void check_firmware_handover(const boot_info_page& info, const char* cmdline) {
    if (info.firmware.firmware_signature == FIRMWARE_SIGNATURE_64) print_firmware_facts(info);
    if (!witness_firmware_handover(info, reporter)) exit_machine(EXIT_FAIL);
    if (const char* value = option_value(cmdline, "demo.initrd_sha256=")) check_initrd_bytes(info, value);
    if (const char* value = option_value(cmdline, "demo.screen=")) check_screen(info, value);
    if (const char* value = option_value(cmdline, "demo.fb_pci=")) check_frame_buffer_bar(info, value);
    if (const char* value = option_value(cmdline, "demo.secure_boot=")) check_secure_boot(info, value);
    if (const char* value = option_value(cmdline, "demo.seed=")) check_seed(info, value);
    if (const char* value = option_value(cmdline, "demo.event_log=")) check_event_log(info, cmdline, value);
}

void check_boot_info(const boot_info_page* info) {
    check(info != nullptr, "boot information page passed");
    if (!witness_loader_header(*info, reporter)) exit_machine(EXIT_FAIL);
    const char* cmdline = check_command_line(*info);
    if (!witness_memory_table(*info, reporter)) exit_machine(EXIT_FAIL);
    bool randomised = (info->hdr.loader_flags & LOADER_FLAG_RANDOMISED) != 0;
    check(randomised != has_word(cmdline, "nokaslr"), "randomised flag set exactly without nokaslr");
    check(witness_in_usable_memory(*info, physical_base, physical_base + kernel_size), "kernel lies in usable memory");

    print("usable memory: ");
    print_hex(witness_usable_bytes(*info));
    print("\n");

    // Expectations of the starting test.
    u64 expected;
    if (has_word(cmdline, "demo.setup")) check_setup_fields(*info);
    if (const char* value = option_value(cmdline, "demo.memory="))
        check(parse_u64(value, &expected) && memory_matches(*info, expected), "memory table as demo.memory expects");
    if (const char* value = option_value(cmdline, "demo.disk_signature="))
        check(parse_u64(value, &expected) && disk_matches(*info, expected), "disk records as demo.disk_signature expects");
    if (const char* value = option_value(cmdline, "demo.physical="))
        check(parse_u64(value, &expected) && expected == physical_base, "physical address as demo.physical expects");
    if (const char* value = option_value(cmdline, "demo.paging="))
        check(parse_u64(value, &expected) && expected == u64(paging_levels), "paging as demo.paging expects");
    if (const char* value = option_value(cmdline, "demo.initrd_size=")) {
        check(parse_u64(value, &expected), "demo.initrd_size readable");
        if (!witness_initrd_size(*info, expected, reporter)) exit_machine(EXIT_FAIL);
    }
    check_firmware_handover(*info, cmdline);
    check_setup_screen(*info, cmdline);
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const boot_info_page* info, u64 physical, u64 virtual_, u64 entry_tsc) {
    physical_base = physical;
    virtual_base = virtual_;
    kernel_size = reinterpret_cast<u64>(kernel_end) - reinterpret_cast<u64>(kernel_start);
    paging_levels = (read_cr4() & CR4_LA57) ? 5 : 4;
    serial_init();
    print("physical: ");
    print_hex(physical_base);
    print("\nvirtual: ");
    print_hex(virtual_base);
    print(paging_levels == 5 ? "\npaging: 5-level\n" : "\npaging: 4-level\n");
    print("entry time stamp: ");
    print_hex(entry_tsc);
    print("\n");
    check_placement();
    relocated_fields fields = read_relocated_fields();
    check_relocations(fields);
    check_virtual_mapping(fields);
    check_boot_info(info);
    print("KERNEL OK\n");
    exit_machine(EXIT_OK);
}
