// The 16-bit setup's runtime: the BIOS-call routine and its register block, the port table,
// console output to the BIOS screen and the serial port, formatted printing, the command-line
// lookups, the keyboard and clock routines, the few string and memory routines the setup uses,
// and the setup's shared state (its boot_info_page and heap). Everything here runs in real
// mode inside the one setup segment; every address is an offset in that segment unless a
// segment is named. The same sources build for the host tests, where tests/fakes/fake_bios.cpp
// stands in for the BIOS and the machine (boot/setup/setup_hw.h).
#pragma once

#include <stdarg.h>

#include "boot/setup/setup_hw.h"
#include "include/boot_info.h"
#include "include/types.h"

// ---- BIOS calls -----------------------------------------------------------------------------

// Register image of one BIOS call, in the order of a PUSHAD image (the ESP slot is never
// loaded), then the segment registers and the flags. The 8- and 16-bit registers are the low
// parts of their 32-bit ones (AL = byte 0 of eax, AH = byte 1, AX = the low half).
struct bios_registers {
    u32 edi, esi, ebp, esp_unused, ebx, edx, ecx, eax;
    u16 gs, fs, es, ds;
    u32 eflags;
};
static_assert(sizeof(bios_registers) == 44);
static_assert(offsetof(bios_registers, eax) == 28);
static_assert(offsetof(bios_registers, gs) == 32);
static_assert(offsetof(bios_registers, ds) == 38);
static_assert(offsetof(bios_registers, eflags) == 40);

// Flags a BIOS service reports in (Intel SDM vol. 1, 3.4.3).
constexpr u32 BIOS_FLAG_CARRY = 0x0001;
constexpr u32 BIOS_FLAG_ZERO = 0x0040;

constexpr u16 low16(u32 reg) { return u16(reg); }
constexpr u8 low8(u32 reg) { return u8(reg); }
constexpr u8 high8(u32 reg) { return u8(reg >> 8); }
inline void set_low16(u32& reg, u16 value) { reg = (reg & 0xffff0000u) | value; }
inline void set_low8(u32& reg, u8 value) { reg = (reg & 0xffffff00u) | value; }
inline void set_high8(u32& reg, u8 value) { reg = (reg & 0xffff00ffu) | u32(value) << 8; }
inline bool bios_carry(const bios_registers& r) { return (r.eflags & BIOS_FLAG_CARRY) != 0; }

extern "C" {
// Loads in, executes INT interrupt, stores every register in out (when non-null). Interrupts
// stay enabled; the direction flag is clear afterwards.
void bios_call(u8 interrupt, const bios_registers* in, bios_registers* out);
}

// Clears the block and presets the carry flag, so that a service that returns without touching
// the flag reads as failed; DS and ES are the setup segment, FS and GS as they are now.
void bios_registers_init(bios_registers* regs);

// ---- Ports ----------------------------------------------------------------------------------

// Every port access of the setup goes through this table (setup_main fills it with the
// processor's plain IN and OUT).
struct setup_port_ops {
    u8 (*in_byte)(u16 port);
    void (*out_byte)(u8 value, u16 port);
    void (*out_word)(u16 value, u16 port);
};
extern setup_port_ops setup_port_io_table;

inline u8 setup_inb(u16 port) { return setup_port_io_table.in_byte(port); }
inline void setup_outb(u8 value, u16 port) { setup_port_io_table.out_byte(value, port); }
inline void setup_outw(u16 value, u16 port) { setup_port_io_table.out_word(value, port); }
// A write to the unused port 0x80: a short bus delay between accesses to slow devices.
void port_delay();

// ---- Shared state ---------------------------------------------------------------------------

// The page handed to the 32-bit entry; zero after start-up, filled by the main sequence.
extern boot_info_page setup_boot_info;

// The heap: from setup_data_end up to setup_heap_limit; both start as setup_data_end (an empty
// heap) and live in the initialised data (boot/setup/setup_entry.S).
extern "C" u32 setup_heap_next;
extern "C" u32 setup_heap_limit;

// Processor level found by the CPU check (3, 4, the CPUID family, or 64).
struct setup_cpu_record {
    i32 level;
    i32 family;
    i32 model;
    char vendor[12];
    u32 feature_words[22];
};
extern setup_cpu_record setup_cpu_info;

// I/O base of the serial console; 0 = no serial output.
extern int serial_base;

// Halts for good (HLT in a loop: an interrupt that wakes the processor returns into the loop).
[[noreturn]] void setup_die();

// ---- Console and formatted output -----------------------------------------------------------

void setup_putchar(char c);
void setup_puts(const char* text);
// Formats into the caller's buffer; the result counts the characters without the NUL.
int setup_vsprintf(char* buffer, const char* format, va_list args);
int setup_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 1024-byte buffer in the zero-initialised data (the stack keeps only 0x400
// bytes free below its top; a message longer than the buffer is cut) and prints it.
int setup_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The serial console from "earlyprintk" and "console" (ports 0x3f8 and 0x2f8, 9600 baud by
// default).
void serial_console_setup();
void serial_port_init(int port, int baud);

// ---- Command line ---------------------------------------------------------------------------

// Value of the last word name=value: its first size - 1 bytes and a NUL go into buffer; the
// result is the value's full length, or -1 when no word matched or there is no command line.
int setup_cmdline_value(const char* name, char* buffer, int size);
// Position (from 1) of the first word equal to name, 0 when there is none, -1 without a command
// line. Callers treat any non-zero result as present.
int setup_cmdline_flag(const char* name);
// The command line is out of real mode's reach above 1 MiB; callers then treat it as absent.
constexpr u32 SETUP_CMDLINE_REACH = 0xfffff;

// ---- Keyboard and clock ---------------------------------------------------------------------

int bios_key_ready();
int bios_read_key();
void bios_flush_keys();
u8 rtc_seconds();
// A key, or 0 after about 30 seconds without one.
int bios_read_key_timeout();

// ---- Strings, numbers and memory ------------------------------------------------------------

// Standard names in the setup; renamed setup_* in host builds so they never replace the C
// library's (logic sources are compiled with SETUP_RENAME_LIBC there).
#if BOOT_HOSTED
#define SETUP_LIBC(name) setup_##name
#else
#define SETUP_LIBC(name) name
#endif
extern "C" {
int SETUP_LIBC(strcmp)(const char* a, const char* b);
int SETUP_LIBC(strncmp)(const char* a, const char* b, size_t n);
size_t SETUP_LIBC(strnlen)(const char* text, size_t max);
void* SETUP_LIBC(memcpy)(void* dest, const void* src, size_t n);
void* SETUP_LIBC(memset)(void* dest, int c, size_t n);
}
#if BOOT_HOSTED && SETUP_RENAME_LIBC
#define strcmp setup_strcmp
#define strncmp setup_strncmp
#define strnlen setup_strnlen
#define memcpy setup_memcpy
#define memset setup_memset
#endif

u64 parse_unsigned(const char* text, const char** end, int base);

// Copies between the setup segment and another segment.
void far_copy_from(void* dest, u16 segment, u16 offset, u32 length);
void far_copy_to(u16 segment, u16 offset, const void* src, u32 length);

// ---- Main sequence steps --------------------------------------------------------------------

extern "C" [[noreturn]] void setup_main();
// The video step: records the text screen and sets the requested mode.
void setup_video();
