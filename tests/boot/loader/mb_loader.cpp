// The test starter's logic: read the multiboot information, copy the image's 32/64-bit code to
// its load address, build a boot information page (memory table from the multiboot map,
// command line from our own command line, the image's loader header copied in) and enter the
// image through boot_entry_32 or boot_entry_64.
//
// Our command line (QEMU -append) is "[entry=32|64] [paging=4|5] [load=ADDR] [high]
// [initrd=ADDR] [screen] [short=go] -- KERNEL OPTIONS"; everything after "--" is passed to the
// image unchanged. initrd=ADDR moves the second module there and names it in the page as the
// initrd; screen describes the BIOS's text screen in the page; short=go enters an image whose
// file is shorter than its header says (so that the image's own check is what answers).
//
// Before it copies anything the starter checks the file's sizes and offsets against its header,
// the places it writes against the machine's memory map, the modules and itself, and says why
// it refuses ("LOADER FAIL: ...").
#include "include/boot_info.h"
#include "include/image_layout.h"
#include "include/loader_header.h"
#include "include/loader_ranges.h"
#include "include/x86.h"

extern "C" {
extern const u8 loader_start, loader_end;  // the starter's own bytes (mb_loader.ld)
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

// Ends a refusal whose "LOADER FAIL: " line the caller began.
[[noreturn]] void fail_end(const char* why) {
    say(why);
    say("\n");
    outb(0xf4, 0x12);
    for (;;) asm volatile("hlt");
}

[[noreturn]] void fail(const char* why) {
    say("LOADER FAIL: ");
    fail_end(why);
}

void copy(void* dest, const void* src, u32 n) {
    auto* d = static_cast<u8*>(dest);
    auto* s = static_cast<const u8*>(src);
    if (n == 0 || d == s) return;
    // Downwards when the destination lies above the source: the ranges may overlap.
    if (d > s) {
        d += n - 1;
        s += n - 1;
        asm volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    } else {
        asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    }
}

void say_number(u32 v) {
    char text[11];
    int i = 10;
    text[i] = 0;
    do text[--i] = char('0' + v % 10), v /= 10;
    while (v);
    say(text + i);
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
    u32 initrd = 0;     // where the second module goes, 0 = no initrd
    bool screen = false;
    bool short_go = false;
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
        else if (starts_with(text, "initrd=")) o.initrd = parse_number(text + 7);
        else if (starts_with(text, "screen") && (text[6] == ' ' || !text[6])) o.screen = true;
        else if (starts_with(text, "short=go") && (text[8] == ' ' || !text[8])) o.short_go = true;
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

// True when [start, start + size) lies inside one usable range of the multiboot memory map.
bool usable(const multiboot_info* mbi, u64 start, u64 size) {
    for (u32 at = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length; at < end;) {
        auto* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
        if (e->type == AddressRangeMemory && start >= e->base_addr && start - e->base_addr <= e->length &&
            size <= e->length - (start - e->base_addr))
            return true;
        at += e->size + 4;
    }
    return false;
}

[[noreturn]] void fail_range(const char* what, u64 start, u64 size, const char* why) {
    say("LOADER FAIL: ");
    say(what);
    say(" ");
    say_hex(start);
    say(" - ");
    say_hex(start + size);
    say(" ");
    fail_end(why);
}

// The places the starter writes, checked before it writes any: each in usable memory and clear
// of the modules it still reads and of the starter itself.
struct placement {
    const char* what;
    u64 start, size;
};

void check_placements(const multiboot_info* mbi, const placement* places, u32 count, const multiboot_module* mods,
                      u32 mod_count) {
    u64 self = reinterpret_cast<uptr>(&loader_start), self_size = reinterpret_cast<uptr>(&loader_end) - self;
    for (u32 i = 0; i < count; ++i) {
        const placement& p = places[i];
        if (!usable(mbi, p.start, p.size))
            fail_range(p.what, p.start, p.size, "is not usable memory on this machine: give it more memory");
        if (loader_ranges_overlap(p.start, p.size, self, self_size))
            fail_range(p.what, p.start, p.size, "overlaps the starter");
        for (u32 j = 0; j < count; ++j)
            if (j != i && loader_ranges_overlap(p.start, p.size, places[j].start, places[j].size))
                fail_range(p.what, p.start, p.size, "overlaps another place the starter fills");
        // Places are filled in order, place i from module i: a place may cover its own module
        // (the copy handles that) and the modules already moved, not those still to be read.
        for (u32 m = i + 1; m < mod_count; ++m)
            if (loader_ranges_overlap<u64>(p.start, p.size, mods[m].mod_start, mods[m].mod_end - mods[m].mod_start))
                fail_range(p.what, p.start, p.size, "overlaps a module that is still to be copied");
    }
}

void describe_screen() {
    // The BIOS data area's video mode, columns, rows - 1 and page 0's cursor.
    u8 mode = *reinterpret_cast<volatile u8*>(0x449);
    u16 columns = *reinterpret_cast<volatile u16*>(0x44a);
    u8 rows = u8(*reinterpret_cast<volatile u8*>(0x484) + 1);
    if (columns == 0 || columns > 255 || (mode > 3 && mode != VIDEO_MODE_MONOCHROME)) return;
    page.screen.video_mode = mode;
    page.screen.text_columns = u8(columns);
    page.screen.text_lines = rows;
    page.screen.cursor_column = *reinterpret_cast<volatile u8*>(0x450);
    page.screen.cursor_row = *reinterpret_cast<volatile u8*>(0x451);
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
    auto* mods = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
    const multiboot_module* mod = &mods[0];
    auto* image = reinterpret_cast<const u8*>(mod->mod_start);
    u32 image_size = mod->mod_end - mod->mod_start;
    auto* header = reinterpret_cast<const loader_header*>(image + LOADER_HEADER_OFFSET);
    if (image_size < LOADER_HEADER_OFFSET + LOADER_HEADER_SIZE || header->header_magic != LOADER_HEADER_MAGIC)
        fail("module is not a boot image");

    // The file's sizes and offsets as its header gives them, before anything is copied.
    u32 code_offset = (u32(header->setup_sector_count) + 1) * 512;
    u32 header_size = code_offset + header->image_paragraphs * 16;
    if (image_size <= code_offset) {
        say("LOADER FAIL: the file is ");
        say_number(image_size);
        say(" bytes, but its code starts at ");
        say_number(code_offset);
        fail_end(": nothing to enter");
    }
    if (header_size != image_size) {
        say(o.short_go && header_size > image_size ? "loader: " : "LOADER FAIL: ");
        say("the file is ");
        say_number(image_size);
        say(" bytes, but its header's setup sectors and code add up to ");
        say_number(header_size);
        if (!o.short_go || header_size < image_size)
            fail_end(" (a changed setup-sector count, or a file cut short)");
        say(": entering what there is (short=go)\n");
    }
    if (o.load % 0x200000) fail("load address not 2 MiB aligned");
    u32 code_bytes = image_size - code_offset;

    const multiboot_module* initrd = nullptr;
    if (o.initrd) {
        if (mbi->mods_count < 2) fail("initrd= given, but no second module to place there");
        initrd = &mods[1];
    }
    u32 initrd_size = initrd ? initrd->mod_end - initrd->mod_start : 0;
    // The initrd is moved first (the image's place may lie over the initrd module), then the image.
    placement places[2] = {{"the initrd", o.initrd, initrd_size}, {"the image", o.load, code_bytes}};
    const multiboot_module order[2] = {initrd ? *initrd : multiboot_module{}, *mod};
    fill_memory_table(mbi);
    check_placements(mbi, places, 2, order, 2);
    copy(&page.hdr, header, sizeof(loader_header));  // before the image's place may cover its module
    if (initrd) copy(reinterpret_cast<void*>(o.initrd), reinterpret_cast<const void*>(initrd->mod_start), initrd_size);
    copy(reinterpret_cast<void*>(o.load), image + code_offset, code_bytes);

    page.hdr.loader_kind = 0xff;
    page.hdr.cmdline_address = u32(reinterpret_cast<uptr>(kernel_cmdline));
    page.hdr.initrd_address = o.initrd;
    page.hdr.initrd_size = initrd_size;
    if (o.screen) describe_screen();
    if (o.high) {
        // The image's zero-initialised data in its copy lies 4 GiB above this command line: an
        // image that wrapped its addresses at 4 GiB would clear it.
        char* low_cmdline =
            reinterpret_cast<char*>(o.load + page.hdr.unpack_area_size - HIGH_CMDLINE_BELOW_AREA_END);
        copy(low_cmdline, kernel_cmdline, sizeof kernel_cmdline);
        page.hdr.cmdline_address = u32(reinterpret_cast<uptr>(low_cmdline));
    }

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
    if (initrd) {
        say(", initrd at ");
        say_hex(o.initrd);
    }
    if (o.high && o.entry == 64) say(", run 4 GiB higher");
    say(o.entry == 64 ? (o.paging == 5 ? ", 64-bit entry, 5-level\n" : ", 64-bit entry, 4-level\n")
                      : ", 32-bit entry\n");
    u32 page_address = u32(reinterpret_cast<uptr>(&page));
    if (o.entry == 64)
        enter_entry64(o.load + 0x200, page_address, build_identity_map(o.paging == 5, o.high), o.paging == 5,
                      o.high ? image_size - code_offset : 0);
    enter_entry32(o.load, page_address);
}
