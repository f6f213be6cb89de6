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

// Every vector starts out with its report stub; the handled vectors are written over it.
void set_report_gates() {
    for (u32 vector = 0; vector < BOOT_IDT_GATES; ++vector)
        set_gate(u8(vector), address_of(exception_report_entries) + u64(vector) * EXCEPTION_REPORT_STUB_SIZE);
}

// Exception mnemonics by vector (Intel SDM vol. 3, table 6-1; AMD APM vol. 2, table 8-1). The
// texts are stored inline, not as pointers: the image applies no relocations to its data.
constexpr char EXCEPTION_NAMES[BOOT_IDT_GATES][28] = {
    "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "coprocessor segment overrun",
    "#TS", "#NP", "#SS", "#GP", "#PF", "reserved", "#MF", "#AC", "#MC", "#XM",
    "#VE", "#CP", "reserved", "reserved", "reserved", "reserved", "reserved", "reserved", "#HV", "#VC",
    "#SX", "reserved",
};

}  // namespace

u64 page_fault_last_mapped;

void boot_idt_install_early() {
    set_report_gates();
    // An NMI is counted and ignored from the start, as it is later.
    set_gate(IDT_VECTOR_NMI, address_of(nmi_entry));
    set_gate(IDT_VECTOR_VC, address_of(vc_early_entry));
    load_table();
}

void boot_idt_install() {
    set_report_gates();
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

page_fault_action page_fault_decide(u64 error_code, bool on_ghcb_page, u64 address) {
    if (error_code & PF_ERROR_UNEXPECTED) return page_fault_action::report_unexpected;
    if (on_ghcb_page) return page_fault_action::report_ghcb;
    if (!phys_range_reachable(address, 1)) return page_fault_action::report_out_of_range;
    if (page_fault_last_mapped == (align_down(address, SZ_2M) | 1)) return page_fault_action::report_repeated;
    return page_fault_action::map;
}

void page_fault_handler(exception_frame* frame, u64 error_code) {
    u64 address = hw_read_cr2();
    bool on_ghcb_page = ghcb_page_contains(address);
    u64 base = align_down(address, SZ_2M);
    switch (page_fault_decide(error_code, on_ghcb_page, address)) {
        case page_fault_action::report_unexpected:
            report_page_fault("Unexpected page-fault:", error_code, base, frame->rip);
        case page_fault_action::report_ghcb:
            report_page_fault("Page-fault on GHCB page:", error_code, base, frame->rip);
        case page_fault_action::report_out_of_range:
            report_page_fault("Page-fault beyond the identity-mapped range:", error_code, base, frame->rip);
        case page_fault_action::report_repeated:
            report_page_fault("Page-fault again on a range just mapped:", error_code, base, frame->rip);
        case page_fault_action::map:
            break;
    }
    // The faulting instruction runs again once the handler returns.
    identity_map_region(base, base + SZ_2M);
    page_fault_last_mapped = base | 1;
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

const char* exception_name(u64 vector) { return vector < BOOT_IDT_GATES ? EXCEPTION_NAMES[vector] : "reserved"; }

void exception_report(exception_frame* frame, u64 vector) {
    boot_print("Unexpected exception ");
    boot_print_number(vector, 10, 1);
    boot_print(" (");
    boot_print(exception_name(vector));
    boot_print("):\nError Code: ");
    boot_print_hex(frame->error_code);
    if (vector == IDT_VECTOR_PAGE_FAULT) {
        boot_print("\nCR2: 0x");
        boot_print_hex(hw_read_cr2());
    }
    boot_print("\nRIP relative to _head: 0x");
    boot_print_hex(frame->rip - reinterpret_cast<u64>(_head));
    boot_print("\n");
    boot_fatal("Stopping.\n");
}
