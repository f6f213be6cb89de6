// Measurements into PCR 9 (the initrd and the load options, as tagged events) and the copy of
// the firmware's event log that the kernel finds after the boot services are gone. Both go
// through the TCG2 protocol of a TPM or, in a confidential-computing guest without one, the
// confidential-computing measurement protocol; without either nothing happens.
#pragma once

#include "include/efi/kernel_tables.h"
#include "include/efi/measure.h"
#include "include/efi/tables.h"
#include "include/types.h"

// Event numbers: indexes into tagged_event_table.
constexpr u32 EVENT_INITRD = 0;
constexpr u32 EVENT_LOAD_OPTIONS = 1;

// One tagged event the stub measures: where, under which identifier, with which text.
struct tagged_event_descriptor {
    u32 pcr_index;
    u32 event_id;
    u32 description_length;  // bytes, the NUL included
    char description[52];
};
static_assert(sizeof(tagged_event_descriptor) == 64);

extern const tagged_event_descriptor tagged_event_table[2];

// The record handed to HashLogExtendEvent: an EFI_TCG2_EVENT whose event data is a
// TCG_PCClientTaggedEvent, followed by the description.
struct tagged_event_record {
    u32 Size;  // the EFI_TCG2_EVENT fields
    EFI_TCG2_EVENT_HEADER Header;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
    u8 tagged_event_data[];
} __attribute__((packed));
static_assert(sizeof(tagged_event_record) == 26);
static_assert(offsetof(tagged_event_record, tagged_event_id) == 18);

// The firmware's final-events table: entries (TCG_PCR_EVENT2) follow from offset 16.
struct tcg_final_events_table {
    u64 Version;
    u64 NumberOfEvents;
    u8 Events[];
};
static_assert(sizeof(tcg_final_events_table) == 16);

// Measures [data, data + size) as the tagged event `event` (EVENT_INITRD or
// EVENT_LOAD_OPTIONS). EFI_UNSUPPORTED (silently) without a measurement protocol; otherwise
// the status of the first failing step, with a warning, or EFI_SUCCESS.
EFI_STATUS efi_measure_tagged_event(u64 data, u64 size, u32 event);

// Copies the firmware's event log into an event_log_table and installs it; silent when there
// is no log (only an allocation failure is reported).
void efi_install_event_log();

// Size in bytes of the crypto-agile log entry (TCG_PCR_EVENT2) at `entry`, using the digest
// sizes of the Spec ID event at `log_start`; 0 when the entry cannot be sized.
u64 tcg2_event_size(const u8* entry, const u8* log_start);
