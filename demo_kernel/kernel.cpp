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
#include "demo_kernel/probes.h"
#include "include/boot_info.h"
#include "include/page_table.h"
#include "include/types.h"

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
[[noreturn]] void kernel_main(const boot_info_page* info, u64 physical_base, u64 virtual_base);
}

namespace {

// COM1 (8250-compatible UART) and QEMU's isa-debug-exit device.
constexpr u16 COM1 = 0x3f8;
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
// 3rd-level table and page directories for a kernel that may straddle a 1 GiB boundary.
constexpr u32 KERNEL_MAP_TABLES = 5;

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

// The command line (through the identity map): present and NUL-terminated within the length
// the image allows; printed so that the test can compare it with what it passed.
const char* check_command_line(const boot_info_page& info) {
    const char* text = reinterpret_cast<const char*>(boot_cmdline_physical(info));
    bool terminated = false;
    // The EFI stub copies no loader header field into its page, so the image's own limit
    // stands in for cmdline_max_length there.
    u64 limit = info.hdr.loader_kind == LOADER_KIND_EFI_STUB ? CMDLINE_MAX_LENGTH : info.hdr.cmdline_max_length;
    for (u64 i = 0; text && i <= limit && !terminated; ++i) terminated = text[i] == 0;
    check(terminated, "command line present and NUL-terminated");
    print("command line: ");
    print_physical(text);
    print("\n");
    return text;
}

bool is_usable(const e820_record& r) { return r.type == AddressRangeMemory && r.size != 0; }

void check_memory_table(const boot_info_page& info) {
    u32 count = info.memory_table_count;
    check(count >= 1 && count <= MEMORY_TABLE_CAPACITY, "memory table holds 1 to 128 ranges");
    const e820_record* table = info.memory_table;
    bool usable = false, sound = true;
    for (u32 i = 0; i < count; ++i) {
        usable |= is_usable(table[i]);
        // A range whose last byte lies beyond 2^64 - 1 is as wrong as an overlap.
        if (table[i].size != 0 && table[i].size - 1 > ~table[i].start) sound = false;
    }
    check(usable, "memory table has a usable range");
    for (u32 i = 0; i < count && sound; ++i)
        for (u32 j = i + 1; j < count && sound; ++j) {
            const e820_record& a = table[i];
            const e820_record& b = table[j];
            if (a.size == 0 || b.size == 0) continue;
            if (a.start <= b.start + (b.size - 1) && b.start <= a.start + (a.size - 1)) sound = false;
        }
    check(sound, "memory table ranges do not overlap");
}

// [start, end) lies in usable ranges of the table; adjacent usable ranges count as one.
bool in_usable_memory(const boot_info_page& info, u64 start, u64 end) {
    u64 at = start;
    for (bool advanced = true; at < end && advanced;) {
        advanced = false;
        for (u32 i = 0; i < info.memory_table_count; ++i) {
            const e820_record& r = info.memory_table[i];
            if (is_usable(r) && r.start <= at && at - r.start < r.size) {
                at = r.start + r.size;
                advanced = true;
            }
        }
    }
    return at >= end;
}

u64 usable_bytes(const boot_info_page& info) {
    u64 total = 0;
    for (u32 i = 0; i < info.memory_table_count; ++i)
        if (is_usable(info.memory_table[i])) total += info.memory_table[i].size;
    return total;
}

// The memory table against the machine's size: the usable ranges add up to the memory the
// test gave the machine, less what the firmware keeps for itself (its area below 1 MiB and
// its tables at the top of low memory, together well under 4 MiB).
constexpr u64 FIRMWARE_KEEPS_AT_MOST = 4 * 1024 * 1024;
bool memory_matches(const boot_info_page& info, u64 machine_bytes) {
    u64 usable = usable_bytes(info);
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
    check(extended >= 15 * 1024 * 1024 && in_usable_memory(info, 1024 * 1024, 1024 * 1024 + extended),
          "extended_memory_kib names usable memory above 1 MiB");
}

// The first BIOS disk: its record and its MBR signature.
bool disk_matches(const boot_info_page& info, u64 signature) {
    return info.disk_info_count >= 1 && info.disk_info[0].drive_number == 0x80 &&
           info.disk_info[0].bios_sectors_per_track != 0 && info.disk_signature_count >= 1 &&
           info.disk_signatures[0] == signature;
}

void check_boot_info(const boot_info_page* info) {
    check(info != nullptr, "boot information page passed");
    // A page the EFI stub built holds only the stub's own fields, not the image's header.
    check(info->hdr.loader_kind == LOADER_KIND_EFI_STUB || info->hdr.header_magic == LOADER_HEADER_MAGIC,
          "loader header signature");
    const char* cmdline = check_command_line(*info);
    check_memory_table(*info);
    bool randomised = (info->hdr.loader_flags & LOADER_FLAG_RANDOMISED) != 0;
    check(randomised != has_word(cmdline, "nokaslr"), "randomised flag set exactly without nokaslr");
    check(in_usable_memory(*info, physical_base, physical_base + kernel_size), "kernel lies in usable memory");

    print("usable memory: ");
    print_hex(usable_bytes(*info));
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
    if (const char* value = option_value(cmdline, "demo.initrd_size="))
        check(parse_u64(value, &expected) && expected == boot_initrd_size(*info) && boot_initrd_address(*info) != 0,
              "initrd as demo.initrd_size expects");
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const boot_info_page* info, u64 physical, u64 virtual_) {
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
    check_placement();
    relocated_fields fields = read_relocated_fields();
    check_relocations(fields);
    check_virtual_mapping(fields);
    check_boot_info(info);
    print("KERNEL OK\n");
    exit_machine(EXIT_OK);
}
