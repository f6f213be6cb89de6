// The working record of one #VC handling in the second interrupt table: kept on the handler's
// stack and cleared at every exception. The GHCB exchange writes the exception the hypervisor
// asks the guest to raise into it.
#pragma once

#include "boot/coco/insn_decoder.h"
#include "boot/core/exception_frame.h"
#include "include/types.h"

struct vc_emulation_context {
    exception_frame* frame;            // the interrupted registers
    decoded_instruction instruction;   // the faulting instruction
    u64 reported_vector;               // exception vector the hypervisor asked for
    u64 reported_error_code;           // its error code, when the event carried one
};
