// The video code's short forms of BIOS calls and of the far memory it reads and writes (the
// BIOS data area, the text screen, the VBE mode list), over the setup's runtime.
#pragma once

#include "boot/setup/setup.h"

// int 0x10 with AX, BX, CX, DX and DI as given (ES = DS, the rest as bios_registers_init
// leaves them); every register of the answer stays in video_answer until the next call. The
// result is the answer's AX.
extern bios_registers video_answer;
u16 video_int10(u16 ax, u16 bx = 0, u16 cx = 0, u16 dx = 0, u16 di = 0);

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
