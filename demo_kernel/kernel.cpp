// The demo kernel proper: checks what the boot image handed over and reports on COM1, then ends
// the virtual machine through the isa-debug-exit port (0x10 on success, 0x11 on failure).
//
// It runs identity-mapped at its physical placement, never at its link addresses, so it must
// not dereference an absolute address (a relocated field, a string literal's address, a global
// array indexed by a variable): `running` turns such an address into the running one first.
// Scalar globals are fine, the compiler reaches them RIP-relative. Jump tables are disabled.
#include "demo_kernel/probes.h"
#include "include/types.h"

struct boot_info_page;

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

u64 physical_base;  // running address of the kernel's first byte
u64 virtual_base;   // the kernel's first byte as its relocated absolute fields see it
u64 kernel_size;    // bytes from the first byte to the end of bss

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

// A text whose address was left unrelocated lies outside the kernel: it is shown as "?" rather
// than read, so that the failure report still comes out.
void print(const char* linked_text) {
    const char* p = running(linked_text);
    if (reinterpret_cast<u64>(p) - physical_base >= kernel_size) {
        put_char('?');
        return;
    }
    for (; *p; ++p) put_char(*p);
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

// Offsets of the probe targets in the kernel, once from where they run and once from each
// kind of relocated field. Every kind must agree with the running kernel.
void running_offsets(u64 out[PROBE_COUNT]) {
    probe_running_addresses(out);
    for (int i = 0; i < PROBE_COUNT; ++i) out[i] -= physical_base;
}

// 32-bit sign-extended immediates in code (the compiler's mov $symbol).
[[gnu::noinline]] void code_reference_offsets(u64 out[PROBE_COUNT]) {
    out[0] = reinterpret_cast<u64>(probe_text) - virtual_base;
    out[1] = reinterpret_cast<u64>(probe_rodata) - virtual_base;
    out[2] = reinterpret_cast<u64>(probe_data) - virtual_base;
    out[3] = reinterpret_cast<u64>(probe_bss) - virtual_base;
}

bool offsets_agree(const u64 expected[PROBE_COUNT], const u64 got[PROBE_COUNT]) {
    for (int i = 0; i < PROBE_COUNT; ++i)
        if (expected[i] != got[i]) return false;
    return true;
}

void check_placement() {
    check((physical_base & (SZ_2M - 1)) == 0, "physical base is 2 MiB aligned");
    check((virtual_base & (SZ_2M - 1)) == 0 && virtual_base >= TOP_2G && virtual_base + kernel_size > virtual_base,
          "virtual base is 2 MiB aligned in the top 2 GiB");
}

void check_relocations() {
    u64 expected[PROBE_COUNT], got[PROBE_COUNT];
    running_offsets(expected);

    // First, since the two data checks reach their fields through such references.
    code_reference_offsets(got);
    check(offsets_agree(expected, got), "32-bit references in code");

    const u64* pointers = running(probe_pointers);
    for (int i = 0; i < PROBE_COUNT; ++i) got[i] = pointers[i] - virtual_base;
    check(offsets_agree(expected, got), "64-bit pointers in data");

    const i32* words = running(probe_words32);
    for (int i = 0; i < PROBE_COUNT; ++i) got[i] = u64(i64(words[i])) - virtual_base;
    check(offsets_agree(expected, got), "32-bit references in data");

    // A PC-relative field to an absolute symbol reaches it only when the kernel runs at its
    // virtual base; running at its physical placement it lands that far below. The absolute
    // reference to the same symbol needs no adjustment at all.
    u64 absolute = reinterpret_cast<u64>(probe_absolute);
    u64 seen_here = absolute - virtual_base + physical_base;
    check(probe_inverse_code() == seen_here, "PC-relative reference to an absolute symbol in code");
    check(probe_inverse_data() == seen_here, "PC-relative reference to an absolute symbol in data");
}

// The checks of the boot information page (RSI at entry; identity-mapped, used as it is) belong
// here: the fields that the boot image fills in for the kernel, compared with what the test
// that starts the machine passed in.
void check_boot_info(const boot_info_page* info) {
    check(info != nullptr, "boot information page passed");
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const boot_info_page* info, u64 physical, u64 virtual_) {
    physical_base = physical;
    virtual_base = virtual_;
    kernel_size = reinterpret_cast<u64>(kernel_end) - reinterpret_cast<u64>(kernel_start);
    serial_init();
    print("physical: ");
    print_hex(physical_base);
    print("\nvirtual: ");
    print_hex(virtual_base);
    print("\n");
    check_placement();
    check_relocations();
    check_boot_info(info);
    print("KERNEL OK\n");
    exit_machine(EXIT_OK);
}
