// The setup's command-line lookups on arbitrary command lines, and the options read through
// them (serial console, disk probe): the value buffer is exactly as large as the size passed,
// so a write beyond it is caught, and the results must agree with the text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/setup_steps.h"
#include "tests/fakes/fake_bios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    // First byte: value buffer size (0..63); second: name length (1..15), then the name.
    int buffer_size = data[0] % 64;
    size_t name_length = data[1] % 15 + 1;
    data += 2;
    size -= 2;
    if (name_length > size) return 0;
    std::string name(reinterpret_cast<const char*>(data), name_length);
    if (name.find('\0') != std::string::npos) return 0;
    data += name_length;
    size -= name_length;

    fake::reset_bios();
    fake::bios_machine& m = fake::bios();
    fake::load_default_header(m);
    setup_boot_info.hdr = m.loaded_header();
    constexpr u32 CMDLINE = 0x20000;
    std::memcpy(&m.memory[CMDLINE], data, size);
    m.memory[CMDLINE + size] = 0;
    setup_boot_info.hdr.cmdline_address = CMDLINE;
    size_t text_length = strnlen(reinterpret_cast<const char*>(&m.memory[CMDLINE]), size);

    char* buffer = static_cast<char*>(std::malloc(buffer_size > 0 ? buffer_size : 1));
    int length = setup_cmdline_value(name.c_str(), buffer, buffer_size);
    if (length < -1 || length > int(text_length)) std::abort();
    if (buffer_size > 0) {
        size_t stored = strnlen(buffer, size_t(buffer_size));
        if (stored == size_t(buffer_size)) std::abort();  // not terminated inside the buffer
        size_t expected = length < 0 ? 0 : size_t(length < buffer_size - 1 ? length : buffer_size - 1);
        if (stored != expected) std::abort();
    }
    std::free(buffer);

    int position = setup_cmdline_flag(name.c_str());
    if (position < 0 || position > int(text_length)) std::abort();
    if (position > 0 && std::memcmp(&m.memory[CMDLINE + position - 1], name.data(), name.size()) != 0) std::abort();

    // The options the setup reads: any command line is handled without touching what it
    // does not own. A "console=" option may name any port.
    m.any_port = true;
    m.disks[0x80].parameters.assign(0x1e, 0);
    m.disks[0x80].parameters[0] = 0x1e;
    m.disks[0x80].first_sector.assign(512, 0);
    serial_console_setup();
    setup_probe_disks();
    return 0;
}
