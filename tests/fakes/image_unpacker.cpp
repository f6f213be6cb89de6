// What the image's unpacker objects need from their surroundings on the host: identity-mapped
// physical memory, the console's warning and halt, and the payload symbols (never read: the
// callers pass their own payload_view).
#include "tests/fakes/image_unpacker.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
void* image_hw_phys_ptr(u64 pa) { return reinterpret_cast<void*>(pa); }
extern const u8 image_payload_data[1] = {0};
extern const u32 image_payload_packed_size = 0;
extern const u32 image_payload_unpacked_size = 0;
}

void image_boot_warn(const char* message) __asm__("image__Z9boot_warnPKc");
void image_boot_warn(const char* message) { std::fprintf(stderr, "image warning: %s\n", message); }

// The image halts here; on the host the program ends with the message.
[[noreturn]] void image_boot_fatal(const char* message) __asm__("image__Z10boot_fatalPKc");
void image_boot_fatal(const char* message) {
    std::fprintf(stderr, "image halted: %s\n", message);
    std::exit(3);
}
