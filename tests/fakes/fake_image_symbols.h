// Host stand-ins for symbols of the image's assembly and link (fake_image_symbols.cpp): the
// early exception entry stubs, and the memory layout that include/image_layout.h declares.
#pragma once

#include "include/image_layout.h"

extern "C" {
void page_fault_entry();
void nmi_entry();
void vc_early_entry();
void vc_ghcb_entry();
}
