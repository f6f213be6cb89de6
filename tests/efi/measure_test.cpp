// Tagged-event measurements and the event-log copy, against the fake firmware's TCG2 and
// confidential-computing measurement protocols, on both firmware widths (the 64-bit fake and
// the same behind its IA32 view).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_measure.h"
#include "tests/efi/tcg_log_builder.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_media.h"

namespace {

using bytes = std::vector<u8>;
using tcg_log::pcr_event;
using tcg_log::pcr_event2;
using tcg_log::put16;
using tcg_log::put32;
using tcg_log::put_bytes;
using tcg_log::spec_id_event;
using tcg_log::TPM_ALG_SHA1;
using tcg_log::TPM_ALG_SHA384;

// Returns the console text with carriage returns dropped, so expected messages can be written with
// a bare \n. An empty result means nothing was printed since the last reset or since output_calls
// was cleared.
std::string console() {
    std::string text = fake::efi().console_text(), out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// Pairs of algorithm id and digest size in bytes. The list feeds both the Spec ID event and the
// entries, so the sizes a log announces match the digests its entries carry. An entry with these
// two banks takes 72 bytes plus its event data: 12 header, 2 + 20, 2 + 32, and 4 for the event
// size.
const std::vector<std::pair<u16, u16>> BANKS = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};

// Fixture run once per firmware width. Tests that loop over cases call SetUp() again per case, so
// pool entries, installed tables, call counts and console text from one case can't satisfy or
// spoil the next.
struct MeasureTest : ::testing::TestWithParam<fake::efi_width> {
    void SetUp() override {
        // The reset takes the width from the test parameter, so it has to come before any protocol
        // or table is installed.
        fake::efi_reset(GetParam());
        fake::reset_media();
    }
    // Registers the address of the protocol member inside t, so t has to outlive the calls under
    // test.
    EFI_HANDLE install_tcg2(fake::efi_tcg2& t) { return fake::efi().add_protocol(EFI_TCG2_PROTOCOL_GUID, &t.protocol); }
    EFI_HANDLE install_cc(fake::efi_cc_measurement& c) {
        return fake::efi().add_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &c.protocol);
    }
    // A configuration table where the firmware keeps its tables (below 4 GiB on 32-bit firmware).
    static void install_low(const EFI_GUID& guid, const bytes& table) {
        fake::efi().install_table(guid, fake::efi().low_copy(table.data(), table.size()));
    }
};
INSTANTIATE_TEST_SUITE_P(Widths, MeasureTest, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

// The record the firmware is given, byte by byte, for both events.
bytes expected_record(u32 pcr, u32 event_id, const char* text) {
    // The NUL is part of the recorded text, so "Norva initrd" gives 13 rather than 12.
    u32 length = u32(std::strlen(text) + 1);
    bytes r;
    // The total covers its own 4 bytes, the 14-byte header, the 4-byte id, the 4-byte length and
    // the text: 4 + 14 + 4 + 4 = 26. For the load options text of 25 characters and a NUL this
    // gives 26 + 26 = 52.
    put32(r, length + 26);
    // The header size counts itself, the 2-byte version, the register index and the event type: 4
    // + 2 + 4 + 4 = 14. The id and length after it belong to the event data.
    put32(r, 14);
    put16(r, 1);
    // For TCG2 this is the PCR number; for confidential computing it is the measurement register
    // index that the PCR was mapped to.
    put32(r, pcr);
    put32(r, 6);
    put32(r, event_id);
    put32(r, length);
    // Copies length bytes, so the terminator lands in the record as well.
    r.insert(r.end(), text, text + length);
    return r;
}

// Checks both halves of a measurement: the data range handed over for hashing, by address and
// size, and the separate event record that goes into the log.
TEST_P(MeasureTest, Tcg2RecordsEachTaggedEventIntoPcr9) {
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    install_tcg2(tcg2);
    u8 options[100] = {};
    u8 initrd[5000] = {};
    EXPECT_EQ(efi_measure_tagged_event(u64(uptr(options)), sizeof(options), EVENT_LOAD_OPTIONS), EFI_SUCCESS);
    EXPECT_EQ(efi_measure_tagged_event(u64(uptr(initrd)), sizeof(initrd), EVENT_INITRD), EFI_SUCCESS);

    ASSERT_EQ(tcg2.m.measurements.size(), 2u);
    const fake::efi_measurement& first = tcg2.m.measurements[0];
    EXPECT_EQ(first.flags, 0u);
    EXPECT_EQ(first.data, u64(uptr(options)));
    EXPECT_EQ(first.data_size, 100u);
    // Pins the size as a literal, independently of expected_record(): a mistake shared by the
    // helper and the code would still show up here.
    EXPECT_EQ(first.record.size(), 52u);
    EXPECT_EQ(first.record, expected_record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
    const fake::efi_measurement& second = tcg2.m.measurements[1];
    EXPECT_EQ(second.data, u64(uptr(initrd)));
    EXPECT_EQ(second.data_size, 5000u);
    EXPECT_EQ(second.record, expected_record(9, 0x8f3b22ec, "Norva initrd"));
    EXPECT_TRUE(fake::efi().pool.empty()) << "records are freed";
    EXPECT_EQ(console(), "");
}

// The record has to carry the index from the protocol's mapping call. A value of 2, different from
// PCR 9, shows that the PCR number isn't passed straight through.
TEST_P(MeasureTest, ConfidentialComputingProtocolUsesTheMappedRegisterIndex) {
    fake::efi_cc_measurement& cc = fake::make_cc_measurement();
    cc.mr_index = 2;
    install_cc(cc);
    u8 data[8] = {};
    EXPECT_EQ(efi_measure_tagged_event(u64(uptr(data)), sizeof(data), EVENT_INITRD), EFI_SUCCESS);
    ASSERT_EQ(cc.m.measurements.size(), 1u);
    EXPECT_EQ(cc.m.measurements[0].record, expected_record(2, 0x8f3b22ec, "Norva initrd"));
}

TEST_P(MeasureTest, Tcg2IsPreferredOverConfidentialComputing) {
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    fake::efi_cc_measurement& cc = fake::make_cc_measurement();
    // Confidential computing is installed first, so a lookup that simply took the earliest
    // registered protocol would fail this test.
    install_cc(cc);
    install_tcg2(tcg2);
    u8 data[8] = {};
    EXPECT_EQ(efi_measure_tagged_event(u64(uptr(data)), sizeof(data), EVENT_INITRD), EFI_SUCCESS);
    EXPECT_EQ(tcg2.m.measurements.size(), 1u);
    EXPECT_EQ(cc.m.measurements.size(), 0u);
}

// A missing protocol is an ordinary condition: the caller gets EFI_UNSUPPORTED with no warning,
// and the protocol lookup must come before the record is allocated.
TEST_P(MeasureTest, WithoutAProtocolNothingIsMeasuredSilently) {
    u8 data[8] = {};
    EXPECT_EQ(efi_measure_tagged_event(u64(uptr(data)), sizeof(data), EVENT_LOAD_OPTIONS), EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fake::efi().count("AllocatePool"), 0);
}

// One failure injected into one firmware service, with cc choosing which protocol is present. The
// status is both what the service returns and what the caller must get back.
struct measure_failure_case {
    const char* name;
    bool cc;
    const char* failing_service;
    EFI_STATUS status;
    const char* message;
};

TEST_P(MeasureTest, FailuresWarnAndReturnTheirStatus) {
    // Between them the cases fail before a record exists (pool), at the index mapping (map) and
    // after the record is allocated (both hash cases). The event number in the messages is that of
    // EVENT_LOAD_OPTIONS, and the status is printed as 64 bits on both widths, with the error bit
    // at the top.
    const measure_failure_case cases[] = {
        {.name = "hash", .cc = false, .failing_service = "HashLogExtendEvent", .status = EFI_DEVICE_ERROR,
         .message = "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\n"},
        {.name = "pool", .cc = false, .failing_service = "AllocatePool", .status = EFI_OUT_OF_RESOURCES,
         .message = "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\n"},
        {.name = "map", .cc = true, .failing_service = "MapPcrToMrIndex", .status = EFI_INVALID_PARAMETER,
         .message = "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000002\n"},
        {.name = "cc hash", .cc = true, .failing_service = "HashLogExtendEvent", .status = EFI_ACCESS_DENIED,
         .message = "EFI stub: WARNING: Failed to measure data for event 1: 0x800000000000000f\n"},
    };
    for (const measure_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.cc)
            install_cc(fake::make_cc_measurement());
        else
            install_tcg2(fake::make_tcg2());
        // Armed after SetUp(), as the reset starts from a fresh fake, and just before the measured
        // call, so that the next use of the service is the one under test.
        fake::efi().fail_next(c.failing_service, c.status);
        u8 data[8] = {};
        EXPECT_EQ(efi_measure_tagged_event(u64(uptr(data)), sizeof(data), EVENT_LOAD_OPTIONS), c.status);
        EXPECT_EQ(console(), c.message);
        // Matters most for the hash cases, where the record has already been allocated and has to
        // be freed on the error path.
        EXPECT_TRUE(fake::efi().pool.empty());
    }
}

// ---- tcg2_event_size ----

struct event_size_case {
    const char* name;
    bytes log_start;
    bytes entry;
    u64 size;
};

// The function returns the full size of a crypto-agile entry, or 0 when it can't be trusted to be
// sized. Digest sizes come from the Spec ID event at the start of the log, so that event is
// validated too. This is plain memory parsing with no firmware calls, hence TEST rather than a run
// per width.
TEST(Tcg2EventSize, SizesEntriesByTheSpecIdEventsDigestSizes) {
    bytes good = spec_id_event(BANKS);
    // The broken headers below differ from the good one in a single field, so a size of 0 can be
    // put down to that field's check.
    bytes wrong_pcr = good;
    wrong_pcr[tcg_log::SPEC_ID_PCR] = 1;
    bytes wrong_type = good;
    wrong_type[tcg_log::SPEC_ID_TYPE] = 4;
    bytes digest_set = good;
    // Sets the last of the 20 digest bytes, which a check that stopped early would miss.
    digest_set[tcg_log::SPEC_ID_DIGEST + 19] = 1;
    bytes wrong_signature = good;
    // Turns the final digit of "Spec ID Event03" into a 4; index 15 after it is the terminator,
    // which is also compared.
    wrong_signature[tcg_log::SPEC_ID_SIGNATURE + 14] = '4';
    bytes no_terminator = good;
    no_terminator[tcg_log::SPEC_ID_SIGNATURE + 15] = ' ';

    // For two banks and 10 bytes of event data the sum is 12 + 22 + 34 + 4 + 10 = 82. Swapping the
    // digests keeps the 56 digest bytes, so sizes must be looked up by algorithm id and not by
    // position. An event size of 0 is valid for type 1 but gives 0 for type 0.
    const event_size_case cases[] = {
        {.name = "two banks", .log_start = good, .entry = pcr_event2(4, 0x80000003, BANKS, 10),
         .size = 12 + 2 + 20 + 2 + 32 + 4 + 10},
        {.name = "empty event of a real type", .log_start = good, .entry = pcr_event2(0, 1, BANKS, 0),
         .size = 12 + 2 + 20 + 2 + 32 + 4},
        {.name = "type 0 with size 0", .log_start = good, .entry = pcr_event2(7, 0, BANKS, 0), .size = 0},
        {.name = "digests in the other order", .log_start = good,
         .entry = pcr_event2(4, 1, {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA1, 20}}, 3), .size = 12 + 56 + 4 + 3},
        {.name = "unknown algorithm", .log_start = good,
         .entry = pcr_event2(4, 1, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}}, 3), .size = 0},
        {.name = "digest count differs", .log_start = good, .entry = pcr_event2(4, 1, {{TPM_ALG_SHA1, 20}}, 3),
         .size = 0},
        {.name = "no algorithms", .log_start = spec_id_event({}), .entry = pcr_event2(4, 1, {}, 3), .size = 0},
        {.name = "Spec ID PCR not 0", .log_start = wrong_pcr, .entry = pcr_event2(4, 1, BANKS, 3), .size = 0},
        {.name = "Spec ID type not EV_NO_ACTION", .log_start = wrong_type, .entry = pcr_event2(4, 1, BANKS, 3),
         .size = 0},
        {.name = "Spec ID digest not zero", .log_start = digest_set, .entry = pcr_event2(4, 1, BANKS, 3), .size = 0},
        {.name = "other signature", .log_start = wrong_signature, .entry = pcr_event2(4, 1, BANKS, 3), .size = 0},
        {.name = "signature without NUL", .log_start = no_terminator, .entry = pcr_event2(4, 1, BANKS, 3),
         .size = 0},
    };
    for (const event_size_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unaligned on purpose: the log's fields need not be aligned.
        bytes entry(1, 0);
        put_bytes(entry, c.entry);
        // The extra leading byte shifts the entry by one, so its 32-bit fields sit at odd
        // distances from the start of the buffer.
        EXPECT_EQ(tcg2_event_size(entry.data() + 1, c.log_start.data()), c.size);
    }
}

