// The BIOS queries whose answers the kernel finds in the boot_info_page: the memory map and the
// older memory sizes, the keyboard shift state, the GSIC answer, and the enhanced-disk-drive
// records and MBR signatures of the BIOS hard disks.
#include "boot/setup/setup_steps.h"

namespace {

// int 0x15 services (memory map E820, memory size E801 and AH=0x88, GSIC AX=0xe980).
constexpr u8 BIOS_SYSTEM = 0x15;
constexpr u32 E820_FUNCTION = 0x0000e820;
constexpr u32 SMAP = 0x534d4150;  // "SMAP"
constexpr u16 E801_FUNCTION = 0xe801;
constexpr u8 EXTENDED_MEMORY_88 = 0x88;
constexpr u16 GSIC_FUNCTION = 0xe980;
constexpr u32 GSIC = 0x47534943;  // "GSIC"
// E801 answers count KiB between 1 and 16 MiB (at most 15 MiB) and 64 KiB blocks above.
constexpr u32 E801_BELOW_16M_FULL = 0x3c00;

// int 0x16 keyboard services.
constexpr u8 BIOS_KEYBOARD = 0x16;
constexpr u8 KEYBOARD_SHIFT_STATE = 0x02;
constexpr u16 KEYBOARD_SET_REPEAT = 0x0305;

// int 0x13 disk services (enhanced disk drive: AH=0x41 check, AH=0x48 parameters).
constexpr u8 BIOS_DISK = 0x13;
constexpr u8 DISK_EXTENSIONS_CHECK = 0x41;
constexpr u8 DISK_EXTENDED_PARAMETERS = 0x48;
constexpr u8 DISK_PARAMETERS = 0x08;
constexpr u16 DISK_READ_ONE_SECTOR = 0x0201;
constexpr u16 EDD_CHECK_IN = 0x55aa;
constexpr u16 EDD_CHECK_OUT = 0xaa55;
constexpr u8 FIRST_DISK = 0x80;
constexpr u8 DISK_COUNT = 16;
constexpr u16 DRIVE_PARAMETERS_SIZE = 0x4a;
constexpr u32 DRIVE_PARAMETERS_SECTOR_SIZE = 0x18;
constexpr u32 MBR_BYTES = 512;
constexpr u32 MBR_SIGNATURE_OFFSET = 0x1b8;
constexpr u32 MBR_BOOT_MARK_OFFSET = 0x1fe;
constexpr u16 MBR_BOOT_MARK = 0xaa55;
constexpr int EDD_VALUE_SIZE = 8;

// The BIOS writes each memory range here; the buffer is not cleared between calls.
e820_record e820_buffer;

void probe_e820() {
    u32 count = 0;
    u32 next = 0;
    do {
        bios_registers in, out;
        bios_registers_init(&in);
        in.eax = E820_FUNCTION;
        in.ebx = next;
        in.ecx = sizeof(e820_record);
        in.edx = SMAP;
        in.edi = setup_offset(&e820_buffer);
        bios_call(BIOS_SYSTEM, &in, &out);
        next = out.ebx;
        if (bios_carry(out)) break;
        // A BIOS that loses its signature part-way gives a list that cannot be trusted.
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        setup_boot_info.memory_table[count++] = e820_buffer;
    } while (next != 0 && count < MEMORY_TABLE_CAPACITY);
    setup_boot_info.memory_table_count = u8(count);
}

void probe_e801() {
    bios_registers in, out;
    bios_registers_init(&in);
    set_low16(in.eax, E801_FUNCTION);
    bios_call(BIOS_SYSTEM, &in, &out);
    if (bios_carry(out)) return;
    u32 below_16m = low16(out.eax), above_16m = low16(out.ebx);
    if (low16(out.ecx) || low16(out.edx)) {
        below_16m = low16(out.ecx);
        above_16m = low16(out.edx);
    }
    if (below_16m > E801_BELOW_16M_FULL) return;
    setup_boot_info.extended_memory_kib =
        below_16m == E801_BELOW_16M_FULL ? E801_BELOW_16M_FULL + above_16m * 64 : below_16m;
}

void probe_88() {
    bios_registers in, out;
    bios_registers_init(&in);
    set_high8(in.eax, EXTENDED_MEMORY_88);
    bios_call(BIOS_SYSTEM, &in, &out);
    setup_boot_info.screen.extended_memory_kib_short = low16(out.eax);
}

// ---- Disks ----------------------------------------------------------------------------------

bool disk_extensions(u8 drive, disk_info_record* record) {
    bios_registers in, out;
    bios_registers_init(&in);
    set_high8(in.eax, DISK_EXTENSIONS_CHECK);
    in.ebx = EDD_CHECK_IN;
    set_low8(in.edx, drive);
    bios_call(BIOS_DISK, &in, &out);
    if (bios_carry(out) || low16(out.ebx) != EDD_CHECK_OUT) return false;
    record->drive_number = drive;
    record->extensions_version = high8(out.eax);
    record->extensions_bitmap = low16(out.ecx);
    return true;
}

void disk_parameters(u8 drive, disk_info_record* record) {
    store_unaligned<u16>(record->drive_parameters, DRIVE_PARAMETERS_SIZE);
    bios_registers in;
    bios_registers_init(&in);
    set_high8(in.eax, DISK_EXTENDED_PARAMETERS);
    set_low8(in.edx, drive);
    in.esi = setup_offset(record->drive_parameters);
    bios_call(BIOS_DISK, &in, nullptr);

    bios_registers out;
    bios_registers_init(&in);
    set_high8(in.eax, DISK_PARAMETERS);
    set_low8(in.edx, drive);
    in.es = 0;
    in.edi = 0;
    bios_call(BIOS_DISK, &in, &out);
    if (bios_carry(out)) return;
    u8 cl = low8(out.ecx), ch = high8(out.ecx);
    record->bios_max_cylinder = u16(ch + ((cl & 0xc0) << 2));
    record->bios_max_head = high8(out.edx);
    record->bios_sectors_per_track = u8(cl & 0x3f);
}

// The drive's first sector into the heap area, its signature and boot mark into the page. The
// buffer holds a whole sector of the size the BIOS reported, and never less than the 512 bytes
// of an MBR that are read from it.
void disk_signature(u8 drive, const disk_info_record& record) {
    const loader_header& hdr = setup_boot_info.hdr;
    if (!(hdr.loader_flags & LOADER_FLAG_HEAP_VALID)) return;
    u32 sector_size = load_unaligned<u16>(record.drive_parameters + DRIVE_PARAMETERS_SECTOR_SIZE);
    if (sector_size == 0) sector_size = MBR_BYTES;
    u32 buffer_size = sector_size < MBR_BYTES ? MBR_BYTES : sector_size;

    u32 base = u32(setup_hw_segment()) * 16;
    u32 linear = base + setup_data_end_offset();
    linear = (linear + sector_size - 1) / sector_size * sector_size;
    u32 buffer = linear - base;
    if (buffer + buffer_size > hdr.setup_heap_end) return;

    u8* sector = static_cast<u8*>(setup_pointer(u16(buffer)));
    memset(sector, 0, buffer_size);
    bios_registers in, out;
    bios_registers_init(&in);
    set_low16(in.eax, DISK_READ_ONE_SECTOR);
    in.ecx = 0x0001;
    set_low8(in.edx, drive);
    in.ebx = buffer;
    bios_call(BIOS_DISK, &in, &out);
    if (bios_carry(out)) return;

    u32 slot = drive - FIRST_DISK;
    setup_boot_info.disk_signatures[slot] = load_unaligned<u32>(sector + MBR_SIGNATURE_OFFSET);
    if (load_unaligned<u16>(sector + MBR_BOOT_MARK_OFFSET) == MBR_BOOT_MARK)
        setup_boot_info.disk_signature_count = u8(slot + 1);
}

}  // namespace

