// Builders of synthetic ACPI and UEFI tables for the host tests and the fuzz target, and a
// small physical memory that places each table in its own exactly-sized host buffer (so that a
// read past a table's end is caught by AddressSanitizer) mapped through the fake hardware layer.
#pragma once

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "boot/core/firmware_tables.h"
#include "tests/fakes/fake_hw.h"

namespace acpi_test {

using bytes = std::vector<u8>;

template <typename T>
inline void put(bytes& b, size_t offset, T value) {
    if (b.size() < offset + sizeof value) b.resize(offset + sizeof value);
    std::memcpy(b.data() + offset, &value, sizeof value);
}

inline void append(bytes& b, const bytes& tail) { b.insert(b.end(), tail.begin(), tail.end()); }

inline u8 sum(const bytes& b, size_t count) {
    u8 s = 0;
    for (size_t i = 0; i < count && i < b.size(); i++) s = u8(s + b[i]);
    return s;
}

// A root pointer of the given revision with both checksums correct: 20 bytes for revisions 0
// and 1, 36 bytes with the XSDT address and extended checksum above that.
inline bytes rsdp(u8 revision, u32 rsdt, u64 xsdt = 0) {
    bytes b(revision > 1 ? 36 : 20, 0);
    std::memcpy(b.data(), "RSD PTR ", 8);
    std::memcpy(b.data() + 9, "TESTID", 6);
    b[15] = revision;
    put<u32>(b, 16, rsdt);
    if (revision > 1) {
        put<u32>(b, 20, 36);
        put<u64>(b, 24, xsdt);
    }
    b[8] = u8(-sum(b, 20));
    if (revision > 1) b[32] = u8(-sum(b, 36));
    return b;
}

// Sets the checksum byte (offset 9) so that the table's bytes sum to 0 modulo 256.
inline void seal(bytes& b) {
    b[9] = 0;
    b[9] = u8(-sum(b, b.size()));
}

// A system description table: the 36-byte header with signature, length and checksum, then
// body.
inline bytes table(const char (&signature)[5], const bytes& body) {
    bytes b(36, 0);
    std::memcpy(b.data(), signature, 4);
    append(b, body);
    put<u32>(b, 4, u32(b.size()));
    seal(b);
    return b;
}

// An RSDT (u32 entries) or XSDT (u64 entries).
inline bytes rsdt(const std::vector<u32>& entries) {
    bytes body;
    for (u32 e : entries) put<u32>(body, body.size(), e);
    return table("RSDT", body);
}
inline bytes xsdt(const std::vector<u64>& entries) {
    bytes body;
    for (u64 e : entries) put<u64>(body, body.size(), e);
    return table("XSDT", body);
}

constexpr u32 HOT_PLUGGABLE = 0x2;
constexpr u32 ENABLED = 0x1;

// A 40-byte memory affinity sub-table.
inline bytes memory_affinity(u64 base, u64 length, u32 flags = ENABLED) {
    bytes b(40, 0);
    b[0] = 1;
    b[1] = 40;
    put<u64>(b, 8, base);
    put<u64>(b, 16, length);
    put<u32>(b, 28, flags);
    return b;
}

// A 16-byte processor affinity sub-table (type 0), which the walk steps over.
inline bytes processor_affinity() {
    bytes b(16, 0);
    b[0] = 0;
    b[1] = 16;
    return b;
}

// An SRAT: header, 12 reserved bytes, then the sub-tables.
inline bytes srat(const std::vector<bytes>& subtables) {
    bytes body(12, 0);
    for (const bytes& s : subtables) append(body, s);
    return table("SRAT", body);
}

// One EFI configuration-table entry for 64-bit (24 bytes) or 32-bit (20 bytes) firmware.
inline bytes config_entry(const EFI_GUID& guid, u64 vendor_table, bool firmware64) {
    bytes b(sizeof guid, 0);
    std::memcpy(b.data(), &guid, sizeof guid);
    if (firmware64)
        put<u64>(b, 16, vendor_table);
    else
        put<u32>(b, 16, u32(vendor_table));
    return b;
}

// The part of an EFI system table that the lookups read.
inline bytes system_table(bool firmware64, u64 config_table, u32 count) {
    bytes b(firmware64 ? 0x78 : 0x48, 0xee);
    if (firmware64) {
        put<u64>(b, 0x68, count);
        put<u64>(b, 0x70, config_table);
    } else {
        put<u32>(b, 0x40, count);
        put<u32>(b, 0x44, u32(config_table));
    }
    return b;
}

// Host buffers mapped at physical addresses. Buffers never move once placed.
struct phys_memory {
    std::list<bytes> buffers;

    u8* place(u64 pa, bytes content) {
        buffers.push_back(std::move(content));
        bytes& b = buffers.back();
        fake::current().map_phys(pa, b.data(), b.size());
        return b.data();
    }
    u8* place_string(u64 pa, const std::string& text) { return place(pa, with_nul(text)); }

    static bytes with_nul(const std::string& text) {
        bytes b(text.begin(), text.end());
        b.push_back(0);
        return b;
    }
};

}  // namespace acpi_test
