// The setup's runtime: BIOS register blocks, the port table, console output, the serial console,
// the command-line lookups, the keyboard and clock, and the string and memory routines.
#include "boot/setup/setup.h"

#include "include/serial_options.h"

setup_port_ops setup_port_io_table;
boot_info_page setup_boot_info;
setup_cpu_record setup_cpu_info;
int serial_base;

namespace {

// BIOS services (public BIOS interface facts: int 0x10 video, int 0x16 keyboard, int 0x1a clock).
constexpr u8 BIOS_VIDEO = 0x10;
constexpr u8 BIOS_KEYBOARD = 0x16;
constexpr u8 BIOS_CLOCK = 0x1a;
constexpr u8 VIDEO_TELETYPE = 0x0e;
constexpr u8 KEYBOARD_READ = 0x00;
constexpr u8 KEYBOARD_STATUS = 0x01;
constexpr u8 CLOCK_READ_RTC_TIME = 0x02;
constexpr u16 IO_DELAY_PORT = 0x80;

// The key wait ends after the clock's seconds changed this often.
constexpr int KEY_TIMEOUT_SECONDS = 30;
// A clock whose seconds do not change over this many polls has stopped: the wait gives up
// rather than spin for ever (a poll is two BIOS calls, far more than a microsecond each).
constexpr u32 KEY_TIMEOUT_STILL_POLLS = 0x100000;

}  // namespace

void bios_registers_init(bios_registers* regs) {
    memset(regs, 0, sizeof *regs);
    regs->eflags = BIOS_FLAG_CARRY;
    regs->ds = regs->es = setup_hw_segment();
    regs->fs = setup_hw_fs();
    regs->gs = setup_hw_gs();
}

void port_delay() { setup_outb(0, IO_DELAY_PORT); }

[[noreturn]] void setup_die() {
    for (;;) setup_hw_halt();
}

// ---- Console --------------------------------------------------------------------------------

namespace {

void serial_put(char c) {
    u16 base = u16(serial_base);
    for (u32 polls = 0; polls < SERIAL_TX_WAIT_POLLS; ++polls) {
        if (setup_inb(u16(base + UART_LSR)) & UART_LSR_THRE) break;
        setup_hw_pause();
    }
    // Sent also when the wait ran out: a missing UART slows the setup but never stops it.
    setup_outb(u8(c), u16(base + UART_TX));
}

}  // namespace

void setup_putchar(char c) {
    if (c == '\n') setup_putchar('\r');
    bios_registers regs;
    bios_registers_init(&regs);
    set_high8(regs.eax, VIDEO_TELETYPE);
    set_low8(regs.eax, u8(c));
    regs.ebx = 0x0007;  // page 0, colour 7
    regs.ecx = 1;
    bios_call(BIOS_VIDEO, &regs, nullptr);
    if (serial_base != 0) serial_put(c);
}

void setup_puts(const char* text) {
    for (; *text; ++text) setup_putchar(*text);
}

// ---- Serial console -------------------------------------------------------------------------

void serial_port_init(int port, int baud) {
    // A rate of 0 would divide by zero; it means "no rate given", as everywhere else.
    serial_uart_program<setup_inb, setup_outb>(u16(port), baud > 0 ? u32(baud) : SERIAL_DEFAULT_BAUD);
    serial_base = port;
}

void serial_console_setup() {
    // A command line above 1 MiB is out of real mode's reach: no serial console then.
    if (setup_boot_info.hdr.cmdline_address > SETUP_CMDLINE_REACH) return;
    serial_setup_from_earlyprintk<setup_cmdline_value, serial_port_init>();
    if (serial_base != 0) return;
    serial_setup_from_console_option<setup_cmdline_value, setup_inb, setup_outb, serial_port_init>();
}

// ---- Command line ---------------------------------------------------------------------------

namespace {

// The command line read through its segment, from its offset to the end of the 64 KiB window.
struct cmdline_reader {
    u16 segment;
    u32 offset;

    explicit cmdline_reader(u32 address) : segment(u16(address >> 4)), offset(address & 0xf) {}
    bool more() const { return offset < 0x10000; }
    char next() { return char(setup_hw_far_read8(segment, u16(offset++))); }
};

bool is_separator(char c) { return u8(c) <= ' '; }

}  // namespace

int setup_cmdline_value(const char* name, char* buffer, int size) {
    u32 address = setup_boot_info.hdr.cmdline_address;
    if (size > 0) buffer[0] = 0;
    if (address == 0) return -1;

    enum { WORD_START, WORD_COMPARE, WORD_SKIP, VALUE_COPY } state = WORD_START;
    const char* expected = name;
    int length = -1;
    int kept = 0;
    cmdline_reader reader(address);
    while (reader.more()) {
        char c = reader.next();
        if (c == 0) break;
        switch (state) {
        case WORD_START:
            if (is_separator(c)) break;
            state = WORD_COMPARE;
            expected = name;
            [[fallthrough]];
        case WORD_COMPARE:
            if (c == '=' && *expected == 0) {
                // Every matching word starts the value afresh: the last one wins.
                length = 0;
                kept = 0;
                state = VALUE_COPY;
            } else if (is_separator(c)) {
                state = WORD_START;
            } else if (c == *expected) {
                ++expected;
            } else {
                state = WORD_SKIP;
            }
            break;
        case WORD_SKIP:
            if (is_separator(c)) state = WORD_START;
            break;
        case VALUE_COPY:
            if (is_separator(c)) {
                state = WORD_START;
            } else {
                if (kept < size - 1) buffer[kept++] = c;
                ++length;
            }
            break;
        }
    }
    if (size > 0) buffer[kept] = 0;
    return length;
}

