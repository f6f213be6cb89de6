// The configuration tables the EFI stub leaves for the kernel, and the TCG event-log facts the
// kernel needs to read the copied log: formats shared by the stub, which writes them, and any
// kernel (the demo kernel among them), which finds them through the system table that the boot
// information page's firmware hand-off block names.
#pragma once

#include "include/efi/base.h"
#include "include/types.h"

// ---- The final memory map --------------------------------------------------------------------

// The configuration table under which the final memory map snapshot is installed for the
// kernel (the whole efi_memory_map_snapshot record, header included).
constexpr EFI_GUID MEMORY_MAP_TABLE_GUID = {0x46707470, 0x8858, 0x494c, {0xb8, 0xd7, 0x09, 0x95, 0x4a, 0x2e, 0xf0, 0xe2}};

// One firmware memory map in pool memory. The final one is a configuration table that the
// kernel reads, so the layout is fixed. On 32-bit firmware GetMemoryMap stores only the low
// halves of descriptor_size and map_key (UINTN there), so their high halves are cleared before
// every read into the record.
struct efi_memory_map_snapshot {
    u64 memory_map_size;     // bytes of descriptors returned (on input: bytes available)
    u64 descriptor_size;     // the firmware's descriptor stride (may exceed 40)
    u32 descriptor_version;
    u32 padding_14;          // not written
    u64 map_key;             // for ExitBootServices
    u64 buffer_size;         // bytes available for descriptors
    u8 descriptors[];        // memory_map_size bytes used, stride descriptor_size
};
static_assert(offsetof(efi_memory_map_snapshot, descriptor_size) == 8);
static_assert(offsetof(efi_memory_map_snapshot, descriptor_version) == 16);
static_assert(offsetof(efi_memory_map_snapshot, map_key) == 24);
static_assert(offsetof(efi_memory_map_snapshot, buffer_size) == 32);
static_assert(offsetof(efi_memory_map_snapshot, descriptors) == 40);
static_assert(sizeof(efi_memory_map_snapshot) == 40);

// ---- The seed --------------------------------------------------------------------------------

// The kernel's seed table: a configuration table in pool memory of type EfiACPIReclaimMemory.
constexpr EFI_GUID SEED_TABLE_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

struct seed_table {
    u32 seed_size;    // bytes of seed_bytes
    u8 seed_bytes[];  // RNG bytes, then the variable's bytes, then the previous table's bytes
};
static_assert(sizeof(seed_table) == 4);
static_assert(offsetof(seed_table, seed_bytes) == 4);

// ---- The event log ---------------------------------------------------------------------------

// The configuration table under which the copied event log is installed.
constexpr EFI_GUID EVENT_LOG_TABLE_GUID = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The copied event log (pool memory, EfiACPIReclaimMemory), 12 + log_size bytes.
struct event_log_table {
    u32 log_size;
    u32 final_events_size_at_copy;  // bytes of final-events entries when the log was copied
    u8 log_format;                  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
    u8 log[];
} __attribute__((packed));
static_assert(sizeof(event_log_table) == 9);
constexpr u64 EVENT_LOG_TABLE_EXTRA = 12;  // header and three zero bytes after the log

// TCG PC Client Platform Firmware Profile: event types, the register the stub measures into,
// and record sizes.
constexpr u32 EV_NO_ACTION = 3;
constexpr u32 EV_EVENT_TAG = 6;
constexpr u32 TCG_MEASURED_PCR = 9;
constexpr u64 TCG_PCR_EVENT_HEADER_SIZE = 32;  // PCRIndex, EventType, SHA-1 digest, EventSize
constexpr u64 TCG_PCR_EVENT2_DIGESTS_OFFSET = 12;  // PCRIndex, EventType, digest count

// The identifiers of the stub's two tagged events (TCG_PCClientTaggedEvent.taggedEventID).
constexpr u32 TAGGED_EVENT_ID_INITRD = 0x8f3b22ec;
constexpr u32 TAGGED_EVENT_ID_LOAD_OPTIONS = 0x8f3b22ed;

// TCG PC Client Platform Firmware Profile, section 10.4.5: the Spec ID event that opens a
// crypto-agile log is a TCG_PCR_EVENT whose event data is a TCG_EfiSpecIdEvent.
constexpr u64 SPEC_ID_PCR_INDEX_OFFSET = 0x00;
constexpr u64 SPEC_ID_EVENT_TYPE_OFFSET = 0x04;
constexpr u64 SPEC_ID_DIGEST_OFFSET = 0x08;
constexpr u64 SPEC_ID_DIGEST_SIZE = 20;
constexpr u64 SPEC_ID_SIGNATURE_OFFSET = 0x20;
constexpr u64 SPEC_ID_ALGORITHM_COUNT_OFFSET = 0x38;
constexpr u64 SPEC_ID_ALGORITHMS_OFFSET = 0x3c;
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";  // NUL included
// Offsets inside a TCG_PCR_EVENT (SHA-1 form) and a TCG_PCR_EVENT2 (crypto-agile form).
constexpr u64 TCG_PCR_EVENT_EVENT_SIZE_OFFSET = 28;
constexpr u64 TCG_PCR_EVENT2_EVENT_TYPE_OFFSET = 4;
constexpr u64 TCG_PCR_EVENT2_DIGEST_COUNT_OFFSET = 8;
// TCG Algorithm Registry: the identifier of SHA-256 in a TCG_PCR_EVENT2's digest list.
constexpr u16 TPM_ALG_SHA256 = 0x000b;
