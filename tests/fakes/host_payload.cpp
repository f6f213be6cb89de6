// An empty stand-in for the payload that the image lays out, so that host programs linking
// code which calls unpack_payload still link. Weak, so that a test that runs unpack_payload on
// a real payload supplies its own definitions. Kept apart from the unpacker so that the
// compiler there cannot fold these values into unpack_payload.
#include "boot/core/unpack.h"

extern "C" {
__attribute__((weak)) extern const u8 payload_data[1] = {0};
__attribute__((weak)) extern const u32 payload_packed_size = 0;
__attribute__((weak)) extern const u32 payload_unpacked_size = 0;
}
