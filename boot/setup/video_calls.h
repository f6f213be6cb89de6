// The video code's short forms of BIOS calls and of the far memory it reads and writes (the
// BIOS data area, the text screen, the VBE mode list), over the setup's runtime.
#pragma once

#include "boot/setup/setup.h"

// int 0x10 with AX = ax, BX = 0 and the other registers as bios_registers_init leaves them.
inline void video_bios(u16 ax, bios_registers& out) {
    bios_registers in;
    bios_registers_init(&in);
    in.eax = ax;
    bios_call(0x10, &in, &out);
}

inline u8 video_far_read8(u16 segment, u16 offset) { return setup_hw_far_read8(segment, offset); }
inline u16 video_far_read16(u16 segment, u16 offset) {
    return u16(setup_hw_far_read8(segment, offset) | setup_hw_far_read8(segment, u16(offset + 1)) << 8);
}
inline void video_far_copy_from(void* destination, u16 segment, u16 offset, u16 length) {
    far_copy_from(destination, segment, offset, length);
}
inline void video_far_copy_to(u16 segment, u16 offset, const void* source, u16 length) {
    far_copy_to(segment, offset, source, length);
}
