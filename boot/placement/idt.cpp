// The early interrupt table, its installation and teardown, and the page-fault and NMI handlers.
#include "boot/placement/idt.h"

#include "boot/core/console.h"
#include "boot/core/guest_seam.h"
#include "boot/core/sev_status.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "boot/placement/ident_map.h"
#include "include/image_layout.h"

// The gate the first table gets before the image copies itself travels with the copy.
BOOT_SURVIVES_COPY __attribute__((aligned(16))) idt_gate boot_idt[BOOT_IDT_GATES] = {};
descriptor_pointer boot_idt_descriptor = {sizeof(boot_idt) - 1, 0};
i32 ignored_nmi_count;

namespace {

void set_gate(u8 vector, u64 handler) {
    idt_gate gate;
    memset(&gate, 0, sizeof gate);
    gate.offset_low = u16(handler);
    gate.selector = IDT_GATE_SELECTOR;
    gate.ist = 0;
    gate.type_attributes = IDT_GATE_TRAP_PRESENT;
    gate.offset_middle = u16(handler >> 16);
    gate.offset_high = u32(handler >> 32);
    memcpy(&boot_idt[vector], &gate, sizeof gate);
}

u64 address_of(void (*stub)()) { return reinterpret_cast<u64>(stub); }

void load_table() {
    boot_idt_descriptor.base = reinterpret_cast<u64>(boot_idt);
    hw_lidt(&boot_idt_descriptor);
}

}  // namespace

void boot_idt_install_early() {
    set_gate(IDT_VECTOR_VC, address_of(vc_early_entry));
    load_table();
}

void boot_idt_install() {
    set_gate(IDT_VECTOR_PAGE_FAULT, address_of(page_fault_entry));
    set_gate(IDT_VECTOR_NMI, address_of(nmi_entry));
    // Without SEV-ES no #VC can arrive; the gate stays present with handler address 0.
    set_gate(IDT_VECTOR_VC, guest_sev_status & SEV_STATUS_SEV_ES ? address_of(vc_ghcb_entry) : 0);
    load_table();
}

void boot_idt_teardown() {
    ghcb_teardown();
    boot_idt_descriptor.limit = 0;
    boot_idt_descriptor.base = 0;
    hw_lidt(&boot_idt_descriptor);
}

page_fault_action page_fault_decide(u64 error_code, bool on_ghcb_page) {
    if (error_code & PF_ERROR_UNEXPECTED) return page_fault_action::report_unexpected;
    if (on_ghcb_page) return page_fault_action::report_ghcb;
    return page_fault_action::map;
}

void page_fault_handler(exception_frame* frame, u64 error_code) {
    u64 address = hw_read_cr2();
    bool on_ghcb_page = ghcb_page_contains(address);
    u64 base = align_down(address, SZ_2M);
    switch (page_fault_decide(error_code, on_ghcb_page)) {
        case page_fault_action::report_unexpected:
            report_page_fault("Unexpected page-fault:", error_code, base, frame->rip);
        case page_fault_action::report_ghcb:
            report_page_fault("Page-fault on GHCB page:", error_code, base, frame->rip);
        case page_fault_action::map:
            break;
    }
    // The faulting instruction runs again once the handler returns.
    identity_map_region(base, base + SZ_2M);
}

void report_page_fault(const char* message, u64 error_code, u64 address, u64 rip) {
    boot_print(message);
    boot_print("\nError Code: ");
    boot_print_hex(error_code);
    boot_print("\nCR2: 0x");
    boot_print_hex(address);
    boot_print("\nRIP relative to _head: 0x");
    boot_print_hex(rip - reinterpret_cast<u64>(_head));
    boot_print("\n");
    boot_fatal("Stopping.\n");
}

void nmi_handler(exception_frame*, u64) { ignored_nmi_count += 1; }
