// ACPI root pointer and SRAT ranges. All tables are packed views read in place through the
// physical-memory seam; their layouts are those of ACPI 6.5 (RSDP 5.2.5,
// system description table header 5.2.6, RSDT 5.2.7, XSDT 5.2.8, SRAT 5.2.16).
#include "boot/placement/acpi.h"

#include "boot/core/cmdline.h"
#include "boot/core/console.h"
#include "boot/core/format.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "boot/placement/bios_data_area.h"
#include "boot/placement/ident_map.h"
#include "include/boot_info.h"

mem_range immovable_ranges[IMMOVABLE_RANGE_CAPACITY];

namespace {

struct acpi_rsdp {
    char signature[8];  // "RSD PTR "
    u8 checksum;        // first ACPI_RSDP_V1_LENGTH bytes sum to 0
    char oem_id[6];
    u8 revision;
    u32 rsdt_address;
    u32 length;
    u64 xsdt_address;
    u8 extended_checksum;  // first ACPI_RSDP_V2_LENGTH bytes sum to 0 (revision above 1)
    u8 reserved[3];
} __attribute__((packed));
static_assert(sizeof(acpi_rsdp) == 36);
static_assert(offsetof(acpi_rsdp, revision) == 15);
static_assert(offsetof(acpi_rsdp, rsdt_address) == 16);
static_assert(offsetof(acpi_rsdp, xsdt_address) == 24);
static_assert(offsetof(acpi_rsdp, extended_checksum) == 32);

constexpr u64 ACPI_RSDP_V1_LENGTH = 20;
constexpr u64 ACPI_RSDP_V2_LENGTH = 36;
// Revisions above this one carry the XSDT address and the extended checksum.
constexpr u8 ACPI_RSDP_REVISION_1 = 1;

struct acpi_table_header {
    char signature[4];
    u32 length;  // of the whole table, header included
    u8 revision;
    u8 checksum;
    char oem_id[6];
    char oem_table_id[8];
    u32 oem_revision;
    u32 creator_id;
    u32 creator_revision;
} __attribute__((packed));
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);

constexpr u32 ACPI_SIG_SRAT = 0x54415253;  // "SRAT" read as a little-endian u32

// The SRAT's sub-tables follow the header and 12 reserved bytes.
constexpr u64 SRAT_FIRST_SUBTABLE = 48;

struct acpi_subtable_header {
    u8 type;
    u8 length;
} __attribute__((packed));

constexpr u8 SRAT_TYPE_MEMORY_AFFINITY = 1;

struct acpi_srat_memory_affinity {
    acpi_subtable_header header;
    u32 proximity_domain;
    u16 reserved_06;
    u64 base_address;
    u64 length;
    u32 reserved_18;
    u32 flags;
    u64 reserved_20;
} __attribute__((packed));
static_assert(sizeof(acpi_srat_memory_affinity) == 40);
static_assert(offsetof(acpi_srat_memory_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_memory_affinity, length) == 16);
static_assert(offsetof(acpi_srat_memory_affinity, flags) == 28);

// The bytes of a memory affinity sub-table that are read: everything up to its flags.
constexpr u64 SRAT_MEMORY_AFFINITY_READ_LENGTH = offsetof(acpi_srat_memory_affinity, flags) + sizeof(u32);
constexpr u32 SRAT_MEM_HOT_PLUGGABLE = 1u << 1;


// The BIOS areas that may hold the RSDP: the first KiB of the extended BIOS data area, whose
// segment the BIOS data area holds, and the read-only BIOS area below 1 MiB.
constexpr u64 EBDA_LOWEST = 0x400;
constexpr u64 EBDA_SCAN_BYTES = 1024;
constexpr u64 BIOS_ROM_START = 0xe0000;
constexpr u64 BIOS_ROM_END = 0x100000;
constexpr u64 RSDP_SCAN_STEP = 16;

// Option value buffers: "acpi" holds "off" or "rsdt"; "acpi_rsdp" up to 18 characters.
constexpr int ACPI_OPTION_BUFFER = 10;
constexpr int ACPI_RSDP_OPTION_BUFFER = 19;

bool bytes_sum_to_zero(const u8* bytes, u64 count) {
    u8 sum = 0;
    for (u64 i = 0; i < count; i++) sum = u8(sum + bytes[i]);
    return sum == 0;
}

// Why the root pointer at pa cannot be read, or nullptr when it can: its bytes (36 of them above
// revision 1) must be reachable and begin with the signature. Its checksums are a separate test.
[[nodiscard]] const char* rsdp_fault(u64 pa) {
    if (!phys_range_reachable(pa, ACPI_RSDP_V1_LENGTH)) return "beyond physical memory";
    if (memcmp(phys_as<const u8>(pa), "RSD PTR ", 8) != 0) return "bad signature";
    if (phys_as<const acpi_rsdp>(pa)->revision > ACPI_RSDP_REVISION_1 && !phys_range_reachable(pa, ACPI_RSDP_V2_LENGTH))
        return "beyond physical memory";
    return nullptr;
}