// ---- efi_install_event_log ----

struct crypto_agile_log {
    bytes data;
    u64 last_offset;
};

// Builds a Spec ID event, one ordinary entry and then last_entry. The firmware reports where the
// last entry starts, not where the log ends, so the code under test has to size that entry to find
// the end.
crypto_agile_log make_log(const bytes& last_entry) {
    crypto_agile_log log;
    log.data = spec_id_event(BANKS);
    put_bytes(log.data, pcr_event2(0, 8, BANKS, 16));
    // Taken before the last entry is appended, so it is the offset of that entry's first byte.
    log.last_offset = log.data.size();
    put_bytes(log.data, last_entry);
    log.data.resize(log.data.size() + 64, 0xff);  // space beyond the last entry: never copied
    return log;
}

// Reads back the table through the fake's configuration tables, giving null when none was
// installed. Tests assert on that before they dereference it.
const event_log_table* installed_log() {
    return static_cast<const event_log_table*>(fake::efi().table(EVENT_LOG_TABLE_GUID));
}

// Final-events table with entries sized by the log's Spec ID event.
bytes final_events(u64 count, const std::vector<bytes>& entries) {
    // Sixteen header bytes, with the count split into low and high halves, precede the entries.
    // The count is independent of entries.size(), which lets tests announce more or fewer events
    // than are present.
    bytes t;
    put32(t, 1);
    put32(t, 0);
    put32(t, u32(count));
    put32(t, u32(count >> 32));
    for (const bytes& e : entries) put_bytes(t, e);
    return t;
}

