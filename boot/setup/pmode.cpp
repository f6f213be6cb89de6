// The last step of the setup: interrupts and the NMI off (or the loader's hook), the A20 gate
// open, the coprocessor and the interrupt controllers quiet, the setup's descriptor tables,
// and the jump into the 32-bit entry with the page's linear address in ESI.
#include "boot/setup/setup_steps.h"

namespace {

// PC ports: CMOS index (bit 7 masks the NMI), coprocessor clear-busy and reset, the two
// interrupt controllers' mask registers, fast A20 and the keyboard controller.
constexpr u16 CMOS_INDEX_PORT = 0x70;
constexpr u8 CMOS_NMI_DISABLE = 0x80;
constexpr u16 COPROCESSOR_CLEAR_BUSY_PORT = 0xf0;
constexpr u16 COPROCESSOR_RESET_PORT = 0xf1;
constexpr u16 PIC_PRIMARY_MASK_PORT = 0x21;
constexpr u16 PIC_SECONDARY_MASK_PORT = 0xa1;
constexpr u8 PIC_PRIMARY_MASK_ALL_BUT_CASCADE = 0xfb;
constexpr u8 PIC_SECONDARY_MASK_ALL = 0xff;
constexpr u16 FAST_A20_PORT = 0x92;
constexpr u8 FAST_A20_ENABLE = 0x02;
constexpr u8 FAST_A20_RESET = 0x01;
constexpr u16 KBC_DATA_PORT = 0x60;
constexpr u16 KBC_STATUS_PORT = 0x64;
constexpr u16 KBC_COMMAND_PORT = 0x64;
constexpr u8 KBC_STATUS_OUTPUT_FULL = 0x01;
constexpr u8 KBC_STATUS_INPUT_FULL = 0x02;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xd1;
constexpr u8 KBC_OUTPUT_PORT_A20_ON = 0xdf;
constexpr u8 KBC_NULL_COMMAND = 0xff;
constexpr u32 KBC_DRAIN_POLLS = 100000;
constexpr int KBC_ABSENT_READS = 32;

// int 0x15 AX=0x2401: the BIOS's own A20 enable.
constexpr u8 BIOS_SYSTEM = 0x15;
constexpr u16 A20_ENABLE_FUNCTION = 0x2401;

constexpr u32 A20_SHORT_TRIES = 32;
constexpr u32 A20_LONG_TRIES = 0x200000;
constexpr int A20_ATTEMPTS = 255;
// The long tests of all attempts together write at most this often (each write is followed by
// a port delay of about a microsecond): a gate that never opens is given up after seconds,
// not the quarter of an hour that 255 full pairs of long tests would take. Once the budget is
// spent the attempts go on with short tests.
constexpr u32 A20_LONG_BUDGET = 4 * A20_LONG_TRIES;
// The test location and its alias with A20 closed (linear 0x200 and 0x100200).
constexpr u16 A20_TEST_SEGMENT = 0x0000;
constexpr u16 A20_TEST_OFFSET = 0x200;
constexpr u16 A20_ALIAS_SEGMENT = 0xffff;
constexpr u16 A20_ALIAS_OFFSET = 0x210;

constexpr u16 SETUP_GDT_LIMIT = 0x27;
const setup_descriptor_pointer null_idt = {0, 0};
setup_descriptor_pointer gdt_pointer;

void interrupts_off() {
    u32 hook = setup_boot_info.hdr.mode_switch_hook;
    if (hook != 0) {
        // The loader's hook takes the place of our interrupts-off and NMI-off step.
        setup_hw_far_call(hook);
        return;
    }
    setup_hw_cli();
    setup_outb(CMOS_NMI_DISABLE, CMOS_INDEX_PORT);
    port_delay();
}

void reset_coprocessor() {
    setup_outb(0, COPROCESSOR_CLEAR_BUSY_PORT);
    port_delay();
    setup_outb(0, COPROCESSOR_RESET_PORT);
    port_delay();
}

void mask_interrupt_controllers() {
    setup_outb(PIC_SECONDARY_MASK_ALL, PIC_SECONDARY_MASK_PORT);
    port_delay();
    setup_outb(PIC_PRIMARY_MASK_ALL_BUT_CASCADE, PIC_PRIMARY_MASK_PORT);
    port_delay();
}

void load_descriptor_tables() {
    setup_hw_lidt(&null_idt);
    gdt_pointer.limit = SETUP_GDT_LIMIT;
    gdt_pointer.base = u32(setup_hw_segment()) * 16 + setup_offset(setup_gdt);
    setup_hw_lgdt(&gdt_pointer);
}

void a20_bios() {
    bios_registers regs;
    bios_registers_init(&regs);
    set_low16(regs.eax, A20_ENABLE_FUNCTION);
    bios_call(BIOS_SYSTEM, &regs, nullptr);
}

void a20_keyboard_controller() {
    (void)kbc_drain();
    setup_outb(KBC_WRITE_OUTPUT_PORT, KBC_COMMAND_PORT);
    (void)kbc_drain();
    setup_outb(KBC_OUTPUT_PORT_A20_ON, KBC_DATA_PORT);
    (void)kbc_drain();
    // A null command: some controllers act on the output-port write only after the next one.
    setup_outb(KBC_NULL_COMMAND, KBC_COMMAND_PORT);
    (void)kbc_drain();
}

void a20_fast_gate() {
    u8 value = setup_inb(FAST_A20_PORT);
    setup_outb(u8((value & ~FAST_A20_RESET) | FAST_A20_ENABLE), FAST_A20_PORT);
}

}  // namespace

