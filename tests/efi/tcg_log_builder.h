#pragma once
// Event-log entries as TPM firmware writes them, for the event-log tests and fuzz target: the
// crypto-agile log's Spec ID event and TCG_PCR_EVENT2 entries, and the SHA-1 log's
// TCG_PCR_EVENT entries. Digest bytes are filler; only their lengths matter to the stub.
#include <cstring>
#include <utility>
#include <vector>

#include "include/efi/kernel_tables.h"
#include "include/types.h"

namespace tcg_log {

using bytes = std::vector<u8>;
using banks = std::vector<std::pair<u16, u16>>;  // (algorithm id, digest bytes)

constexpr u16 TPM_ALG_SHA1 = 0x0004;
constexpr u16 TPM_ALG_SHA384 = 0x000c;
using ::TPM_ALG_SHA256;

// Offsets in the Spec ID event that tests damage.
constexpr size_t SPEC_ID_PCR = 0;
constexpr size_t SPEC_ID_TYPE = 4;
constexpr size_t SPEC_ID_DIGEST = 8;      // 20 bytes, all zero
constexpr size_t SPEC_ID_SIGNATURE = 32;  // "Spec ID Event03" and its NUL

inline void put16(bytes& b, u16 v) {
    b.push_back(u8(v));
    b.push_back(u8(v >> 8));
}
inline void put32(bytes& b, u32 v) {
    for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
}
inline void put_bytes(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The crypto-agile log's first entry, a TCG_PCR_EVENT: PCR 0, EV_NO_ACTION, a zero SHA-1
// digest, and the Spec ID event that lists the log's banks.
inline bytes spec_id_event(const banks& algorithms) {
    bytes data(16);
    std::memcpy(data.data(), "Spec ID Event03", 16);
    put32(data, 0);           // platformClass
    put32(data, 0x02000200);  // minor 0, major 2, errata 0, uintnSize 2
    put32(data, u32(algorithms.size()));
    for (auto [id, size] : algorithms) {
        put16(data, id);
        put16(data, size);
    }
    data.push_back(0);  // vendorInfoSize
    bytes event;
    put32(event, 0);                     // PCRIndex
    put32(event, 3);                     // EV_NO_ACTION
    event.resize(event.size() + 20, 0);  // SHA-1 digest
    put32(event, u32(data.size()));
    put_bytes(event, data);
    return event;
}

// A TCG_PCR_EVENT2 entry with the given digests (id, length) and event_size event bytes.
inline bytes pcr_event2(u32 pcr, u32 type, const banks& digests, u32 event_size) {
    bytes e;
    put32(e, pcr);
    put32(e, type);
    put32(e, u32(digests.size()));
    for (auto [id, size] : digests) {
        put16(e, id);
        e.resize(e.size() + size, 0x5a);
    }
    put32(e, event_size);
    e.resize(e.size() + event_size, 0xe7);
    return e;
}

// A TCG_PCR_EVENT entry of the SHA-1 log.
inline bytes pcr_event(u32 pcr, u32 type, u32 event_size) {
    bytes e;
    put32(e, pcr);
    put32(e, type);
    e.resize(e.size() + 20, 0x11);
    put32(e, event_size);
    e.resize(e.size() + event_size, 0x22);
    return e;
}

}  // namespace tcg_log
