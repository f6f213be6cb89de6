// Trust-domain (Intel TDX) guest support. Port instructions in a trust domain do not reach the
// host, so the console's port_io_table is switched to host calls before the first output; memory
// the host added must be accepted through the TDX module before it is used.
#include "boot/coco/tdx.h"

#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/string.h"

namespace {

constexpr u64 KIB_4 = 0x1000;
constexpr u64 MIB_2 = 0x200000;
constexpr u64 GIB_1 = 0x40000000;

// One Instruction.IO host call; the record answers status in R10 and a read value in R11.
u64 tdx_port_call(tdcall_registers* regs, u64 size, u64 direction, u16 port, u64 value) {
    regs->r10 = TDVMCALL_STANDARD;
    regs->r11 = TDVMCALL_INSTRUCTION_IO;
    regs->r12 = size;
    regs->r13 = direction;
    regs->r14 = port;
    regs->r15 = value;
    return tdvmcall(regs);
}

// The page sizes of TDG.MEM.PAGE.ACCEPT, largest first, by level.
struct accept_size {
    u64 bytes;
    u64 level;
};
constexpr accept_size ACCEPT_SIZES[] = {
    {GIB_1, TDX_PAGE_LEVEL_1G},
    {MIB_2, TDX_PAGE_LEVEL_2M},
    {KIB_4, TDX_PAGE_LEVEL_4K},
};
constexpr int ACCEPT_SIZE_COUNT = sizeof(ACCEPT_SIZES) / sizeof(ACCEPT_SIZES[0]);

// Index of the largest size that start's alignment and the remainder allow; -1 when none.
int largest_fitting_size(u64 start, u64 remaining) {
    for (int i = 0; i < ACCEPT_SIZE_COUNT; ++i)
        if ((start & (ACCEPT_SIZES[i].bytes - 1)) == 0 && remaining >= ACCEPT_SIZES[i].bytes) return i;
    return -1;
}

}  // namespace

void tdx_guest_probe() {
    u32 eax, ebx, ecx, edx;
    cpuid_subleaf(CPUID_LEAF_TDX, 0, &eax, &ebx, &ecx, &edx);
    u32 words[3] = {ebx, edx, ecx};
    if (memcmp(words, TDX_IDENTIFICATION, 12) != 0) return;
    port_io.in_byte = tdx_in_byte;
    port_io.out_byte = tdx_out_byte;
    port_io.out_word = tdx_out_word;
}

void tdvmcall_fatal() { boot_fatal("TDVMCALL failed. TDX module bug?"); }

u64 tdvmcall(tdcall_registers* registers) {
    registers->rcx = TDVMCALL_EXPOSE_REGISTERS;
    if (tdcall_full(TDCALL_TDG_VP_VMCALL, registers) != 0) tdvmcall_fatal();
    return registers->r10;
}

void tdx_out_byte(u8 value, u16 port) {
    tdcall_registers regs = {};
    (void)tdx_port_call(&regs, 1, TDVMCALL_IO_WRITE, port, value);
}

void tdx_out_word(u16 value, u16 port) {
    tdcall_registers regs = {};
    (void)tdx_port_call(&regs, 2, TDVMCALL_IO_WRITE, port, value);
}

u8 tdx_in_byte(u16 port) {
    tdcall_registers regs = {};
    if (tdx_port_call(&regs, 1, TDVMCALL_IO_READ, port, 0) != 0) return 0xff;
    return u8(regs.r11);
}

bool tdx_accept_range(u64 start, u64 end) {
    while (start < end) {
        int size = largest_fitting_size(start, end - start);
        if (size < 0) return false;
        // A refused page is retried at the next smaller size: an alignment and a remainder
        // that suit a larger size suit every smaller one.
        for (;; ++size) {
            if (size == ACCEPT_SIZE_COUNT) return false;
            tdcall_registers regs = {};
            regs.rcx = start | ACCEPT_SIZES[size].level;
            if (tdcall_short(TDCALL_TDG_MEM_PAGE_ACCEPT, &regs) == 0) break;
        }
        start += ACCEPT_SIZES[size].bytes;
    }
    return true;
}
