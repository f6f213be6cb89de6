// The host stand-in for efi_call_firmware32 (fake_firmware32.h).
#include "tests/fakes/fake_firmware32.h"

#include <cstdio>

#include "tests/fakes/fake_hw.h"

namespace {
fake::firmware32_handler current_handler;
}

void fake::set_firmware32_handler(firmware32_handler handler) { current_handler = std::move(handler); }

extern "C" u64 efi_call_firmware32(u32 function, const efi_arguments32* arguments) {
    if (!current_handler) {
        char text[16];
        std::snprintf(text, sizeof text, "%#x", function);
        fake::refuse(std::string("32-bit firmware call of ") + text);
        return 0x80000003u;  // EFI_UNSUPPORTED as 32-bit firmware answers it
    }
    // The thunk answers the 32-bit result zero-extended; the upper half carries nothing.
    return current_handler(function, *arguments);
}
