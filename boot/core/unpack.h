// The payload unpacker: decompresses the kernel's zstd frame into the output buffer, moves the
// kernel's loadable ELF segments into place inside that buffer, applies the relocation lists
// for the chosen virtual base, and returns the entry offset. Also the unpacker's heap, a fixed
// bump allocator in the image's zero-initialised data that the placement code borrows too.
#pragma once

#include "include/elf64.h"
#include "include/payload_format.h"
#include "include/types.h"

// Bytes of heap storage: the decompression context plus the program headers fit in it.
constexpr u64 UNPACK_HEAP_SIZE = 0x30000;

// Receives one NUL-terminated message when decompression fails: boot_fatal on the legacy path
// (does not return), a printing callback in the EFI stub (returns).
using decompress_error_fn = void (*)(const char* message);

// The payload as the image lays it out: the zstd frame followed by a 4-byte length trailer
// (payload_packed_size bytes in all), and the length of its decompressed content.
// Hidden: the image reaches them PC-relative, never through a GOT.
extern "C" {
__attribute__((visibility("hidden"))) extern const u8 payload_data[];
__attribute__((visibility("hidden"))) extern const u32 payload_packed_size;
__attribute__((visibility("hidden"))) extern const u32 payload_unpacked_size;
}

// The unpacker heap. Addresses are the image's own run-time addresses (its memory is
// identity-mapped), not physical addresses handed in by a caller.
struct unpack_heap_state {
    u64 heap_start;  // first usable byte; 0 = not yet set up
    u64 heap_end;    // end of the heap; 0 = no bound
    u64 next_free;   // bump position; 0 = nothing allocated since the last rewind
    i32 live_count;  // allocations not yet released
};
extern unpack_heap_state unpack_heap;
extern u8 unpack_heap_storage[UNPACK_HEAP_SIZE];

// Points the heap at its storage (heap_start = storage, heap_end = storage + UNPACK_HEAP_SIZE).
void unpack_heap_setup();
// An 8-byte aligned block of size bytes, or null (negative size, or the heap is exhausted).
void* unpack_heap_alloc(i32 size);
// Gives back one allocation (the pointer is not looked at); the heap rewinds to its start
// when no allocation is live any more.
void unpack_heap_release(void* block);

// Maps a zstd error result to its message, hands it to callback and returns -1.
int report_zstd_error(size_t zstd_result, decompress_error_fn callback);

// A payload to unpack: unpack_payload passes the image's own; tests pass any buffer.
struct payload_view {
    const u8* data;      // zstd frame, then the 4-byte trailer (not read)
    u32 packed_size;     // bytes at data
    u32 unpacked_size;   // decompressed length; 0 = no limit on the output
};

// Unpacks the image's payload into the buffer at physical address output for a kernel that
// runs at virtual_base. Returns the entry offset (e_entry - KERNEL_LOAD_ADDRESS) from output, or
// all ones when decompression failed and callback returned. ELF and relocation errors halt.
u64 unpack_payload(u64 output, u64 virtual_base, decompress_error_fn callback);
// The same algorithm on any payload.
u64 unpack_payload_from(const payload_view& payload, u64 output, u64 virtual_base,
                        decompress_error_fn callback);

constexpr u64 UNPACK_FAILED = ~u64(0);
