// cmdline_option_value_at and cmdline_has_option_at on arbitrary command lines: the input is
// copied into a heap buffer exactly as long as the text plus its NUL, and the value buffer is
// exactly as large as the size passed, so any read or write beyond either is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/core/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: value buffer size (0..63); second: name length (0..15), then the name.
    int buffer_size = data[0] % 64;
    size_t name_length = data[1] % 16;
    data += 2;
    size -= 2;
    if (name_length > size) return 0;
    std::vector<char> name(data, data + name_length);
    name.push_back(0);
    data += name_length;
    size -= name_length;

    char* cmdline = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(cmdline, data, size);
    cmdline[size] = 0;
    char* buffer = static_cast<char*>(std::malloc(buffer_size > 0 ? buffer_size : 1));
    u64 address = reinterpret_cast<uintptr_t>(cmdline);

    int length = cmdline_option_value_at(address, name.data(), buffer, buffer_size);
    if (length < -1 || length > int(size)) std::abort();
    if (buffer_size > 0) {
        size_t stored = strnlen(buffer, size_t(buffer_size));
        if (stored == size_t(buffer_size)) std::abort();  // not terminated inside the buffer
        if (length >= 0 && stored != size_t(length < buffer_size - 1 ? length : buffer_size - 1)) std::abort();
    }
    int offset = cmdline_has_option_at(address, name.data());
    if (offset < 0 || offset > int(size)) std::abort();
    if (offset > 0 && std::memcmp(cmdline + offset - 1, name.data(), strlen(name.data())) != 0) std::abort();

    std::free(buffer);
    std::free(cmdline);
    return 0;
}
