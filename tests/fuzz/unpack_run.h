#pragma once
// What the unpack fuzz targets share: a guarded output buffer, the unpacker's messages as its
// callback records them, and one unpack run that ends with the checks every run must pass.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/core/unpack.h"
#include "include/types.h"
#include "tests/fakes/fake_hw.h"

// A buffer of exactly the asked size between two PROT_NONE pages: an access one byte before or
// after it faults at once, and ASan poison covers the slack between the leading guard page and
// the buffer.
inline u8* guarded_buffer(u64 size) {
    u64 page = u64(sysconf(_SC_PAGESIZE));
    u64 inner = (size + page - 1) / page * page;
    auto* map = static_cast<u8*>(mmap(nullptr, inner + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map == MAP_FAILED) {
        std::perror("guarded_buffer: mmap");
        std::abort();
    }
    mprotect(map, page, PROT_NONE);
    mprotect(map + page + inner, page, PROT_NONE);
    u8* buffer = map + page + inner - size;
    ASAN_POISON_MEMORY_REGION(map + page, inner - size);
    return buffer;
}

namespace unpack_run {

inline const char* target = "unpack fuzz target";  // the fuzz target's name in failure lines
inline int messages;
inline std::string last_message;

inline void record(const char* message) {
    ++messages;
    last_message = message;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "%s: %s (message \"%s\", %d messages)\n", target, what, last_message.c_str(), messages);
    std::abort();
}

// One unpack of view into output (size bytes, mapped at the physical address output_address,
// nothing else mapped) on a fresh heap. A failure must give exactly one of the known messages,
// a success none, and the heap must be rewound either way. Returns the unpacker's result.
template <size_t N>
u64 unpack_checked(const payload_view& view, u64 output_address, u8* output, u64 size, u64 virtual_base,
                   const char* const (&known)[N]) {
    fake::reset();
    fake::current().map_phys(output_address, output, size);
    fake::current().identity_fallback = false;
    unpack_heap_setup();
    messages = 0;
    last_message.clear();
    u64 result = unpack_payload_from(view, output_address, virtual_base, record);
    if (result == UNPACK_FAILED) {
        bool is_known = false;
        for (const char* k : known) is_known = is_known || last_message == k;
        if (messages != 1 || !is_known) fail("not exactly one known message");
    } else if (messages != 0) {
        fail("a message without a failure");
    }
    if (unpack_heap.live_count != 0 || (unpack_heap.next_free && unpack_heap.next_free != unpack_heap.heap_start))
        fail("heap not rewound");
    return result;
}

}  // namespace unpack_run
