// The scripted BIOS and PC of the setup's host tests (tests/fakes/fake_bios.h).
#include "tests/fakes/fake_bios.h"

#include <cstring>
#include <memory>

#include "boot/setup/setup_steps.h"
#include "include/image_end_marker.h"

// In the image these live in the setup's initialised data (setup_entry.S).
extern "C" {
// reset_bios sets this and setup_heap_limit to the machine's data_end, so both start equal after
// each reset.
u32 setup_heap_next;
u32 setup_heap_limit;
}

namespace fake {

// Reports an access that no test set up (tests/fakes/fake_hw.h; defined per test runner).
void refuse(const std::string& what);

namespace {

// Created by the first call of bios() and replaced by reset_bios, so a reference taken from bios()
// before a reset must not be used after it.
std::unique_ptr<bios_machine> current_bios;

// Offsets handed out for the setup's own host objects, from here up in steps of 0x100.
constexpr u16 FIRST_OBJECT_OFFSET = 0x5000;
// The n-th object registered, counting from zero, gets 0x5000 + n * 0x100: the third one gets
// 0x5200. Lookups match the exact offset, so an object may be longer than one step.
constexpr u16 OBJECT_OFFSET_STEP = 0x100;
// The two maps are inverses of each other. setup_offset fills both together and reset_bios clears
// both together; an entry in just one would break the round trip through setup_pointer.
std::map<const void*, u16> object_offsets;
std::map<u16, void*> objects_at;

constexpr u16 IO_DELAY_PORT = 0x80;
constexpr u16 COM1 = 0x3f8;
constexpr u16 COM2 = 0x2f8;
constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64;
constexpr u16 FAST_A20 = 0x92;

// Touches the carry bit alone, so the other flags go back to the caller as they came in.
void set_carry(bios_registers& r, bool carry) {
    r.eflags = carry ? (r.eflags | BIOS_FLAG_CARRY) : (r.eflags & ~BIOS_FLAG_CARRY);
}

// ---- int 0x13 -------------------------------------------------------------------------------

void disk_call(bios_machine& m, bios_registers& r) {
    u8 function = high8(r.eax);
    u8 drive = low8(r.edx);
    auto it = m.disks.find(drive);
    bios_disk* disk = it == m.disks.end() ? nullptr : &it->second;
    switch (function) {
    case 0x41:
        // Logged before the checks, so drives that do not exist or lack extensions show up in
        // disks_asked too.
        m.disks_asked.push_back(drive);
        if (low16(r.ebx) != 0x55aa) refuse_bios("int 0x13 AH=0x41 without BX=0x55aa");
        if (!disk || !disk->extensions) {
            set_carry(r, true);
            set_high8(r.eax, 0x01);
            return;
        }
        set_low16(r.ebx, 0xaa55);
        set_high8(r.eax, disk->version);
        set_low16(r.ecx, disk->bitmap);
        set_carry(r, false);
        return;
    case 0x48: {
        if (!disk) return refuse_bios("int 0x13 AH=0x48 for a drive without extensions");
        u8* buffer = service_pointer(m, r.ds, low16(r.esi));
        // The caller states its buffer size in the first word of the buffer, so it has to be read
        // before the answer is copied over it.
        u16 size = load_unaligned<u16>(buffer);
        if (size < disk->parameters.size()) refuse_bios("int 0x13 AH=0x48 buffer smaller than its answer");
        std::memcpy(buffer, disk->parameters.data(), disk->parameters.size());
        set_carry(r, false);
        return;
    }
    case 0x08:
        if (!disk || disk->geometry_fails) {
            set_carry(r, true);
            return;
        }
        set_low8(r.ecx, disk->cl);
        set_high8(r.ecx, disk->ch);
        set_high8(r.edx, disk->dh);
        set_carry(r, false);
        return;
    case 0x02: {
        // AL=1 sector, CX=1 for cylinder 0 and sector 1, DH=0 for head 0.
        if (low8(r.eax) != 1 || low16(r.ecx) != 1 || high8(r.edx) != 0)
            return refuse_bios("int 0x13 AH=0x02 other than the first sector alone");
        if (!disk || disk->read_fails) {
            set_carry(r, true);
            return;
        }
        if (r.es != m.segment) return refuse_bios("sector read outside the setup segment");
        u32 buffer = low16(r.ebx);
        // A read is logged after the failure checks, so sector_reads holds successful reads and a
        // drive with read_fails leaves no entry.
        m.sector_reads.push_back({drive, buffer, u32(disk->first_sector.size())});
        std::memcpy(m.segment_bytes(u16(buffer)), disk->first_sector.data(), disk->first_sector.size());
        set_carry(r, false);
        return;
    }
    default:
        refuse_bios("int 0x13 function " + std::to_string(function));
    }
}

// ---- int 0x15 -------------------------------------------------------------------------------

void e820_call(bios_machine& m, bios_registers& r) {
    if (r.edx != SMAP_SIGNATURE || r.ecx != 20) refuse_bios("E820 without SMAP and 20 bytes");
    // EBX, the continuation value, serves directly as the index into the script, and each answer
    // names its successor in next. With next values 1 and 0, a caller that starts at EBX=0 gets
    // entries 0 and 1 and then sees EBX=0, the end of the list.
    u32 index = r.ebx;
    ++m.e820_calls;
    if (index >= m.e820.size()) {
        refuse_bios("E820 continuation " + std::to_string(index) + " beyond the script");
        set_carry(r, true);
        return;
    }
    const e820_answer& a = m.e820[index];
    // Record, signature and continuation are delivered even if the scripted answer also sets
    // carry; it is up to the caller to look at the flag.
    std::memcpy(service_pointer(m, r.es, low16(r.edi)), &a.record, sizeof a.record);
    r.eax = a.signature;
    r.ebx = a.next;
    r.ecx = 20;
    set_carry(r, a.carry);
}

// AH=0x87: CX words from the source slot's base to the destination slot's base (slots 2 and 3
// of the table at ES:SI); both must lie in the fake's memory or in the setup segment.
u8* move_address(bios_machine& m, const u8* slot, u32 bytes) {
    // A segment descriptor keeps its base in bytes 2, 3, 4 and 7, lowest first. Bytes 00 00 10 and
    // 00 give 0x00100000, which is 1 MiB.
    u32 base = u32(slot[2]) | u32(slot[3]) << 8 | u32(slot[4]) << 16 | u32(slot[7]) << 24;
    u32 setup_base = u32(m.segment) * 16;
    // An address in the setup segment goes back through setup_pointer, since its offset may stand
    // for a host object and not for bytes of the segment. With segment 0x1000, base 0x15000
    // becomes offset 0x5000.
    if (base >= setup_base && base + bytes <= setup_base + 0x10000) return static_cast<u8*>(setup_pointer(u16(base - setup_base)));
    if (u64(base) + bytes > m.memory.size()) {
        refuse_bios("int 0x15 AH=0x87 beyond the fake's memory at " + std::to_string(base));
        return nullptr;
    }
    return &m.memory[base];
}

void move_extended_call(bios_machine& m, bios_registers& r) {
    // Counted before anything can fail, so refused and failing moves are included.
    ++m.extended_moves;
    const u8* table = service_pointer(m, r.es, low16(r.esi));
    // The count is in words and the product is 32 bits wide: CX=0x8000 gives 0x10000 bytes, which
    // 16 bits could not hold.
    u32 bytes = low16(r.ecx) * 2u;
    u8* source = move_address(m, table + 16, bytes);
    u8* destination = move_address(m, table + 24, bytes);
    if (!source || !destination || m.extended_move_fails) return set_carry(r, true);
    // Source and destination may overlap in the fake's memory, hence memmove.
    std::memmove(destination, source, bytes);
    set_high8(r.eax, 0);
    set_carry(r, false);
}

void system_call(bios_machine& m, bios_registers& r) {
    // E820 is matched on the whole of EAX, the services below on AX or AH, so stray upper bits in
    // EAX make 0xe820 an unknown call that ends in the refusal.
    if (r.eax == 0xe820) return e820_call(m, r);
    if (high8(r.eax) == 0x87) return move_extended_call(m, r);
    switch (low16(r.eax)) {
    case 0xe801:
        if (!m.e801) return set_carry(r, true);
        set_low16(r.eax, m.e801->ax);
        set_low16(r.ebx, m.e801->bx);
        set_low16(r.ecx, m.e801->cx);
        set_low16(r.edx, m.e801->dx);
        return set_carry(r, m.e801->carry);
    case 0x2401:
        ++m.a20_bios_calls;
        if (m.a20_by_bios) m.a20 = true;
        // One switch decides both the effect and the answer: carry is clear exactly when the call
        // has turned A20 on.
        return set_carry(r, !m.a20_by_bios);
    case 0xec00:
        m.target_mode_calls.push_back(r.ebx);
        return;
    case 0xe980:
        ++m.gsic_calls;
        if (r.edx != 0x47534943) refuse_bios("GSIC query without EDX=GSIC");
        // Without a scripted answer the registers go back as the caller loaded them.
        if (m.gsic) {
            r.eax = (*m.gsic)[0];
            r.ebx = (*m.gsic)[1];
            r.ecx = (*m.gsic)[2];
            r.edx = (*m.gsic)[3];
        }
        return;
    }
    if (high8(r.eax) == 0x88) {
        set_low16(r.eax, m.memory_88);
        return set_carry(r, m.memory_88_carry);
    }
    refuse_bios("int 0x15 AX=" + std::to_string(low16(r.eax)));
}

// ---- int 0x16 and int 0x1a ------------------------------------------------------------------

void keyboard_call(bios_machine& m, bios_registers& r) {
    if (low16(r.eax) == 0x0305) {
        m.repeat_set = low16(r.ebx);
        return;
    }
    switch (high8(r.eax)) {
    case 0x00:
        // Refusing takes the place of blocking, because nothing could add a key while the call
        // waits.
        if (m.keys.empty()) return refuse_bios("int 0x16 AH=0 with no key waiting (it would wait for ever)");
        set_low16(r.eax, m.keys.front());
        m.keys.pop_front();
        return;
    case 0x01:
        // The zero flag set means that no key is waiting. This call leaves the key in the queue,
        // and AH=0 is what removes it.
        r.eflags = m.keys.empty() ? (r.eflags | BIOS_FLAG_ZERO) : (r.eflags & ~BIOS_FLAG_ZERO);
        if (!m.keys.empty()) set_low16(r.eax, m.keys.front());
        return;
    case 0x02:
        set_low8(r.eax, m.shift_state);
        return;
    }
    refuse_bios("int 0x16 AH=" + std::to_string(high8(r.eax)));
}

void clock_call(bios_machine& m, bios_registers& r) {
    if (high8(r.eax) != 0x02) return refuse_bios("int 0x1a AH=" + std::to_string(high8(r.eax)));
    if (m.clock_fails) return set_carry(r, true);
    ++m.clock_calls;
    // The hook runs before the tick and before DH is loaded, so whatever it changes in the machine
    // already counts for this answer.
    if (m.on_clock_read) m.on_clock_read(m);
    // With clock_calls_per_tick at 3, calls 3, 6 and 9 advance the clock; zero stops it and also
    // keeps the modulo from dividing by zero. Second 59 is followed by 0.
    if (m.clock_calls_per_tick && m.clock_calls % m.clock_calls_per_tick == 0)
        m.clock_seconds = u8((m.clock_seconds + 1) % 60);
    set_high8(r.edx, m.clock_seconds);
    set_carry(r, false);
}

// ---- Ports ----------------------------------------------------------------------------------

u8 port_read(bios_machine& m, u16 port) {
    if (port >= COM1 && port < COM1 + 8) {
        // Reporting an empty transmitter at every read lets a loop that polls before sending
        // finish at once.
        if (port == COM1 + 5) return 0x60;  // transmitter empty
        return m.uart_regs[port - COM1];
    }
    if (port >= COM2 && port < COM2 + 8) return port == COM2 + 5 ? 0x60 : m.uart2_regs[port - COM2];
    switch (port) {
    case KBC_STATUS:
        if (!m.kbc_present) return 0xff;
        // Bit 1 is the controller's input-buffer-full flag. A stuck controller shows it at every
        // read, so a wait for it to clear has to run into its own limit.
        return m.kbc_stuck ? 0x02 : 0x00;
    case KBC_DATA:
        return 0;
    case FAST_A20:
        // Bit 1 comes from the live A20 state, so it reads as set whichever method opened the
        // gate.
        return u8(m.port92 | (m.a20 ? 0x02 : 0));
    }
    if (m.any_port) return 0xff;
    refuse_bios("read of port " + std::to_string(port));
    return 0;
}

void port_write(bios_machine& m, u16 port, u8 value) {
    // Delay writes are counted and kept out of port_writes, so the log shows the other writes
    // without them in between.
    if (port == IO_DELAY_PORT) {
        ++m.delay_writes;
        return;
    }
    m.port_writes.push_back({port, value});
    if (port >= COM1 && port < COM1 + 8) {
        // Bit 7 of register 3 is the divisor latch bit. While it is set, the first port takes the
        // low divisor byte: after 0x83 in register 3, a write of 1 is stored in uart_regs[0];
        // after 0x03, the same write is output and is appended to serial.
        if (port == COM1 && !(m.uart_regs[3] & 0x80))
            m.serial.push_back(char(value));
        else
            m.uart_regs[port - COM1] = value;
        return;
    }
    if (port >= COM2 && port < COM2 + 8) {
        // Data bytes sent to the second port are dropped here and remain visible in port_writes
        // alone; register and divisor writes are stored.
        if (port != COM2 || (m.uart2_regs[3] & 0x80)) m.uart2_regs[port - COM2] = value;
        return;
    }
    switch (port) {
    case KBC_STATUS:
        if (m.kbc_present) m.kbc_command = value;
        return;
    case KBC_DATA:
        // Command 0xd1 makes the next data byte the controller's output port, whose bit 1 drives
        // A20. The write is counted even if this machine does not react to it.
        if (m.kbc_present && m.kbc_command == 0xd1) {
            ++m.kbc_a20_writes;
            if (m.a20_by_kbc && (value & 0x02)) m.a20 = true;
        }
        // A command covers one data byte, so a second output port write needs 0xd1 again.
        m.kbc_command = 0;
        return;
    case FAST_A20:
        if (value & 0x01) refuse_bios("port 0x92 write that resets the machine");
        if (value & 0x02) {
            ++m.port92_a20_writes;
            if (m.a20_by_port92) m.a20 = true;
        }
        // Bit 1 is left out of the stored value because port_read adds it from the A20 state;
        // storing it would report A20 as on where the write had no effect.
        m.port92 = u8(value & ~0x02);
        return;
    case 0x70: case 0xf0: case 0xf1: case 0x21: case 0xa1:
        return;
    }
    if (m.any_port) return;
    refuse_bios("write of port " + std::to_string(port));
}

}  // namespace

// A failed test under GoogleTest, an abort under the fuzzer (refuse_gtest.cpp, refuse_abort.cpp).
void refuse_bios(const std::string& what) { refuse("BIOS request: " + what); }

bios_machine& bios() {
    if (!current_bios) reset_bios();
    return *current_bios;
}

// The new machine must come first, since the heap variables take their start from its data_end.
// The setup's globals outlive a machine, so they are cleared here to keep one test's results out
// of the next.
void reset_bios() {
    current_bios = std::make_unique<bios_machine>();
    object_offsets.clear();
    objects_at.clear();
    std::memset(&setup_boot_info, 0, sizeof setup_boot_info);
    std::memset(&setup_cpu_info, 0, sizeof setup_cpu_info);
    std::memset(missing_feature_words, 0, sizeof missing_feature_words);
    features_gathered = 0;
    serial_base = 0;
    setup_port_io_table = {setup_hw_in8, setup_hw_out8, setup_hw_out16};
    setup_heap_next = setup_heap_limit = current_bios->data_end;
}

void load_default_header(bios_machine& m) {
    loader_header& h = m.loaded_header();
    std::memset(&h, 0, sizeof h);
    h.setup_sector_count = SETUP_SECTOR_COUNT;
    h.boot_signature = BOOT_SIGNATURE;
    h.header_magic = LOADER_HEADER_MAGIC;
    h.protocol_version = LOADER_PROTOCOL_VERSION;
    h.loader_flags = LOADER_FLAG_CODE_ABOVE_1M | LOADER_FLAG_HEAP_VALID;
    h.setup_area_size = SETUP_AREA_SIZE;
    h.protected_entry_address = PROTECTED_ENTRY_ADDRESS;
    h.setup_heap_end = 0xfe00;
    h.loader_kind = 0xb0;
    // A 32-bit part of 4 KiB at 1 MiB, whole: its last eight bytes are the end marker.
    h.image_paragraphs = 0x100;
    // The length has to agree with image_paragraphs: 0x100 paragraphs of 16 bytes are 0x1000
    // bytes.
    m.put_image_end(PROTECTED_ENTRY_ADDRESS, 0x1000);
}

// Needs at least 8 bytes, as the fill length is bytes - 8 in unsigned arithmetic, and memory must
// reach start + bytes. For 0x1000 bytes the filler takes 0xff8 and the marker the rest, low word
// first.
void bios_machine::put_image_end(u32 start, u32 bytes) {
    std::memset(&memory[start], 0x5a, bytes - 8);
    const u32 marker[2] = {IMAGE_END_MARKER_LOW, IMAGE_END_MARKER_HIGH};
    std::memcpy(&memory[start + bytes - 8], marker, sizeof marker);
}

u32 bios_machine::put_text(u32 address, const std::string& text) {
    std::memcpy(&memory[address], text.c_str(), text.size() + 1);
    return address;
}

// Resolves a buffer address passed to a BIOS service. Offsets in the setup segment may stand for
// host objects and need setup_pointer; other segments are plain machine memory.
u8* service_pointer(bios_machine& m, u16 seg, u32 offset) {
    if (seg == m.segment) return static_cast<u8*>(setup_pointer(u16(offset)));
    return m.at(seg, u16(offset));
}

}  // namespace fake