TEST_P(MeasureTest, Tcg2CryptoAgileLogIsCopiedWithTheFinalEventsSize) {
    bytes last = pcr_event2(9, 6, BANKS, 40);
    crypto_agile_log log = make_log(last);
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    // The log is handed over by address, so log.data must not grow or go away until the copy is
    // done.
    u64 base = u64(uptr(log.data.data()));
    tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {.location = base, .last_entry = base + log.last_offset};
    install_tcg2(tcg2);
    bytes final_a = pcr_event2(9, 6, BANKS, 7), final_b = pcr_event2(9, 6, BANKS, 1);
    // Three entries are stored but two announced. Only the first two count: 79 + 73 = 152 bytes. A
    // walk that ignored the count would give 231.
    bytes finals = final_events(2, {final_a, final_b, final_a});
    install_low(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals);

    efi_install_event_log();
    const event_log_table* table = installed_log();
    ASSERT_NE(table, nullptr);
    // The last entry is 72 + 40 = 112 bytes, so the copy must stop 112 bytes past its start and
    // leave out the 0xff filler.
    u64 log_size = log.last_offset + last.size();
    EXPECT_EQ(table->log_size, log_size);
    EXPECT_EQ(table->final_events_size_at_copy, final_a.size() + final_b.size());
    EXPECT_EQ(table->log_format, 2);
    EXPECT_EQ(bytes(table->log, table->log + log_size), bytes(log.data.begin(), log.data.begin() + log_size));
    // The log bytes start at offset 9 in the table while its fixed part is allocated as 12, so 3
    // bytes remain after the log. They have to be zeroed, or stale pool contents would be passed
    // on.
    const u8* tail = table->log + log_size;
    EXPECT_EQ(bytes(tail, tail + 3), bytes(3, 0));
    // The pool is keyed by address; the const_cast serves the lookup and nothing is written
    // through it.
    auto pool = fake::efi().pool.find(const_cast<event_log_table*>(table));
    ASSERT_NE(pool, fake::efi().pool.end());
    EXPECT_EQ(pool->second.size, log_size + 12);
    // The table is read after boot services end, so it needs a memory type that the operating
    // system keeps until it has consumed it.
    EXPECT_EQ(pool->second.type, EfiACPIReclaimMemory);
}