// The checksums of a readable root pointer: its first 20 bytes sum to 0 and, above revision 1,
// its first 36 bytes do too.
[[nodiscard]] bool rsdp_checksums_match(u64 pa) {
    auto* bytes = phys_as<const u8>(pa);
    if (!bytes_sum_to_zero(bytes, ACPI_RSDP_V1_LENGTH)) return false;
    return phys_as<const acpi_rsdp>(pa)->revision <= ACPI_RSDP_REVISION_1 || bytes_sum_to_zero(bytes, ACPI_RSDP_V2_LENGTH);
}

// A root pointer as the BIOS scan accepts one: among the other bytes of the BIOS areas only the
// signature together with both checksums tells a root pointer apart.
bool is_valid_rsdp(u64 pa) { return rsdp_fault(pa) == nullptr && rsdp_checksums_match(pa); }

// Room for the longest ACPI warning: the lead, the longest table name, 16 digits and the reason.
constexpr u64 ACPI_WARNING_BUFFER = 96;

void warn_refused(const char* what, u64 pa, const char* why) {
    char message[ACPI_WARNING_BUFFER];
    snprintf(message, sizeof message, "Ignoring %s at 0x%016llx: %s", what, static_cast<unsigned long long>(pa), why);
    boot_warn(message);
}

// Firmware that ships a table with a wrong checksum exists; the table is still the only
// description of the machine there is, so it is used, and the user is told.
void warn_bad_checksum(const char* what, u64 pa) {
    char message[ACPI_WARNING_BUFFER];
    snprintf(message, sizeof message, "%s at 0x%016llx has a bad checksum; using it anyway", what,
             static_cast<unsigned long long>(pa));
    boot_warn(message);
}

// Why a system description table cannot be walked, or nullptr when it can: its header must be
// reachable and carry the signature, and its length must cover at least min_length bytes and
// stay reachable.
const char* table_header_fault(u64 pa, const char (&signature)[5], u64 min_length) {
    if (!phys_range_reachable(pa, sizeof(acpi_table_header))) return "beyond physical memory";
    auto* header = phys_as<const acpi_table_header>(pa);
    if (memcmp(header->signature, signature, 4) != 0) return "bad signature";
    if (header->length < min_length) return "too short";
    if (!phys_range_reachable(pa, header->length)) return "length beyond physical memory";
    return nullptr;
}

// A table that can be walked is used; one whose bytes do not sum to 0 with a warning.
[[nodiscard]] bool table_usable(const char* what, u64 pa, const char (&signature)[5], u64 min_length) {
    const char* fault = table_header_fault(pa, signature, min_length);
    if (fault != nullptr) {
        warn_refused(what, pa, fault);
        return false;
    }
    if (!bytes_sum_to_zero(phys_as<const u8>(pa), phys_as<const acpi_table_header>(pa)->length)) warn_bad_checksum(what, pa);
    return true;
}

// The first valid root pointer at a 16-byte step in [start, start + bytes), or 0.
u64 scan_for_rsdp(u64 start, u64 bytes) {
    for (u64 pa = start; pa < start + bytes; pa += RSDP_SCAN_STEP)
        if (is_valid_rsdp(pa)) return pa;
    return 0;
}

u64 rsdp_from_firmware_tables(const boot_info_page* page) {
    if (firmware_system_table(page) == 0) boot_fatal("EFI support advertised, but unable to locate system table.");
    u64 table = 0;
    u32 count = 0;
    if (firmware_config_table(page, &table, &count) != 0 || table == 0) boot_fatal("EFI config table not found.");

    u64 rsdp = firmware_table_by_guid(page, table, count, EFI_ACPI_20_TABLE_GUID);
    if (rsdp == 0) rsdp = firmware_table_by_guid(page, table, count, ACPI_TABLE_GUID);
    return rsdp;
}

u64 rsdp_from_bios_areas() {
    u64 ebda = bda_ebda_address();
    if (ebda > EBDA_LOWEST) {
        u64 rsdp = scan_for_rsdp(ebda, EBDA_SCAN_BYTES);
        if (rsdp != 0) return rsdp;
    }
    return scan_for_rsdp(BIOS_ROM_START, BIOS_ROM_END - BIOS_ROM_START);
}

// "acpi" carries exactly the given value (the option's full length is compared, so a longer
// value that begins with it does not count).
bool acpi_option_is(const char* value) {
    char buffer[ACPI_OPTION_BUFFER] = {};
    u64 length = strlen(value);
    return cmdline_option_value("acpi", buffer, ACPI_OPTION_BUFFER) == int(length) && strncmp(buffer, value, length) == 0;
}

