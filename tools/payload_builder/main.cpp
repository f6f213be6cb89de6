// payload_builder: turns the kernel proper's ELF64 link output (linked with --emit-relocs) into
// the image's payload: one zstd frame of the ELF image followed by its relocation table, then
// the u32 length trailer. Prints payload_packed_size and payload_unpacked_size, and with
// --header writes them as a C header for the image build.
//
//   payload_builder [--level N] [--header FILE] -o OUTPUT KERNEL.elf
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/payload_builder/kernel_elf.h"
#include "tools/payload_builder/payload_frame.h"

namespace {

struct options {
    std::string input, output, header;
    int level = PAYLOAD_DEFAULT_LEVEL;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "payload_builder: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void usage() { fail("usage: payload_builder [--level N] [--header FILE] -o OUTPUT KERNEL.elf"); }

options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "-o" || arg == "--output") {
            o.output = value();
        } else if (arg == "--header") {
            o.header = value();
        } else if (arg == "-l" || arg == "--level") {
            std::string text = value();
            char* end = nullptr;
            long level = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || level < 1 || level > 22) fail("compression level must be 1..22");
            o.level = int(level);
        } else if (!arg.empty() && arg[0] == '-') {
            usage();
        } else if (o.input.empty()) {
            o.input = arg;
        } else {
            usage();
        }
    }
    if (o.input.empty() || o.output.empty()) usage();
    return o;
}

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written under a temporary name and renamed, so a failed run never leaves a partial file.
void write_file(const std::string& path, const void* data, size_t size) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), std::streamsize(size));
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            fail("cannot write " + path);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot write " + path);
}

std::string sizes_header(const std::string& input, size_t packed, size_t unpacked) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "/* Sizes of the payload built from %s by payload_builder. Generated: do not edit. */\n"
                  "#ifndef PAYLOAD_SIZES_H\n#define PAYLOAD_SIZES_H\n"
                  "#define PAYLOAD_PACKED_SIZE 0x%zx\n#define PAYLOAD_UNPACKED_SIZE 0x%zx\n#endif\n",
                  input.c_str(), packed, unpacked);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    options o = parse_options(argc, argv);
    std::vector<u8> content = read_file(o.input);

    if (std::string error = check_load_segments(content); !error.empty()) fail(o.input + ": " + error);
    relocation_lists lists;
    if (std::string error = collect_relocations(content, lists); !error.empty()) fail(o.input + ": " + error);
    std::vector<u8> table = encode_relocation_table(lists);
    content.insert(content.end(), table.begin(), table.end());

    std::vector<u8> payload;
    if (std::string error = build_payload(content, o.level, payload); !error.empty()) fail(error);

    write_file(o.output, payload.data(), payload.size());
    if (!o.header.empty()) {
        std::string name = o.input.substr(o.input.find_last_of('/') + 1);
        std::string header = sizes_header(name, payload.size(), content.size());
        write_file(o.header, header.data(), header.size());
    }
    std::printf("relocations: %zu 64-bit, %zu inverse 32-bit, %zu 32-bit\n", lists.abs64.size(),
                lists.inverse32.size(), lists.abs32.size());
    std::printf("payload_packed_size 0x%zx (%zu bytes)\npayload_unpacked_size 0x%zx (%zu bytes)\n", payload.size(),
                payload.size(), content.size(), content.size());
    return 0;
}