// With 77-byte entries, 0x100000002 has a low half of 2 and gives 154. 0x80000001 is negative as a
// signed 32-bit number, so the loop body never runs and the size is 0, although three valid
// entries follow.
TEST_P(MeasureTest, FinalEventsCountIsTheSignedLowHalf) {
    struct count_case {
        u64 count;
        u64 entries;  // entries counted
    } cases[] = {{.count = 0, .entries = 0}, {.count = 1, .entries = 1}, {.count = 0x100000002ull, .entries = 2},
                 {.count = 0x80000001ull, .entries = 0}};
    bytes entry = pcr_event2(9, 6, BANKS, 5);
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.count);
        SetUp();
        crypto_agile_log log = make_log(pcr_event2(9, 6, BANKS, 1));
        fake::efi_tcg2& tcg2 = fake::make_tcg2();
        u64 base = u64(uptr(log.data.data()));
        tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {.location = base, .last_entry = base + log.last_offset};
        install_tcg2(tcg2);
        bytes finals = final_events(c.count, {entry, entry, entry});
        install_low(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals);
        efi_install_event_log();
        ASSERT_NE(installed_log(), nullptr);
        EXPECT_EQ(installed_log()->final_events_size_at_copy, c.entries * entry.size());
    }
}

// A final-events entry that cannot be sized ends the walk at once, whatever the count says
// (a walk that went on for the count's 2^31 - 1 steps held the boot for many seconds).
TEST_P(MeasureTest, FinalEventsWalkEndsAtAnEntryThatCannotBeSized) {
    crypto_agile_log log = make_log(pcr_event2(9, 6, BANKS, 1));
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    u64 base = u64(uptr(log.data.data()));
    tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {.location = base, .last_entry = base + log.last_offset};
    install_tcg2(tcg2);
    bytes entry = pcr_event2(9, 6, BANKS, 5);
    // Carries one digest where the Spec ID event lists two algorithms, so tcg2_event_size()
    // returns 0 for it.
    bytes one_bank_short = pcr_event2(9, 6, {{TPM_ALG_SHA1, 20}}, 5);
    // The count is the largest positive 32-bit value, so it can't be what stops the walk. The
    // valid third entry must not be reached, as its start is unknown once the second has no size.
    install_low(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events(0x7fffffff, {entry, one_bank_short, entry}));
    efi_install_event_log();
    ASSERT_NE(installed_log(), nullptr);
    // One entry of 77 bytes: what was summed before the bad entry is kept, not thrown away.
    EXPECT_EQ(installed_log()->final_events_size_at_copy, entry.size());
}

