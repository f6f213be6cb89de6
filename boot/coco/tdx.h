// Trust-domain (Intel TDX) guest support: port I/O through host calls (TDVMCALL) and the
// acceptance of private memory, both through the TDX module's TDCALL instruction.
#pragma once

#include "boot/hw/hw.h"
#include "include/types.h"
#include "include/x86.h"

// TDCALL leaves (Intel TDX module ABI) and the page levels of TDG.MEM.PAGE.ACCEPT.
constexpr u64 TDCALL_TDG_VP_VMCALL = 0;
constexpr u64 TDCALL_TDG_MEM_PAGE_ACCEPT = 6;
constexpr u64 TDX_PAGE_LEVEL_4K = 0;
constexpr u64 TDX_PAGE_LEVEL_2M = 1;
constexpr u64 TDX_PAGE_LEVEL_1G = 2;

// TDG.VP.VMCALL (Intel GHCI): RCX names the registers exposed to the host (RDX, RBX, RSI, RDI,
// R8 to R15); R10 = 0 selects a standard call, R11 its sub-function. Instruction.IO takes
// R12 = size, R13 = direction, R14 = port, R15 = value; it answers R10 = status, R11 = value.
constexpr u64 TDVMCALL_EXPOSE_REGISTERS = 0xffcc;
constexpr u64 TDVMCALL_STANDARD = 0;
constexpr u64 TDVMCALL_INSTRUCTION_IO = 30;
constexpr u64 TDVMCALL_IO_READ = 0;
constexpr u64 TDVMCALL_IO_WRITE = 1;

// CPUID_LEAF_TDX subleaf 0: EBX, EDX, ECX spell this in a trust domain.
constexpr char TDX_IDENTIFICATION[] = "IntelTDX    ";

inline u64 tdcall_full(u64 leaf, tdcall_registers* registers) { return hw_tdcall_full(leaf, registers); }
inline u64 tdcall_short(u64 leaf, const tdcall_registers* registers) {
    return hw_tdcall_short(leaf, registers);
}

// In a trust domain, routes the port_io_table's slots through TDVMCALLs; elsewhere changes
// nothing. Called once by the unpack entry before the serial console is set up.
void tdx_guest_probe();

// Port I/O through the host. A read the host refuses answers 0xff; a refused write is ignored.
void tdx_out_byte(u8 value, u16 port);
u8 tdx_in_byte(u16 port);
void tdx_out_word(u16 value, u16 port);

// Issues a standard host call with the record (RCX set here) and returns the host's status
// (R10). A TDCALL the TDX module itself rejects is fatal.
u64 tdvmcall(tdcall_registers* registers);
[[noreturn]] void tdvmcall_fatal();

// Accepts [start, end) with TDG.MEM.PAGE.ACCEPT, at every step with the largest page that the
// alignment and the remainder allow, falling back to smaller ones when the module refuses.
// False when a page cannot be accepted or the range is not 4 KiB granular; what came before
// was accepted. start >= end is true at once.
[[nodiscard]] bool tdx_accept_range(u64 start, u64 end);
