// Trust-domain detection. Port I/O and memory acceptance through the TDX module are not part
// of this build yet, so a trust domain, which needs both, is refused before the serial console
// is set up. The message can reach only the text screen: in a trust domain the port accesses
// of the cursor update and the HLT of the halt trap, so the stop is certain, the text is not.
#include "boot/coco/tdx.h"

#include "boot/core/console.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"

namespace {
// CPUID leaf 0x21 subleaf 0 names a trust domain in EBX, EDX, ECX (Intel TDX module
// documentation, "TDX guest identification").
constexpr u32 CPUID_TDX_LEAF = 0x21;
constexpr char TDX_IDENTIFICATION[] = "IntelTDX    ";
}  // namespace

void tdx_guest_probe() {
    cpuid_result r = hw_cpuid(CPUID_TDX_LEAF, 0);
    u32 words[3] = {r.ebx, r.edx, r.ecx};
    if (memcmp(words, TDX_IDENTIFICATION, 12) != 0) return;
    boot_fatal("TDX guest support is not available in this image");
}
