// Tagged-event measurements into PCR 9 and the copy of the firmware's event log.
#include "efi_stub/efi_measure.h"

#include "boot/core/string.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_services.h"

// Measures data into PCR 9 as tagged events, and publishes a copy of the firmware's event log as a
// configuration table. Both jobs prefer TCG2 and turn to the confidential-computing protocol only
// when TCG2 is not found. For a measurement, an entry of this table is made into a pool record,
// handed to the firmware and freed again. For the copy, the log is located, sized, allocated and
// filled before it is installed. The sizing of crypto-agile entries depends on the header event at
// the start of the log. Description lengths count the terminating NUL: "Norva initrd" has 12
// characters, hence 13.
const tagged_event_descriptor tagged_event_table[2] = {
    {.pcr_index = TCG_MEASURED_PCR, .event_id = TAGGED_EVENT_ID_INITRD, .description_length = 13, .description = "Norva initrd"},
    {.pcr_index = TCG_MEASURED_PCR,
     .event_id = TAGGED_EVENT_ID_LOAD_OPTIONS,
     .description_length = 26,
     .description = "LOADED_IMAGE::LoadOptions"},
};

namespace {

// The firmware's log is only byte-aligned in places: every field is read with load_unaligned.

const u8* phys_bytes(u64 address) { return reinterpret_cast<const u8*>(static_cast<uptr>(address)); }

// Accepts the log's first entry as the crypto-agile header only if PCR index, event type, digest
// and signature all match. The algorithm list behind it must not be used before this holds.
bool spec_id_event_valid(const u8* log) {
    static constexpr u8 zero_digest[SPEC_ID_DIGEST_SIZE] = {};
    return load_unaligned<u32>(log + SPEC_ID_PCR_INDEX_OFFSET) == 0 &&
           load_unaligned<u32>(log + SPEC_ID_EVENT_TYPE_OFFSET) == EV_NO_ACTION &&
           memcmp(log + SPEC_ID_DIGEST_OFFSET, zero_digest, SPEC_ID_DIGEST_SIZE) == 0 &&
           memcmp(log + SPEC_ID_SIGNATURE_OFFSET, SPEC_ID_SIGNATURE, sizeof(SPEC_ID_SIGNATURE)) == 0;
}

// The measurement protocol the firmware offers: TCG2 first, then the confidential-computing one.
struct measurement_protocol {
    // Decides which call is made: when this is set, cc stays null and is not used.
    EFI_TCG2_PROTOCOL* tcg2;
    EFI_CC_MEASUREMENT_PROTOCOL* cc;
};

// On success the caller owns the pool record in *out and must free it; on failure *out is not
// written and nothing stays allocated.
EFI_STATUS fill_event_record(const tagged_event_descriptor& descriptor, const measurement_protocol& protocol,
                             tagged_event_record** out) {
    tagged_event_record head = {};
    head.Size = u32(sizeof(tagged_event_record) + descriptor.description_length);
    head.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    head.Header.HeaderVersion = 1;
    head.Header.EventType = EV_EVENT_TAG;
    head.tagged_event_id = descriptor.event_id;
    head.tagged_event_data_size = descriptor.description_length;
    // TCG2 takes the PCR number as it is, while the confidential-computing protocol has
    // measurement registers of its own, so the index must be translated first.
    if (protocol.tcg2 != nullptr) {
        head.Header.PCRIndex = descriptor.pcr_index;
    } else {
        // The record is packed: the firmware writes the index into an aligned local.
        u32 mr_index = 0;
        EFI_STATUS status = efi_cc_map_pcr_to_mr_index(protocol.cc, descriptor.pcr_index, &mr_index);
        if (status != EFI_SUCCESS) return status;
        head.Header.PCRIndex = mr_index;
    }

    void* record = nullptr;
    EFI_STATUS status = efi_bs_allocate_pool(EfiLoaderData, head.Size, &record);
    if (status != EFI_SUCCESS) return status;
    memcpy(record, &head, sizeof(head));
    // The text follows the fixed part directly, which is why Size was computed as the sum of both.
    memcpy(static_cast<u8*>(record) + sizeof(head), descriptor.description, descriptor.description_length);
    *out = static_cast<tagged_event_record*>(record);
    return EFI_SUCCESS;
}

}  // namespace

