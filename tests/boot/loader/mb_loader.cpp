// The test starter's logic: read the multiboot information, copy the image's 32/64-bit code to
// its load address, build a boot information page (memory table from the multiboot map,
// command line from our own command line, the image's loader header copied in) and enter the
// image through boot_entry_32 or boot_entry_64.
//
// Our command line (QEMU -append) is "[entry=32|64] [paging=4|5] [load=ADDR] -- KERNEL OPTIONS";
// everything after "--" is passed to the image unchanged.
#include "include/boot_info.h"
#include "include/image_layout.h"
#include "include/loader_header.h"
#include "include/x86.h"

extern "C" {
void enter_entry32(u32 entry, u32 page) __attribute__((noreturn));
// move_bytes non-zero: in long mode, first move that many bytes of the loaded image up by 4 GiB
// and enter the moved copy (an image that runs above 4 GiB).
void enter_entry64(u32 entry, u32 page, u32 top_table, u32 five_level, u32 move_bytes) __attribute__((noreturn));
void loader_main(u32 magic, u32 info);
}

namespace {

constexpr u32 MULTIBOOT_BOOTLOADER_MAGIC = 0x2badb002;
constexpr u32 MB_INFO_CMDLINE = 1u << 2;
constexpr u32 MB_INFO_MODS = 1u << 3;
constexpr u32 MB_INFO_MEM_MAP = 1u << 6;

struct multiboot_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
} __attribute__((packed));

struct multiboot_module {
    u32 mod_start, mod_end, string, reserved;
};

struct multiboot_mmap_entry {
    u32 size;
    u64 base_addr, length;
    u32 type;
} __attribute__((packed));

alignas(4096) boot_info_page page;
char kernel_cmdline[2048];
alignas(4096) u64 tables[11][512];  // top level(s), PDPT, up to eight page directories

void outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void serial_init() {
    outb(COM1_PORT + 3, 0x80);
    outb(COM1_PORT, 1);  // 115200
    outb(COM1_PORT + 1, 0);
    outb(COM1_PORT + 3, 0x03);
}

void say(const char* s) {
    for (; *s; ++s) {
        if (*s == '\n') say("\r");
        for (int i = 0; i < 100000 && !(inb(COM1_PORT + 5) & 0x20); ++i) {
        }
        outb(COM1_PORT, u8(*s));
    }
}

void say_hex(u64 v) {
    char text[19] = "0x";
    for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xf];
    text[18] = 0;
    say(text);
}

[[noreturn]] void fail(const char* why) {
    say("LOADER FAIL: ");
    say(why);
    say("\n");
    outb(0xf4, 0x12);
    for (;;) asm volatile("hlt");
}

void copy(void* dest, const void* src, u32 n) {
    auto* d = static_cast<u8*>(dest);
    auto* s = static_cast<const u8*>(src);
    if (d > s)
        while (n--) d[n] = s[n];
    else
        while (n--) *d++ = *s++;
}

bool starts_with(const char* s, const char* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return false;
    return true;
}

u32 parse_number(const char* s) {
    u32 base = 10, v = 0;
    if (s[0] == '0' && s[1] == 'x') base = 16, s += 2;
    for (;; ++s) {
        u32 d;
        if (*s >= '0' && *s <= '9') d = u32(*s - '0');
        else if (*s >= 'a' && *s <= 'f') d = u32(*s - 'a' + 10);
        else break;
        if (d >= base) break;
        v = v * base + d;
    }
    return v;
}

// Below the end of the unpack area, past the spare page and the page-table pool
// (include/image_layout.h): the copy's zero-initialised data, which the image clears.
constexpr u32 HIGH_CMDLINE_BELOW_AREA_END = 0x1000 + PAGE_TABLE_AREA_BYTES + 0x10000;

struct options {
    int entry = 32;
    int paging = 4;
    u32 load = 0x1000000;
    bool high = false;  // 64-bit entry only: run the image 4 GiB above the load address
};

// Splits our command line into loader options and the kernel's command line.
options read_command_line(const char* text) {
    options o;
    // The first word is the program's own file name.
    while (*text && *text != ' ') ++text;
    for (;;) {
        while (*text == ' ') ++text;
        if (!*text) break;
        if (text[0] == '-' && text[1] == '-' && (text[2] == ' ' || !text[2])) {
            text += 2;
            while (*text == ' ') ++text;
            u32 n = 0;
            while (text[n] && n + 1 < sizeof kernel_cmdline) kernel_cmdline[n] = text[n], ++n;
            kernel_cmdline[n] = 0;
            break;
        }
        if (starts_with(text, "entry=")) o.entry = int(parse_number(text + 6));
        else if (starts_with(text, "paging=")) o.paging = int(parse_number(text + 7));
        else if (starts_with(text, "load=")) o.load = parse_number(text + 5);
        else if (starts_with(text, "high") && (text[4] == ' ' || !text[4])) o.high = true;
        while (*text && *text != ' ') ++text;
    }
    return o;
}