int setup_cmdline_flag(const char* name) {
    u32 address = setup_boot_info.hdr.cmdline_address;
    if (address == 0) return -1;

    enum { WORD_START, WORD_COMPARE, WORD_SKIP } state = WORD_START;
    const char* expected = name;
    int position = 0;
    int word_position = 0;
    cmdline_reader reader(address);
    while (reader.more()) {
        char c = reader.next();
        ++position;
        switch (state) {
        case WORD_START:
            if (c == 0) return 0;
            if (is_separator(c)) break;
            state = WORD_COMPARE;
            expected = name;
            word_position = position;
            [[fallthrough]];
        case WORD_COMPARE:
            if (*expected == 0) {
                if (is_separator(c)) return word_position;
                state = WORD_SKIP;
            } else if (c == *expected) {
                ++expected;
            } else if (c == 0) {
                return 0;
            } else {
                state = is_separator(c) ? WORD_START : WORD_SKIP;
            }
            break;
        case WORD_SKIP:
            if (c == 0) return 0;
            if (is_separator(c)) state = WORD_START;
            break;
        }
    }
    return 0;
}

// ---- Keyboard and clock ---------------------------------------------------------------------

int bios_key_ready() {
    bios_registers in, out;
    bios_registers_init(&in);
    set_high8(in.eax, KEYBOARD_STATUS);
    bios_call(BIOS_KEYBOARD, &in, &out);
    return (out.eflags & BIOS_FLAG_ZERO) ? 0 : 1;
}

int bios_read_key() {
    bios_registers in, out;
    bios_registers_init(&in);
    set_high8(in.eax, KEYBOARD_READ);
    bios_call(BIOS_KEYBOARD, &in, &out);
    return low8(out.eax);
}

void bios_flush_keys() {
    while (bios_key_ready()) bios_read_key();
}

namespace {

// The real-time clock's seconds; false when the clock service failed (carry set).
bool rtc_read_seconds(u8* seconds) {
    bios_registers in, out;
    bios_registers_init(&in);
    set_high8(in.eax, CLOCK_READ_RTC_TIME);
    bios_call(BIOS_CLOCK, &in, &out);
    *seconds = high8(out.edx);
    return !bios_carry(out);
}

}  // namespace

u8 rtc_seconds() {
    u8 seconds;
    (void)rtc_read_seconds(&seconds);
    return seconds;
}

int bios_read_key_timeout() {
    u8 then;
    // Without a working clock there is no way to time the wait: no key is waited for.
    if (!rtc_read_seconds(&then)) return bios_key_ready() ? bios_read_key() : 0;
    int budget = KEY_TIMEOUT_SECONDS;
    u32 still = 0;
    for (;;) {
        if (bios_key_ready()) return bios_read_key();
        u8 now;
        if (!rtc_read_seconds(&now)) return 0;
        if (now != then) {
            if (--budget == 0) return 0;
            then = now;
            still = 0;
        } else if (++still == KEY_TIMEOUT_STILL_POLLS) {
            return 0;
        }
    }
}

// ---- Strings, numbers and memory ------------------------------------------------------------

extern "C" {

int SETUP_LIBC(strcmp)(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return int(u8(*a)) - int(u8(*b));
}

int SETUP_LIBC(strncmp)(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        u8 x = u8(*a), y = u8(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) break;
    }
    return 0;
}

size_t SETUP_LIBC(strnlen)(const char* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

void* SETUP_LIBC(memcpy)(void* dest, const void* src, size_t n) {
    u8* d = static_cast<u8*>(dest);
    const u8* s = static_cast<const u8*>(src);
    for (; n >= 4; n -= 4, d += 4, s += 4) store_unaligned<u32>(d, load_unaligned<u32>(s));
    while (n--) *d++ = *s++;
    return dest;
}

void* SETUP_LIBC(memset)(void* dest, int c, size_t n) {
    u8* d = static_cast<u8*>(dest);
    u32 word = u8(c) * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4) store_unaligned<u32>(d, word);
    while (n--) *d++ = u8(c);
    return dest;
}

}  // extern "C"

// The setup's numbers are those of its options: one reader serves them and the serial options.
u64 parse_unsigned(const char* text, const char** end, int base) { return text_number(text, end, u32(base)); }

void far_copy_from(void* dest, u16 segment, u16 offset, u32 length) {
    u8* d = static_cast<u8*>(dest);
    for (u32 i = 0; i < length; ++i) d[i] = setup_hw_far_read8(segment, u16(offset + i));
}

void far_copy_to(u16 segment, u16 offset, const void* src, u32 length) {
    const u8* s = static_cast<const u8*>(src);
    for (u32 i = 0; i < length; ++i) setup_hw_far_write8(segment, u16(offset + i), s[i]);
}
