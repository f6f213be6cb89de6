// The early interrupt table of the legacy and handover paths: page faults are answered by
// identity-mapping the 2 MiB around the faulting address, NMIs are counted and ignored, and
// #VC (SEV-ES guests) goes to the confidential-guest handlers.
#pragma once

#include "include/boot_gdt_layout.h"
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
constexpr u16 IDT_GATE_SELECTOR = BOOT_CS64;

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

enum class page_fault_action { map, report_unexpected, report_ghcb, report_out_of_range, report_repeated };
// What the handler does with a fault at address: the error code is looked at first, then the
// GHCB page; an address the identity maps cannot reach (ident_map_limit), or one in the 2 MiB
// that the previous fault mapped (mapping did not mend it), cannot be resolved either.
page_fault_action page_fault_decide(u64 error_code, bool on_ghcb_page, u64 address);

// The 2 MiB base the last fault mapped, with bit 0 set (bases are 2 MiB aligned, so the bit
// tells a recorded base 0 from none).
extern u64 page_fault_last_mapped;

// The three installation steps.
extern "C" void boot_idt_install_early();
extern "C" void boot_idt_install();
void boot_idt_teardown();

// The entry stubs (exception_entry.S).
extern "C" void page_fault_entry();
extern "C" void nmi_entry();
extern "C" void vc_early_entry();
extern "C" void vc_ghcb_entry();
// The first of BOOT_IDT_GATES report stubs, one every EXCEPTION_REPORT_STUB_SIZE bytes: every
// vector without a handler of its own reports through exception_report and halts.
extern "C" void exception_report_entries();
static_assert(EXCEPTION_REPORT_VECTORS == BOOT_IDT_GATES);

// Mnemonic of an exception vector ("#GP"), "reserved" for the vectors without one.
const char* exception_name(u64 vector);
// Reports an exception no handler resolves: vector and name, error code, CR2 for a page
// fault, the instruction's offset from _head; then halts through boot_fatal.
extern "C" [[noreturn]] void exception_report(exception_frame* frame, u64 vector);

extern "C" void page_fault_handler(exception_frame* frame, u64 error_code);
extern "C" void nmi_handler(exception_frame* frame, u64 error_code);
[[noreturn]] void report_page_fault(const char* message, u64 error_code, u64 address, u64 rip);