// The event number indexes tagged_event_table directly, so it must be 0 or 1. Without either
// protocol the result is EFI_UNSUPPORTED and no warning is printed; every other failure is logged
// and returned.
EFI_STATUS efi_measure_tagged_event(u64 data, u64 size, u32 event) {
    const tagged_event_descriptor& descriptor = tagged_event_table[event];

    measurement_protocol protocol = {};
    void* interface = nullptr;
    // Only the pointer tells whether the protocol is there.
    (void)efi_bs_locate_protocol(EFI_TCG2_PROTOCOL_GUID, nullptr, &interface);
    protocol.tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(interface);
    if (protocol.tcg2 == nullptr) {
        interface = nullptr;
        (void)efi_bs_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &interface);
        protocol.cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(interface);
        if (protocol.cc == nullptr) return EFI_UNSUPPORTED;
    }

    tagged_event_record* record = nullptr;
    EFI_STATUS status = fill_event_record(descriptor, protocol, &record);
    if (status == EFI_SUCCESS) {
        auto* firmware_record = reinterpret_cast<EFI_TCG2_EVENT*>(record);
        status = protocol.tcg2 != nullptr
                     ? efi_tcg2_hash_log_extend_event(protocol.tcg2, 0, data, size, firmware_record)
                     : efi_cc_hash_log_extend_event(protocol.cc, 0, data, size, firmware_record);
        (void)efi_bs_free_pool(record);
    }
    if (status != EFI_SUCCESS)
        efi_log(EFI_LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", int(event), status);
    return status;
}

// Returns the full byte length of one crypto-agile entry, or 0 when it cannot be determined. The
// entry doesn't state its digest lengths, so each is looked up in the header's algorithm list.
// With a SHA-1 and a SHA-256 digest, the digests take 2 + 20 + 2 + 32 = 56 bytes; the 4-byte event
// size and the event data follow.
u64 tcg2_event_size(const u8* entry, const u8* log_start) {
    if (!spec_id_event_valid(log_start)) return 0;
    u32 algorithm_count = load_unaligned<u32>(log_start + SPEC_ID_ALGORITHM_COUNT_OFFSET);
    u32 digest_count = load_unaligned<u32>(entry + TCG_PCR_EVENT2_DIGEST_COUNT_OFFSET);
    // Each entry must carry one digest per listed algorithm; a different count means that the
    // bytes can't be walked as an entry.
    if (algorithm_count == 0 || algorithm_count != digest_count) return 0;

    const u8* algorithms = log_start + SPEC_ID_ALGORITHMS_OFFSET;
    const u8* position = entry + TCG_PCR_EVENT2_DIGESTS_OFFSET;
    for (u32 digest = 0; digest < digest_count; digest++) {
        u16 algorithm = load_unaligned<u16>(position);
        position += sizeof(u16);
        // The list holds 4-byte pairs: a 16-bit algorithm identifier, then its 16-bit digest size.
        u32 known = 0;
        while (known < algorithm_count && load_unaligned<u16>(algorithms + 4 * known) != algorithm) known++;
        // Without the digest's size, the position of everything after it is unknown.
        if (known == algorithm_count) return 0;
        position += load_unaligned<u16>(algorithms + 4 * known + 2);
    }

    u32 event_size = load_unaligned<u32>(position);
    if (event_size == 0 && load_unaligned<u32>(entry + TCG_PCR_EVENT2_EVENT_TYPE_OFFSET) == 0) return 0;
    return u64(position - entry) + sizeof(u32) + event_size;
}

