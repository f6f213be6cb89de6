#pragma once
// A buffer of exactly the asked size between two PROT_NONE pages: an access one byte before or
// after it faults at once, and ASan poison covers the slack between the leading guard page and
// the buffer.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "include/types.h"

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
