// The stub's copy of the firmware's event log (efi_install_event_log) with the firmware's
// answers taken from the input: TCG2 or the confidential-computing protocol, the formats it
// answers and their statuses, a crypto-agile log whose Spec ID event lists input-chosen banks
// (sometimes damaged), entries whose digests follow the banks or not, a SHA-1 log, and a
// final-events table of input-chosen count. The log and the final-events table lie in buffers
// that end exactly with their last entry, so ASan sees a read past them. The installed copy must
// hold exactly the bytes up to the end of the last entry (or up to its start when it cannot be
// sized) and the final-events size no more than the table holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "efi_stub/efi_measure.h"
#include "tests/efi/tcg_log_builder.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_media.h"

namespace {

using tcg_log::banks;
using tcg_log::bytes;
using tcg_log::put32;
using tcg_log::TPM_ALG_SHA1;
using tcg_log::TPM_ALG_SHA384;

// The Spec ID event, now and then damaged in one of the fields the stub checks.
bytes spec_id_event(FuzzedDataProvider& in, const banks& algorithms) {
    bytes event = tcg_log::spec_id_event(algorithms);
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        event[tcg_log::SPEC_ID_SIGNATURE + in.ConsumeIntegralInRange<size_t>(0, 15)] ^= 1;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) event[tcg_log::SPEC_ID_PCR] = 1;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) event[tcg_log::SPEC_ID_TYPE] = 4;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) event[tcg_log::SPEC_ID_DIGEST] = 1;
    return event;
}

// A TCG_PCR_EVENT2 entry: its digests mostly the banks in order, sometimes another list.
bytes pcr_event2(FuzzedDataProvider& in, const banks& algorithms) {
    banks digests = algorithms;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: if (!digests.empty()) digests.pop_back(); break;
        case 1: digests.push_back({in.ConsumeIntegral<u16>(), in.ConsumeIntegralInRange<u16>(0, 64)}); break;
        case 2: if (digests.size() > 1) std::swap(digests.front(), digests.back()); break;
        default: break;
    }
    u32 pcr = in.ConsumeIntegralInRange<u32>(0, 23);
    u32 type = in.ConsumeBool() ? 0 : in.ConsumeIntegral<u32>();
    // Each digest as long as the Spec ID event says that algorithm's is.
    for (auto& [id, size] : digests)
        for (auto [known, known_size] : algorithms)
            if (known == id) {
                size = known_size;
                break;
            }
    return tcg_log::pcr_event2(pcr, type, digests, in.ConsumeIntegralInRange<u32>(0, 64));
}

bytes pcr_event(FuzzedDataProvider& in) {
    u32 pcr = in.ConsumeIntegralInRange<u32>(0, 23);
    u32 type = in.ConsumeIntegral<u32>();
    return tcg_log::pcr_event(pcr, type, in.ConsumeIntegralInRange<u32>(0, 64));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::efi_reset(in.ConsumeBool() ? fake::efi_width::ia32 : fake::efi_width::x64);
    fake::reset_media();
    fake::efi_firmware& fw = fake::efi();

    banks algorithms;
    size_t bank_count = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < bank_count; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: algorithms.push_back({TPM_ALG_SHA1, 20}); break;
            case 1: algorithms.push_back({TPM_ALG_SHA256, 32}); break;
            case 2: algorithms.push_back({TPM_ALG_SHA384, 48}); break;
            default: algorithms.push_back({in.ConsumeIntegral<u16>(), in.ConsumeIntegralInRange<u16>(0, 64)}); break;
        }
    }

    // The crypto-agile log: the Spec ID event, then entries; the SHA-1 log: entries only.
    bool agile = in.ConsumeBool();
    bytes log_bytes = agile ? spec_id_event(in, algorithms) : pcr_event(in);
    size_t last_offset = 0;
    size_t entries = in.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < entries; ++i) {
        last_offset = log_bytes.size();
        bytes e = agile ? pcr_event2(in, algorithms) : pcr_event(in);
        log_bytes.insert(log_bytes.end(), e.begin(), e.end());
    }
    // Exactly the log's bytes: the firmware's log area may end with its last entry.
    std::unique_ptr<u8[]> log(new u8[log_bytes.size()]);
    std::memcpy(log.get(), log_bytes.data(), log_bytes.size());
    u64 location = u64(uptr(log.get()));

    // The final-events table: entries of the same log, a count of at most those present, or,
    // after an entry that cannot be sized, any count.
    bytes finals(16);
    u64 count = 0;
    std::unique_ptr<u8[]> final_table;
    bool with_finals = agile && in.ConsumeBool();
    if (with_finals) {
        size_t present = in.ConsumeIntegralInRange<size_t>(0, 4);
        for (size_t i = 0; i < present; ++i) {
            bytes e = pcr_event2(in, algorithms);
            finals.insert(finals.end(), e.begin(), e.end());
        }
        count = in.ConsumeIntegralInRange<u64>(0, present);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            // An unsizable first entry (a digest count no bank list has) with any count.
            bytes e;
            put32(e, 9);
            put32(e, 1);
            put32(e, 0xffffffff);
            finals.resize(16);
            finals.insert(finals.end(), e.begin(), e.end());
            count = in.ConsumeIntegral<u64>();
        }
        std::memcpy(finals.data() + 8, &count, 8);
    }

    bool through_cc = in.ConsumeBool();
    fake::efi_measurer* m = nullptr;
    if (through_cc) {
        fake::efi_cc_measurement& cc = fake::make_cc_measurement();
        fw.add_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.protocol);
        m = &cc.m;
    } else {
        fake::efi_tcg2& tcg2 = fake::make_tcg2();
        fw.add_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
        m = &tcg2.m;
    }
    u32 format = agile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    fake::efi_event_log_answer answer;
    answer.status = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    answer.location = location;
    answer.last_entry = entries == 0 && in.ConsumeBool() ? 0 : location + last_offset;
    m->logs[format] = answer;
    if (with_finals) {
        void* table = fw.low_copy(finals.data(), finals.size());
        fw.install_table(through_cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table);
    }
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);

    efi_install_event_log();

    const auto* table = static_cast<const event_log_table*>(fw.table(EVENT_LOG_TABLE_GUID));
    if (table) {
        if (table->log_size > log_bytes.size() || table->log_size < last_offset) std::abort();
        if (std::memcmp(table->log, log_bytes.data(), table->log_size) != 0) std::abort();
        if (table->log_format != format) std::abort();
        if (table->final_events_size_at_copy > finals.size() - 16) std::abort();
    }
    return 0;
}
