// The setup's main sequence: from the loaded header to the jump into the 32-bit entry.
#include "boot/setup/setup_steps.h"

namespace {

// The old command-line protocol: a magic word at segment offset 0x20 and the command line's
// offset at 0x22.
constexpr u16 OLD_CMDLINE_MAGIC_OFFSET = 0x20;
constexpr u16 OLD_CMDLINE_OFFSET_OFFSET = 0x22;
constexpr u16 OLD_CMDLINE_MAGIC = 0xa33f;
constexpr u16 OLD_CMDLINE_SEGMENT = 0x9000;

// The heap reaches this far beyond setup_heap_end, and stops this far below the stack pointer.
constexpr u32 HEAP_END_EXTRA = 0x200;
constexpr u32 HEAP_STACK_GAP = 0x400;

// int 0x15 AX=0xec00: the operating system tells the firmware which mode it will run in.
constexpr u8 BIOS_SYSTEM = 0x15;
constexpr u16 SYSTEM_TARGET_MODE = 0xec00;
constexpr u32 TARGET_MODE_LONG = 2;

u16 segment_word(u16 offset) { return load_unaligned<u16>(setup_pointer(offset)); }

void fill_port_table() { setup_port_io_table = {setup_hw_in8, setup_hw_out8, setup_hw_out16}; }

void copy_loader_header() {
    memcpy(&setup_boot_info.hdr, setup_pointer(LOADER_HEADER_OFFSET), LOADER_HEADER_SIZE);
}

void announce_early_console() {
    u32 address = setup_boot_info.hdr.cmdline_address;
    if (address > SETUP_CMDLINE_REACH || setup_cmdline_flag("debug") != 0) setup_puts("early console in setup code\n");
}

void tell_firmware_long_mode() {
    bios_registers regs;
    bios_registers_init(&regs);
    set_low16(regs.eax, SYSTEM_TARGET_MODE);
    regs.ebx = TARGET_MODE_LONG;
    bios_call(BIOS_SYSTEM, &regs, nullptr);
}

}  // namespace

void setup_take_old_cmdline() {
    loader_header& hdr = setup_boot_info.hdr;
    if (hdr.cmdline_address != 0 || segment_word(OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC) return;
    u16 offset = segment_word(OLD_CMDLINE_OFFSET_OFFSET);
    u32 segment = offset < hdr.setup_area_size ? setup_hw_segment() : OLD_CMDLINE_SEGMENT;
    hdr.cmdline_address = segment * 16 + offset;
}

void setup_init_heap() {
    const loader_header& hdr = setup_boot_info.hdr;
    if (hdr.loader_flags & LOADER_FLAG_HEAP_VALID) {
        u32 limit = u32(hdr.setup_heap_end) + HEAP_END_EXTRA;
        u32 below_stack = setup_hw_stack_pointer() - HEAP_STACK_GAP;
        setup_heap_limit = below_stack < limit ? below_stack : limit;
    } else {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

void setup_main() {
    fill_port_table();
    copy_loader_header();
    setup_take_old_cmdline();
    serial_console_setup();
    announce_early_console();
    setup_init_heap();
    setup_check_sector_count();
    setup_check_loaded_whole();
    setup_check_unpack_area();
    if (setup_cpu_check() != 0) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_die();
    }
    tell_firmware_long_mode();
    setup_probe_memory();
    setup_keyboard_state();
    setup_query_gsic();
    setup_probe_disks();
    setup_video();
    setup_enter_protected_mode();
}
