// The host stand-in for the mixed-mode thunk efi_call_firmware32: a test that exercises the
// stub's 32-bit firmware route installs a handler that receives the 32-bit function address
// and the eight argument slots, and answers the 32-bit result. Without a handler a 32-bit
// firmware call is refused.
#pragma once

#include <functional>

#include "efi_stub/efi_services.h"

namespace fake {

using firmware32_handler = std::function<u32(u32 function, const efi_arguments32& arguments)>;
// Replaces the handler (an empty one refuses every call).
void set_firmware32_handler(firmware32_handler handler);

}  // namespace fake