void fill_memory_table(const multiboot_info* mbi) {
    if (!(mbi->flags & MB_INFO_MEM_MAP)) fail("no memory map");
    u32 at = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
    u32 count = 0;
    while (at < end && count < MEMORY_TABLE_CAPACITY) {
        auto* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
        page.memory_table[count].start = e->base_addr;
        page.memory_table[count].size = e->length;
        page.memory_table[count].type = e->type;
        ++count;
        at += e->size + 4;
    }
    page.memory_table_count = u8(count);
}

// Identity map of the first 4 GiB (8 GiB with high) with 2 MiB pages, under a 4-level or
// 5-level top table.
u32 build_identity_map(bool five_level, bool high) {
    u64* pml5 = tables[0];
    u64* pml4 = five_level ? tables[1] : tables[0];
    u64* pdpt = tables[2];
    for (int i = 0; i < (high ? 8 : 4); ++i) {
        u64* pd = tables[3 + i];
        for (int j = 0; j < 512; ++j) pd[j] = (u64(i) << 30) + (u64(j) << 21) + 0x83;
        pdpt[i] = u32(reinterpret_cast<uptr>(pd)) | 0x3;
    }
    pml4[0] = u32(reinterpret_cast<uptr>(pdpt)) | 0x3;
    if (five_level) pml5[0] = u32(reinterpret_cast<uptr>(pml4)) | 0x3;
    return u32(reinterpret_cast<uptr>(tables[0]));
}

}  // namespace

void loader_main(u32 magic, u32 info) {
    serial_init();
    if (magic != MULTIBOOT_BOOTLOADER_MAGIC) fail("not started by a multiboot loader");
    auto* mbi = reinterpret_cast<const multiboot_info*>(info);
    options o = read_command_line((mbi->flags & MB_INFO_CMDLINE) ? reinterpret_cast<const char*>(mbi->cmdline) : "");
    if (!(mbi->flags & MB_INFO_MODS) || mbi->mods_count < 1) fail("no image module");
    auto* mod = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
    auto* image = reinterpret_cast<const u8*>(mod->mod_start);
    u32 image_size = mod->mod_end - mod->mod_start;
    auto* header = reinterpret_cast<const loader_header*>(image + LOADER_HEADER_OFFSET);
    if (image_size < 0x1000 || header->header_magic != LOADER_HEADER_MAGIC) fail("module is not a boot image");

    u32 code_offset = (u32(header->setup_sector_count) + 1) * 512;
    if (o.load % 0x200000 || (o.load < mod->mod_end && o.load + image_size > mod->mod_start))
        fail("load address unusable");
    copy(reinterpret_cast<void*>(o.load), image + code_offset, image_size - code_offset);

    copy(&page.hdr, header, sizeof(loader_header));
    page.hdr.loader_kind = 0xff;
    page.hdr.cmdline_address = u32(reinterpret_cast<uptr>(kernel_cmdline));
    if (o.high) {
        // The image's zero-initialised data in its copy lies 4 GiB above this command line: an
        // image that wrapped its addresses at 4 GiB would clear it.
        char* low_cmdline =
            reinterpret_cast<char*>(o.load + header->unpack_area_size - HIGH_CMDLINE_BELOW_AREA_END);
        copy(low_cmdline, kernel_cmdline, sizeof kernel_cmdline);
        page.hdr.cmdline_address = u32(reinterpret_cast<uptr>(low_cmdline));
    }
    fill_memory_table(mbi);

    // Just before the entry: with QEMU's -icount the time stamp counts the guest's
    // instructions, so the demo kernel's first reading less this one is the image's count
    // from its entry to the kernel (the benchmark's boot figure; the two lines printed after
    // the reading are a few thousand instructions of it). Nothing follows the entry line.
    u32 low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    say("loader: time stamp ");
    say_hex((u64(high) << 32) | low);
    say("\n");
    say("loader: image at ");
    say_hex(o.load);
    if (o.high && o.entry == 64) say(", run 4 GiB higher");
    say(o.entry == 64 ? (o.paging == 5 ? ", 64-bit entry, 5-level\n" : ", 64-bit entry, 4-level\n")
                      : ", 32-bit entry\n");
    u32 page_address = u32(reinterpret_cast<uptr>(&page));
    if (o.entry == 64)
        enter_entry64(o.load + 0x200, page_address, build_identity_map(o.paging == 5, o.high), o.paging == 5,
                      o.high ? image_size - code_offset : 0);
    enter_entry32(o.load, page_address);
}
