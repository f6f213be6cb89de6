// Measurement: the TCG2 protocol and the confidential-computing measurement protocol.
#pragma once

#include "include/efi/base.h"

// EFI_TCG2_PROTOCOL (TCG EFI Protocol, section 6) and the confidential-computing
// measurement protocol (UEFI 2.10, section 38.4), which shares its first three slots' shapes.
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// EFI_TCG2_EVENT / EFI_CC_EVENT: Size, then the header, then the event data.
struct EFI_TCG2_EVENT_HEADER {
    // Counts this header alone, 14 bytes, while EFI_TCG2_EVENT.Size counts the whole event
    // including the Size field itself.
    u32 HeaderSize;
    u16 HeaderVersion;
    // Sits at offset 6, right after the u16. Without the packing the compiler would move it to
    // offset 8, and firmware would read the wrong PCR and event type.
    u32 PCRIndex;
    u32 EventType;
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

// The flexible array adds nothing to sizeof, so an event needs sizeof plus its data length in
// memory. With 10 bytes of data that is 18 + 10 = 28, which is also the value for Size.
struct EFI_TCG2_EVENT {
    u32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    u8 Event[];
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT) == 18);

struct EFI_TCG2_PROTOCOL {
    void* GetCapability;
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* self, u32 event_log_format,
                                    EFI_PHYSICAL_ADDRESS* event_log_location, EFI_PHYSICAL_ADDRESS* event_log_last_entry,
                                    BOOLEAN* event_log_truncated);
    // The bytes that are hashed and the bytes in Event are separate inputs: the digest of
    // data_to_hash extends the PCR named in the event header, while Event is what the log records
    // to describe it. The data is given as a 64-bit physical address, not as a pointer.
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, u64 flags, EFI_PHYSICAL_ADDRESS data_to_hash,
                                           u64 data_to_hash_len, EFI_TCG2_EVENT* efi_tcg_event);
    void* SubmitCommand;
    void* GetActivePcrBanks;
    void* SetActivePcrBanks;
    void* GetResultOfSetActivePcrBanks;
};

struct EFI_CC_MEASUREMENT_PROTOCOL {
    void* GetCapability;
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* self, u32 event_log_format,
                                    EFI_PHYSICAL_ADDRESS* event_log_location, EFI_PHYSICAL_ADDRESS* event_log_last_entry,
                                    BOOLEAN* event_log_truncated);
    // Takes the same event layout as the TCG2 call, but the header's PCRIndex then holds a
    // measurement register index, so MapPcrToMrIndex has to translate the PCR number first.
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* self, u64 flags,
                                           EFI_PHYSICAL_ADDRESS data_to_hash, u64 data_to_hash_len,
                                           EFI_TCG2_EVENT* efi_cc_event);
    EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* self, u32 pcr_index, u32* mr_index);
};
// Three 8-byte pointers come first, 3 * 8 = 0x18. In the TCG2 protocol this slot is SubmitCommand,
// so a pointer to one protocol can't stand in for the other from here on.
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 0x18);

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// Names a configuration table, not a protocol, so it is matched against VendorGuid in the system
// table's array instead of being passed to LocateProtocol.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