// SHA-384 isn't in the Spec ID event, so the last entry sizes to 0. The table is still installed,
// holding the entries before it and leaving that entry out.
TEST_P(MeasureTest, LastEntryOfAnUnknownAlgorithmEndsTheCopyWhereItBegins) {
    crypto_agile_log log = make_log(pcr_event2(9, 6, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}}, 4));
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    u64 base = u64(uptr(log.data.data()));
    tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {.location = base, .last_entry = base + log.last_offset};
    install_tcg2(tcg2);
    efi_install_event_log();
    ASSERT_NE(installed_log(), nullptr);
    EXPECT_EQ(installed_log()->log_size, log.last_offset);
    EXPECT_EQ(installed_log()->final_events_size_at_copy, 0u) << "no final-events table";
}

// Both a refusal and a success with location 0 count as having no crypto-agile log, and make the
// code ask for the older format.
TEST_P(MeasureTest, FirmwareWithoutTheCryptoAgileLogGivesTheSha1Log) {
    struct fallback_case {
        const char* name;
        fake::efi_event_log_answer format2;
    } cases[] = {{.name = "refused", .format2 = {.status = EFI_INVALID_PARAMETER}},
                 {.name = "location 0", .format2 = {.status = EFI_SUCCESS, .location = 0}}};
    for (const fallback_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bytes log = pcr_event(0, 8, 10);
        u64 last_offset = log.size();
        // Entries in this format have a single SHA-1 digest and no Spec ID event in front, so the
        // last one is sized differently from a crypto-agile entry.
        put_bytes(log, pcr_event(9, 6, 21));
        u64 log_size = log.size();
        log.resize(log.size() + 16, 0xff);
        u64 base = u64(uptr(log.data()));
        fake::efi_tcg2& tcg2 = fake::make_tcg2();
        tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = c.format2;
        tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {.location = base, .last_entry = base + last_offset};
        install_tcg2(tcg2);
        // A usable final-events table is present on purpose: with the SHA-1 log it must be
        // ignored, so the expected size stays 0.
        bytes finals = final_events(1, {pcr_event2(9, 6, BANKS, 1)});
        install_low(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals);

        efi_install_event_log();
        ASSERT_NE(installed_log(), nullptr);
        EXPECT_EQ(installed_log()->log_format, 1);
        EXPECT_EQ(installed_log()->log_size, log_size);
        EXPECT_EQ(installed_log()->final_events_size_at_copy, 0u);
        EXPECT_EQ(bytes(installed_log()->log, installed_log()->log + log_size), bytes(log.begin(), log.begin() + log_size));
    }
}

