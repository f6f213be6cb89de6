// A scripted BIOS and PC for the 16-bit setup's host tests: it answers bios_call (int 0x12,
// 0x13, 0x15, 0x16, 0x1a here; int 0x10 through bios_video_call in fake_bios_video.cpp) and
// every function of boot/setup/setup_hw.h. Low memory is one buffer of 1 MiB + 64 KiB whose
// addresses wrap at 1 MiB while the A20 gate is closed; the setup segment lies in it. A test
// scripts the answers in fake::bios(); anything it did not set up fails the test.
//
// The setup's own objects (its boot_info_page, the E820 buffer, a disk record on the stack) are
// host objects outside that buffer: setup_offset hands out a distinct offset for each one, and
// setup_pointer and the services that receive ES:DI-style addresses map it back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot/setup/setup.h"
#include "boot/setup/setup_hw.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_bios_video.h"

namespace fake {

// Thrown by setup_hw_halt: the setup stopped.
struct setup_halted {};
// Thrown by setup_switch_to_32bit once the jump is recorded.
struct entered_32bit {};

constexpr u32 SMAP_SIGNATURE = 0x534d4150;

// One answer of int 0x15 E820.
struct e820_answer {
    e820_record record;
    u32 next;                        // continuation returned in EBX
    bool carry = false;              // CF set: the call failed
    u32 signature = SMAP_SIGNATURE;  // EAX returned
};

// int 0x15 AX=0xe801.
struct e801_answer {
    u16 ax, bx, cx, dx;
    bool carry = false;
};

// One BIOS hard disk.
struct bios_disk {
    bool extensions = true;          // int 0x13 AH=0x41 answers
    u8 version = 0x30;
    u16 bitmap = 0x0007;
    std::vector<u8> parameters;      // what AH=0x48 writes (its size word included)
    bool geometry_fails = false;     // AH=0x08 sets CF
    u8 cl = 0, ch = 0, dh = 0;       // AH=0x08 answer
    std::vector<u8> first_sector;    // what AX=0x0201 transfers (its length is the transfer)
    bool read_fails = false;
};

struct sector_read {
    u8 drive;
    u32 buffer;  // offset in the setup segment
    u32 bytes;   // bytes the fake transferred
};

struct bios_machine {
    // ---- Memory and segments ----
    std::vector<u8> memory = std::vector<u8>(0x110000);
    u16 segment = 0x1000;            // DS = ES = SS of the setup
    u16 fs = 0x1000, gs = 0x1000;
    u32 stack_pointer = 0xfff0;
    u16 data_end = 0x7000;           // setup_data_end_offset()

    // ---- Processor ----
    std::map<std::pair<u32, u32>, setup_cpuid_result> cpuid;
    std::map<u32, u64> msrs;
    std::vector<std::pair<u32, u64>> msr_writes;
    // Called after each WRMSR, so a model can change its CPUID answers (vendor fix-ups).
    std::function<void(bios_machine&, u32, u64)> on_wrmsr;
    u32 eflags = 0x00000202;
    u32 eflags_fixed = 0;            // bits that do not toggle (ID without CPUID, AC on an i386)
    u32 cr0 = 0x00000010;
    bool fpu_present = true;
    bool interrupts_enabled = true;
    int halts = 0;
    int far_calls = 0;
    u32 far_call_target = 0;
    std::optional<setup_descriptor_pointer> idt, gdt;
    u32 entered_at = 0, entered_page = 0;

    // ---- Ports ----
    std::vector<std::pair<u16, u8>> port_writes;  // every write except the delay port 0x80
    bool any_port = false;                        // other ports read 0xff and take writes
    long delay_writes = 0;
    std::string serial;                           // bytes sent to the UART at 0x3f8
    u8 uart_regs[8] = {};                         // the UART at 0x3f8 (divisor latch in 0 and 1)
    u8 uart2_regs[8] = {};                        // the UART at 0x2f8
    // A20 gate and how it may be opened.
    bool a20 = false;
    bool a20_by_bios = false, a20_by_kbc = false, a20_by_port92 = false;
    bool kbc_present = true;        // without it port 0x64 reads 0xff
    bool kbc_stuck = false;         // input buffer never empties
    u8 kbc_command = 0;
    u8 port92 = 0;
    int a20_bios_calls = 0, kbc_a20_writes = 0, port92_a20_writes = 0;

    // ---- BIOS services ----
    std::vector<e820_answer> e820;
    int e820_calls = 0;
    std::optional<e801_answer> e801;      // none: CF set
    u16 memory_88 = 0;
    bool memory_88_carry = false;
    u16 base_memory_kib = 639;
    std::vector<u32> target_mode_calls;   // BX of int 0x15 AX=0xec00
    int extended_moves = 0;               // int 0x15 AH=0x87 copies
    bool extended_move_fails = false;     // AH=0x87 sets CF
    std::optional<std::array<u32, 4>> gsic;  // EAX..EDX answered to AX=0xe980
    int gsic_calls = 0;
    std::map<u8, bios_disk> disks;
    std::vector<sector_read> sector_reads;
    std::vector<u8> disks_asked;          // drives of AH=0x41, in order
    // Keyboard.
    std::deque<u8> keys;
    u8 shift_state = 0;
    std::optional<u16> repeat_set;        // BX of AX=0x0305
    // Clock: the seconds advance by one every clock_calls_per_tick reads (0: never).
    bool clock_fails = false;
    u32 clock_calls_per_tick = 1;
    u32 clock_calls = 0;
    u8 clock_seconds = 0;
    // Called at every clock read: a test's user who types while the setup waits with a time-out.
    std::function<void(bios_machine&)> on_clock_read;
    // Screen (teletype output) and the video service state (fake_bios_video.cpp).
    std::string screen;
    u8 video_mode = 3, video_columns = 80, video_page = 0;
    u8 cursor_row = 0, cursor_column = 0;
    // The video BIOS behind every other int 0x10 function; it starts from the fields above.
    video_bios video;

    // Linear address of segment:offset, wrapped at 1 MiB while A20 is closed.
    u32 linear(u16 seg, u16 offset) const {
        u32 address = u32(seg) * 16 + offset;
        return a20 ? address : address & 0xfffff;
    }
    u8* at(u16 seg, u16 offset) { return &memory[linear(seg, offset)]; }
    // The setup segment's bytes (the header, the old command-line words, the heap).
    u8* segment_bytes(u16 offset) { return &memory[u32(segment) * 16 + offset]; }
    // A command line at linear address (below 1 MiB); returns the address.
    u32 put_text(u32 address, const std::string& text);
    // The header as the loader left it at 0x1f1 (the image's values, then the test's changes).
    // A loaded 32-bit part of bytes at linear start: filler bytes, then the image's end marker.
    void put_image_end(u32 start, u32 bytes);
    loader_header& loaded_header() { return *reinterpret_cast<loader_header*>(segment_bytes(LOADER_HEADER_OFFSET)); }
};

// The machine of the running test; reset() gives a fresh one and clears the setup's state.
bios_machine& bios();
void reset_bios();
// A header with the image's values and what QEMU's loader sets (heap valid, heap end 0xfe00).
void load_default_header(bios_machine& m);

// Where an address that a service receives (segment, offset) points.
u8* service_pointer(bios_machine& m, u16 seg, u32 offset);

// int 0x10 (fake_bios_video.cpp).
void bios_video_call(bios_machine& m, bios_registers& regs);

// Reports a request that the test did not set up.
void refuse_bios(const std::string& what);

}  // namespace fake