void setup_probe_memory() {
    probe_e820();
    probe_e801();
    probe_88();
}

void setup_keyboard_state() {
    bios_registers in, out;
    bios_registers_init(&in);
    set_high8(in.eax, KEYBOARD_SHIFT_STATE);
    bios_call(BIOS_KEYBOARD, &in, &out);
    setup_boot_info.keyboard_shift_state = low8(out.eax);

    bios_registers_init(&in);
    in.eax = KEYBOARD_SET_REPEAT;
    in.ebx = 0;  // delay 250 ms, 30 characters per second
    bios_call(BIOS_KEYBOARD, &in, nullptr);
}

void setup_query_gsic() {
    if (setup_cpu_info.level <= 5) return;
    bios_registers in, out;
    bios_registers_init(&in);
    set_low16(in.eax, GSIC_FUNCTION);
    in.edx = GSIC;
    bios_call(BIOS_SYSTEM, &in, &out);
    setup_boot_info.gsic_query_result[0] = out.eax;
    setup_boot_info.gsic_query_result[1] = out.ebx;
    setup_boot_info.gsic_query_result[2] = out.ecx;
    setup_boot_info.gsic_query_result[3] = out.edx;
}

void setup_probe_disks() {
    bool signatures = true;
    bool quiet = false;
    if (setup_boot_info.hdr.cmdline_address <= SETUP_CMDLINE_REACH) {
        char value[EDD_VALUE_SIZE];
        if (setup_cmdline_value("edd", value, sizeof value) > 0) {
            if (strcmp(value, "off") == 0) return;
            if (strcmp(value, "skipmbr") == 0 || strcmp(value, "skip") == 0) signatures = false;
        }
        quiet = setup_cmdline_flag("quiet") != 0;
    } else {
        quiet = true;
    }

    if (!quiet) setup_puts("Probing EDD (edd=off to disable)... ");
    for (u32 n = 0; n < DISK_COUNT; ++n) {
        u8 drive = u8(FIRST_DISK + n);
        disk_info_record record;
        memset(&record, 0, sizeof record);
        if (disk_extensions(drive, &record)) {
            disk_parameters(drive, &record);
            if (setup_boot_info.disk_info_count < DISK_INFO_CAPACITY)
                setup_boot_info.disk_info[setup_boot_info.disk_info_count++] = record;
        }
        if (signatures) disk_signature(drive, record);
    }
    if (!quiet) setup_puts("ok\n");
}
