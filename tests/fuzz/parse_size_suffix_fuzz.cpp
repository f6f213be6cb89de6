// parse_size_suffix on arbitrary text in a heap copy exactly as long as the text plus its NUL:
// the end it reports lies inside the copy and the parse never reads beyond it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/core/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(text, data, size);
    text[size] = 0;
    const char* end = nullptr;
    u64 value = parse_size_suffix(text, &end);
    if (end < text || end > text + size) std::abort();
    if (end == text && value != 0) std::abort();
    std::free(text);
    return 0;
}
