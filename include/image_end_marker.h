// The last eight bytes of the image file, as two 32-bit halves: a loader that loaded less of the
// file than there is leaves something else in their place. The legacy entries stop when they
// miss them; the EFI stub reports it through the firmware. Only macros for assembly; C++ also
// gets the marker itself (boot/entry/entry.S, closing the file by the link script).
#pragma once

#define IMAGE_END_MARKER_LOW 0x454d4924   /* "$IME" */
#define IMAGE_END_MARKER_HIGH 0x24444e45  /* "END$" */

#if defined(__cplusplus)
extern "C" const unsigned int image_end_marker[2];
#endif