// Descriptors (Intel SDM vol. 3, 3.4.5): flat 4 GiB code and data, and a 32-bit TSS that only
// gives the task register a valid selector. Written by LTR (busy bit), so not read-only.
alignas(16) u64 setup_gdt[5] = {
    0,
    0,
    0x00cf9b000000ffffull,  // 0x10 SETUP_CODE_SELECTOR
    0x00cf93000000ffffull,  // 0x18 SETUP_DATA_SELECTOR
    0x0000890010000067ull,  // 0x20 SETUP_TSS_SELECTOR: base 0x1000, limit 0x67
};

int a20_is_open(u32 tries) {
    u32 saved = setup_hw_far_read32(A20_TEST_SEGMENT, A20_TEST_OFFSET);
    u32 value = saved;
    int open = 0;
    while (tries--) {
        setup_hw_far_write32(A20_TEST_SEGMENT, A20_TEST_OFFSET, ++value);
        port_delay();
        if (setup_hw_far_read32(A20_ALIAS_SEGMENT, A20_ALIAS_OFFSET) != value) {
            open = 1;
            break;
        }
    }
    setup_hw_far_write32(A20_TEST_SEGMENT, A20_TEST_OFFSET, saved);
    return open;
}

int kbc_drain() {
    int absent_reads = 0;
    for (u32 poll = 0; poll < KBC_DRAIN_POLLS; ++poll) {
        port_delay();
        u8 status = setup_inb(KBC_STATUS_PORT);
        if (status == 0xff && ++absent_reads == KBC_ABSENT_READS) return -1;
        if (status & KBC_STATUS_OUTPUT_FULL) {
            port_delay();
            (void)setup_inb(KBC_DATA_PORT);
        } else if (!(status & KBC_STATUS_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

namespace {

u32 take_long_tries(u32* budget) {
    u32 tries = *budget < A20_LONG_TRIES ? *budget : A20_LONG_TRIES;
    *budget -= tries;
    return tries > A20_SHORT_TRIES ? tries : A20_SHORT_TRIES;
}

}  // namespace

int a20_gate_open() {
    u32 long_budget = A20_LONG_BUDGET;
    for (int attempt = 0; attempt < A20_ATTEMPTS; ++attempt) {
        if (a20_is_open(A20_SHORT_TRIES)) return 0;
        a20_bios();
        if (a20_is_open(A20_SHORT_TRIES)) return 0;
        int kbc = kbc_drain();
        if (a20_is_open(A20_SHORT_TRIES)) return 0;
        if (kbc == 0) {
            a20_keyboard_controller();
            if (a20_is_open(take_long_tries(&long_budget))) return 0;
        }
        a20_fast_gate();
        if (a20_is_open(take_long_tries(&long_budget))) return 0;
    }
    return -1;
}

void setup_enter_protected_mode() {
    interrupts_off();
    if (a20_gate_open() != 0) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_die();
    }
    reset_coprocessor();
    mask_interrupt_controllers();
    load_descriptor_tables();
    setup_switch_to_32bit(setup_boot_info.hdr.protected_entry_address,
                          u32(setup_hw_segment()) * 16 + setup_offset(&setup_boot_info));
}