// Both final-events tables are installed with different lengths, so the result tells which was
// read: 81 bytes for the single entry in the confidential-computing table, 162 for the two in the
// other.
TEST_P(MeasureTest, ConfidentialComputingLogUsesItsOwnFinalEventsTable) {
    crypto_agile_log log = make_log(pcr_event2(2, 6, BANKS, 3));
    fake::efi_cc_measurement& cc = fake::make_cc_measurement();
    u64 base = u64(uptr(log.data.data()));
    cc.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {.location = base, .last_entry = base + log.last_offset};
    install_cc(cc);
    bytes entry = pcr_event2(2, 6, BANKS, 9);
    bytes cc_finals = final_events(1, {entry});
    bytes tcg_finals = final_events(2, {entry, entry});
    install_low(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg_finals);
    install_low(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_finals);
    efi_install_event_log();
    ASSERT_NE(installed_log(), nullptr);
    EXPECT_EQ(installed_log()->log_format, 2);
    EXPECT_EQ(installed_log()->log_size, log.last_offset + pcr_event2(2, 6, BANKS, 3).size());
    EXPECT_EQ(installed_log()->final_events_size_at_copy, entry.size());
}

// A last entry of 0 with a non-zero location means that the log exists but is empty. That differs
// from having no log: a table is still installed, with its format set and no log bytes.
TEST_P(MeasureTest, LogWithoutALastEntryGivesAnEmptyTable) {
    crypto_agile_log log = make_log({});
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {.location = u64(uptr(log.data.data())), .last_entry = 0};
    install_tcg2(tcg2);
    efi_install_event_log();
    ASSERT_NE(installed_log(), nullptr);
    EXPECT_EQ(installed_log()->log_size, 0u);
    EXPECT_EQ(installed_log()->log_format, 2);
    // Just the fixed part of the table is allocated. The table is the sole pool entry left, so
    // begin() finds it.
    EXPECT_EQ(fake::efi().pool.begin()->second.size, 12u);
    const u8* raw = reinterpret_cast<const u8*>(installed_log());
    // Bytes 9 to 11 lie past the last field and have to be zero even when there is no log to copy.
    EXPECT_EQ(bytes(raw + 9, raw + 12), bytes(3, 0));
}