using fake::bios;

extern "C" {

void bios_call(u8 interrupt, const bios_registers* in, bios_registers* out) {
    fake::bios_machine& m = bios();
    // Services work on a copy, so in and out may be the same structure, and registers that a
    // service leaves alone return with their input values.
    bios_registers r = *in;
    switch (interrupt) {
    case 0x10: fake::bios_video_call(m, r); break;
    case 0x12: set_low16(r.eax, m.base_memory_kib); break;
    case 0x13: fake::disk_call(m, r); break;
    case 0x15: fake::system_call(m, r); break;
    case 0x16: fake::keyboard_call(m, r); break;
    case 0x1a: fake::clock_call(m, r); break;
    default: fake::refuse_bios("int " + std::to_string(interrupt));
    }
    if (out) *out = r;
}

u8 setup_hw_in8(u16 port) { return fake::port_read(bios(), port); }
void setup_hw_out8(u8 value, u16 port) { fake::port_write(bios(), port, value); }
void setup_hw_out16(u16 value, u16 port) {
    // Split as on an 8-bit device: 0x1234 gives 0x34 at port and 0x12 at port + 1, as two entries
    // in port_writes.
    fake::port_write(bios(), port, u8(value));
    fake::port_write(bios(), u16(port + 1), u8(value >> 8));
}

u8 setup_hw_far_read8(u16 segment, u16 offset) { return *bios().at(segment, offset); }
u32 setup_hw_far_read32(u16 segment, u16 offset) { return load_unaligned<u32>(bios().at(segment, offset)); }
void setup_hw_far_write8(u16 segment, u16 offset, u8 value) { *bios().at(segment, offset) = value; }
void setup_hw_far_write32(u16 segment, u16 offset, u32 value) {
    store_unaligned<u32>(bios().at(segment, offset), value);
}

u16 setup_hw_segment() { return bios().segment; }
u16 setup_hw_fs() { return bios().fs; }
u16 setup_hw_gs() { return bios().gs; }
u32 setup_hw_stack_pointer() { return bios().stack_pointer; }

// Gives a host object a 16-bit offset that setup_pointer can turn back. Objects inside the
// segment's own bytes use their real distance from its start; others are registered on first use
// and keep that offset until the next reset.
u16 setup_offset(const void* object) {
    fake::bios_machine& m = bios();
    const u8* p = static_cast<const u8*>(object);
    const u8* base = m.segment_bytes(0);
    if (p >= base && p < base + 0x10000) return u16(p - base);
    auto it = fake::object_offsets.find(object);
    if (it != fake::object_offsets.end()) return it->second;
    u16 offset = u16(fake::FIRST_OBJECT_OFFSET + fake::object_offsets.size() * fake::OBJECT_OFFSET_STEP);
    // Offsets from data_end upwards are treated as real segment bytes, so handed-out ones have to
    // stay below it.
    if (offset >= m.data_end) fake::refuse_bios("too many setup objects for the fake's offsets");
    fake::object_offsets[object] = offset;
    fake::objects_at[offset] = const_cast<void*>(object);
    return offset;
}

void* setup_pointer(u16 offset) {
    fake::bios_machine& m = bios();
    auto it = fake::objects_at.find(offset);
    if (it != fake::objects_at.end()) return it->second;
    // Only the exact start of an object is known here: if 0x5000 was handed out, 0x5004 finds
    // nothing and is refused. Offsets below the range or from data_end up fall through to the
    // segment's bytes.
    if (offset >= fake::FIRST_OBJECT_OFFSET && offset < m.data_end)
        fake::refuse_bios("pointer into the zero-initialised data that names no setup object");
    return m.segment_bytes(offset);
}

u16 setup_data_end_offset() { return bios().data_end; }

void setup_hw_cli() { bios().interrupts_enabled = false; }
void setup_hw_halt() {
    ++bios().halts;
    // The caller does not expect to run on after a halt, so the exception leaves the setup code
    // and hands control to the test.
    throw fake::setup_halted{};
}
void setup_hw_pause() {}

u32 setup_hw_read_eflags() { return bios().eflags; }
void setup_hw_write_eflags(u32 value) {
    fake::bios_machine& m = bios();
    // Bits in eflags_fixed keep their old value. With flags 0x2 and 0x200000 fixed, writing
    // 0x200002 leaves 0x2, which is how a processor without CPUID looks to a toggle test.
    m.eflags = (value & ~m.eflags_fixed) | (m.eflags & m.eflags_fixed);
}

setup_cpuid_result setup_hw_cpuid(u32 leaf, u32 subleaf) {
    fake::bios_machine& m = bios();
    // 0x200000 is EFLAGS.ID. If it can be toggled, the processor claims to have CPUID, and an
    // empty table then means that the test forgot to describe it.
    if (!(m.eflags_fixed & 0x200000) && m.cpuid.empty()) fake::refuse_bios("CPUID on a processor the test did not describe");
    auto it = m.cpuid.find({leaf, subleaf});
    // A subleaf without an entry gets the answer of subleaf 0, and a leaf with neither reads as
    // zeros.
    if (it == m.cpuid.end()) it = m.cpuid.find({leaf, 0});
    return it == m.cpuid.end() ? setup_cpuid_result{} : it->second;
}

u64 setup_hw_rdmsr(u32 msr) {
    fake::bios_machine& m = bios();
    auto it = m.msrs.find(msr);
    if (it == m.msrs.end()) {
        fake::refuse_bios("RDMSR " + std::to_string(msr));
        return 0;
    }
    return it->second;
}

void setup_hw_wrmsr(u32 msr, u64 value) {
    fake::bios_machine& m = bios();
    m.msr_writes.push_back({msr, value});
    // Stored before the hook runs, so the hook sees the new value and may replace it.
    m.msrs[msr] = value;
    if (m.on_wrmsr) m.on_wrmsr(m, msr, value);
}

u32 setup_hw_read_cr0() { return bios().cr0; }
void setup_hw_write_cr0(u32 value) { bios().cr0 = value; }
void setup_hw_fninit() {}
void setup_hw_fnstsw(u16* location) {
    // Without an FPU the location keeps what the caller put there, which is how a probe that
    // stores a nonzero pattern first notices the absence.
    if (bios().fpu_present) *location = 0;
}
void setup_hw_fnstcw(u16* location) {
    // 0x037f is the control word that FNINIT leaves behind.
    if (bios().fpu_present) *location = 0x037f;
}

void setup_hw_far_call(u32 far_pointer) {
    // The target is recorded and not run, and control returns to the caller as after a real far
    // call.
    ++bios().far_calls;
    bios().far_call_target = far_pointer;
}

void setup_hw_lidt(const setup_descriptor_pointer* pointer) { bios().idt = *pointer; }
void setup_hw_lgdt(const setup_descriptor_pointer* pointer) { bios().gdt = *pointer; }

void setup_switch_to_32bit(u32 entry, u32 page) {
    bios().entered_at = entry;
    bios().entered_page = page;
    // The real jump does not come back, so the exception ends the setup's run; entry and page are
    // stored first for the test to inspect.
    throw fake::entered_32bit{};
}

}  // extern "C"
