// The early interrupt table of the legacy and handover paths: page faults are answered by
// identity-mapping the 2 MiB around the faulting address, NMIs are counted and ignored, and
// #VC (SEV-ES guests) goes to the confidential-guest handlers.
#pragma once

#include "boot/core/exception_frame.h"
#include "boot/hw/hw.h"
#include "include/types.h"

// One x86-64 interrupt gate (Intel SDM vol. 3, section 6.14.1, figure 6-8).
struct idt_gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type_attributes;
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
} __attribute__((packed));
static_assert(sizeof(idt_gate) == 16);
static_assert(offsetof(idt_gate, type_attributes) == 5 && offsetof(idt_gate, offset_high) == 8);

constexpr u32 BOOT_IDT_GATES = 32;
constexpr u8 IDT_VECTOR_NMI = 2;
constexpr u8 IDT_VECTOR_PAGE_FAULT = 14;
constexpr u8 IDT_VECTOR_VC = 29;
// Present, privilege 0, 64-bit trap gate (type 0xf).
constexpr u8 IDT_GATE_TRAP_PRESENT = 0x8f;
// The 64-bit code segment of boot_gdt.
constexpr u16 IDT_GATE_SELECTOR = 0x10;

// The table and its descriptor live in the image's initialised data, so that the gate written
// before the image copies itself travels with the copy.
extern idt_gate boot_idt[BOOT_IDT_GATES];
extern descriptor_pointer boot_idt_descriptor;

// NMIs seen since the second table was installed; the unpack entry reports them.
extern i32 ignored_nmi_count;

// Page-fault error-code bits (Intel SDM vol. 3, section 4.7).
constexpr u64 PF_ERROR_PROTECTION = u64(1) << 0;  // the page was present
constexpr u64 PF_ERROR_WRITE = u64(1) << 1;
constexpr u64 PF_ERROR_USER = u64(1) << 2;
constexpr u64 PF_ERROR_RESERVED_BIT = u64(1) << 3;
// Any of these makes a fault that mapping cannot mend.
constexpr u64 PF_ERROR_UNEXPECTED = PF_ERROR_PROTECTION | PF_ERROR_USER | PF_ERROR_RESERVED_BIT;

enum class page_fault_action { map, report_unexpected, report_ghcb };
// What the handler does with a fault: the error code is looked at first.
page_fault_action page_fault_decide(u64 error_code, bool on_ghcb_page);

// The three installation steps.
extern "C" void boot_idt_install_early();
extern "C" void boot_idt_install();
void boot_idt_teardown();

// The entry stubs (exception_entry.S).
extern "C" void page_fault_entry();
extern "C" void nmi_entry();
extern "C" void vc_early_entry();
extern "C" void vc_ghcb_entry();

extern "C" void page_fault_handler(exception_frame* frame, u64 error_code);
extern "C" void nmi_handler(exception_frame* frame, u64 error_code);
[[noreturn]] void report_page_fault(const char* message, u64 error_code, u64 address, u64 rip);