// The root pointer the SRAT walk starts from: "acpi_rsdp" when it gives a usable address, else
// the page's.
u64 rsdp_for_table_walk() {
    u64 preset = active_boot_info->rsdp_physical_address;
    char buffer[ACPI_RSDP_OPTION_BUFFER] = {};
    int length = cmdline_option_value("acpi_rsdp", buffer, ACPI_RSDP_OPTION_BUFFER);
    if (length < 0) return preset;
    if (length > ACPI_RSDP_OPTION_BUFFER - 1) {
        boot_warn("acpi_rsdp= value too long; ignoring");
        return preset;
    }
    u64 address = 0;
    if (parse_ulong_checked(buffer, 16, &address) != 0 || address == 0) return preset;
    if (rsdp_fault(address) != nullptr) {
        boot_warn("acpi_rsdp= does not point to a valid ACPI root pointer; ignoring");
        return preset;
    }
    return address;
}

// Address of the SRAT among the root table's entries, or 0.
u64 find_srat(u64 rsdp_pa) {
    auto* rsdp = phys_as<const acpi_rsdp>(rsdp_pa);
    u64 root;
    u64 entry_size;
    // The revision is tested first: an ACPI 1.0 root pointer is only 20 bytes long and has no
    // XsdtAddress to read.
    bool xsdt = !acpi_option_is("rsdt") && rsdp->revision > ACPI_RSDP_REVISION_1 && rsdp->xsdt_address != 0;
    if (xsdt) {
        root = rsdp->xsdt_address;
        entry_size = sizeof(u64);
    } else {
        root = rsdp->rsdt_address;
        entry_size = sizeof(u32);
        if (root == 0) return 0;
    }

    // A root table without a single whole entry names no table: nothing to warn about.
    if (phys_range_reachable(root, sizeof(acpi_table_header)) &&
        phys_as<const acpi_table_header>(root)->length < sizeof(acpi_table_header) + entry_size)
        return 0;
    if (!table_usable(xsdt ? "ACPI XSDT" : "ACPI RSDT", root, xsdt ? "XSDT" : "RSDT", sizeof(acpi_table_header) + entry_size))
        return 0;
    u64 length = phys_as<const acpi_table_header>(root)->length;
    u64 entries = (length - sizeof(acpi_table_header)) / entry_size;
    for (u64 i = 0; i < entries; i++) {
        u64 entry = root + sizeof(acpi_table_header) + i * entry_size;
        u64 table = entry_size == sizeof(u64) ? load_unaligned<u64>(hw_phys_ptr(entry))
                                              : load_unaligned<u32>(hw_phys_ptr(entry));
        // An entry that leads beyond physical memory names no table that could be read.
        if (table == 0 || !phys_range_reachable(table, sizeof(u32))) continue;
        if (load_unaligned<u32>(hw_phys_ptr(table)) == ACPI_SIG_SRAT) return table;
    }
    return 0;
}

// Stores the SRAT's non-hot-pluggable memory ranges; 0 for a table that is malformed or holds
// more ranges than immovable_ranges can take.
i32 walk_srat(u64 srat) {
    u64 end = srat + phys_as<const acpi_table_header>(srat)->length;
    i32 count = 0;
    for (u64 sub = srat + SRAT_FIRST_SUBTABLE; sub + 2 < end;) {
        auto* header = phys_as<const acpi_subtable_header>(sub);
        if (header->length == 0) return 0;
        if (header->type == SRAT_TYPE_MEMORY_AFFINITY) {
            // A memory affinity entry too short to hold its fields, or running past the end of
            // the table, makes the table malformed: its fields are never read from beyond it.
            if (header->length < SRAT_MEMORY_AFFINITY_READ_LENGTH || sub + SRAT_MEMORY_AFFINITY_READ_LENGTH > end)
                return 0;
            auto* memory = phys_as<const acpi_srat_memory_affinity>(sub);
            if (!(memory->flags & SRAT_MEM_HOT_PLUGGABLE) && memory->length != 0) {
                immovable_ranges[count] = {memory->base_address, memory->length};
                count++;
            }
            if (count > IMMOVABLE_RANGE_CAPACITY - 1) return 0;
        }
        sub += header->length;
    }
    return count;
}

}  // namespace

u64 acpi_locate_rsdp(const boot_info_page* page) {
    if (page->rsdp_physical_address != 0) return page->rsdp_physical_address;

    if (boot_firmware_kind(page) != FIRMWARE_ABSENT) {
        u64 rsdp = rsdp_from_firmware_tables(page);
        if (rsdp != 0) return rsdp;
    }
    return rsdp_from_bios_areas();
}

i32 collect_immovable_ranges() {
    if (acpi_option_is("off")) return 0;

    u64 rsdp = rsdp_for_table_walk();
    if (rsdp == 0) return 0;
    // The page's root pointer may come from a loader or the firmware's tables, which are taken
    // as they are, and so may the option's: what would make its fields unreadable refuses it,
    // a wrong checksum does not.
    if (const char* fault = rsdp_fault(rsdp)) {
        warn_refused("ACPI root pointer", rsdp, fault);
        return 0;
    }
    if (!rsdp_checksums_match(rsdp)) warn_bad_checksum("ACPI root pointer", rsdp);

    u64 srat = find_srat(rsdp);
    if (srat == 0) return 0;
    if (!table_usable("ACPI SRAT", srat, "SRAT", SRAT_FIRST_SUBTABLE)) return 0;
    return walk_srat(srat);
}
