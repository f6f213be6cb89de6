// split_next_param over a whole command line, as the option readers walk it: every parameter
// and value lies inside the copy, and every step moves forward until the terminating NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/core/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(text, data, size);
    text[size] = 0;
    char* const end = text + size;
    auto inside = [&](const char* p) { return p >= text && p <= end; };

    char* next = skip_whitespace(text);
    while (*next) {
        char* param = nullptr;
        char* value = nullptr;
        char* after = split_next_param(next, &param, &value);
        if (!inside(after) || !inside(param) || (value && !inside(value))) std::abort();
        if (after <= next && *after != 0) std::abort();  // no progress: the walk would never end
        next = after;
    }
    std::free(text);
    return 0;
}