namespace {

// Where the firmware keeps its log, and in which format.
struct firmware_event_log {
    u64 location;
    // Address where the last entry starts, not where the log ends; 0 means that the log has no
    // entries.
    u64 last_entry;
    u8 format;
    const tcg_final_events_table* final_events;
};

// Asks the firmware for its log: TCG2 in the crypto-agile format, else in the SHA-1 format;
// without TCG2 the confidential-computing protocol's crypto-agile log.
bool find_event_log(firmware_event_log* log) {
    // The calls require this output, but it is not evaluated: a truncated log is copied as far as
    // it goes.
    BOOLEAN truncated = 0;
    void* interface = nullptr;
    if (efi_bs_locate_protocol(EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS) {
        auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(interface);
        EFI_STATUS status = efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log->location,
                                                   &log->last_entry, &truncated);
        if (status == EFI_SUCCESS && log->location != 0) {
            log->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
            log->final_events =
                static_cast<const tcg_final_events_table*>(efi_lookup_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
            return true;
        }
        // Drops whatever the first query left behind, so that the second starts from zero.
        log->location = log->last_entry = 0;
        status = efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log->location, &log->last_entry,
                                        &truncated);
        log->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        log->final_events = nullptr;
        // When TCG2 is present but yields neither format, the search ends here; the
        // confidential-computing protocol is not asked.
        return status == EFI_SUCCESS;
    }

    interface = nullptr;
    if (efi_bs_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) return false;
    auto* cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(interface);
    EFI_STATUS status =
        efi_cc_get_event_log(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log->location, &log->last_entry, &truncated);
    log->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    log->final_events =
        static_cast<const tcg_final_events_table*>(efi_lookup_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
    return status == EFI_SUCCESS;
}

// Distance to the last entry plus that entry's own length: a log at 0x1000 whose last entry starts
// at 0x1400 and takes 0x60 bytes gives 0x460. If the last entry can't be sized, it adds 0 and is
// left out of the copy.
u64 event_log_size(const firmware_event_log& log) {
    if (log.last_entry == 0) return 0;
    const u8* last = phys_bytes(log.last_entry);
    u64 last_size = log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                        ? load_unaligned<u32>(last + TCG_PCR_EVENT_EVENT_SIZE_OFFSET) + TCG_PCR_EVENT_HEADER_SIZE
                        : tcg2_event_size(last, phys_bytes(log.location));
    return (log.last_entry - log.location) + last_size;
}

// Bytes of the entries the firmware had logged in its final-events table so far.
u64 final_events_size(const firmware_event_log& log) {
    if (log.final_events == nullptr || log.final_events->NumberOfEvents == 0) return 0;
    u64 size = 0;
    // The low half of the count, taken as signed: a count with bit 31 set sizes nothing. An
    // entry that cannot be sized ends the walk: every later step would size it again.
    for (i32 count = i32(u32(log.final_events->NumberOfEvents)); count > 0; count--) {
        // The algorithm list comes from the main log's header, since the entries here don't carry
        // digest sizes.
        u64 entry_size = tcg2_event_size(log.final_events->Events + size, phys_bytes(log.location));
        if (entry_size == 0) break;
        size += entry_size;
    }
    return size;
}

}  // namespace

// Any failure just leaves the table uninstalled, as the start goes on without it. efi_stub_entry
// loads the initrd before it gets here, so that measurement can already be in the log. An empty
// log still yields a table, with log_size 0.
void efi_install_event_log() {
    firmware_event_log log = {};
    if (!find_event_log(&log) || log.location == 0) return;

    u64 log_size = event_log_size(log);
    void* memory = nullptr;
    // ACPI reclaim memory survives ExitBootServices, so the kernel can still read the copy.
    if (efi_bs_allocate_pool(EfiACPIReclaimMemory, log_size + EVENT_LOG_TABLE_EXTRA, &memory) != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    u64 final_size = final_events_size(log);

    auto* table = static_cast<event_log_table*>(memory);
    memset(table, 0, log_size + EVENT_LOG_TABLE_EXTRA);
    table->log_size = u32(log_size);
    // Tells the reader how many bytes of final events were already present at the copy, so that
    // they can be told apart from later ones.
    table->final_events_size_at_copy = u32(final_size);
    table->log_format = log.format;
    memcpy(table->log, phys_bytes(log.location), log_size);

    // Once installed, the table must stay allocated, because the firmware keeps the pointer; only
    // a failed installation gives it back.
    if (efi_bs_install_configuration_table(EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS) (void)efi_bs_free_pool(table);
}