TEST_P(MeasureTest, NoLogNoTable) {
    // The two flags choose the protocols to install, and answer is the reply given to log
    // requests. The cases end the same way: no table, nothing left in the pool and no message.
    struct no_log_case {
        const char* name;
        bool tcg2, cc;
        fake::efi_event_log_answer answer;
    } cases[] = {
        {.name = "no protocol", .tcg2 = false, .cc = false, .answer = {}},
        {.name = "tcg2 refuses both formats", .tcg2 = true, .cc = false, .answer = {.status = EFI_DEVICE_ERROR}},
        {.name = "tcg2 log at 0", .tcg2 = true, .cc = false, .answer = {.status = EFI_SUCCESS, .location = 0}},
        {.name = "cc refuses", .tcg2 = false, .cc = true, .answer = {.status = EFI_DEVICE_ERROR}},
        {.name = "cc log at 0", .tcg2 = false, .cc = true, .answer = {.status = EFI_SUCCESS, .location = 0}},
    };
    for (const no_log_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.tcg2) {
            fake::efi_tcg2& t = fake::make_tcg2();
            // Formats 1 and 2 both get the answer, so the fallback to the SHA-1 log fails as well.
            t.m.logs[1] = t.m.logs[2] = c.answer;
            install_tcg2(t);
        }
        if (c.cc) {
            fake::efi_cc_measurement& m = fake::make_cc_measurement();
            // Confidential computing is given an answer for format 2 alone, the format its log is
            // requested in.
            m.m.logs[2] = c.answer;
            install_cc(m);
        }
        efi_install_event_log();
        EXPECT_EQ(installed_log(), nullptr);
        EXPECT_TRUE(fake::efi().pool.empty());
        EXPECT_EQ(console(), "");
    }
}

// Runs the install twice on the same firmware state, failing a later step the second time. An
// allocation failure is reported on the console, while a failed installation is silent.
TEST_P(MeasureTest, AllocationAndInstallationFailures) {
    crypto_agile_log log = make_log(pcr_event2(9, 6, BANKS, 3));
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    u64 base = u64(uptr(log.data.data()));
    tcg2.m.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {.location = base, .last_entry = base + log.last_offset};
    install_tcg2(tcg2);

    fake::efi().fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    efi_install_event_log();
    EXPECT_EQ(installed_log(), nullptr);
    EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\n");

    // Drops the error printed by the first attempt; otherwise the last check would see it and not
    // the second attempt's silence.
    fake::efi().output_calls.clear();
    // The allocation succeeds this time, so a filled table exists when the installation fails and
    // has to be released.
    fake::efi().fail_next("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    efi_install_event_log();
    EXPECT_EQ(installed_log(), nullptr);
    EXPECT_TRUE(fake::efi().pool.empty()) << "the table is freed";
    EXPECT_EQ(console(), "");
}

}  // namespace
