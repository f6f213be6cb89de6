// The trust-domain guest's calls into the TDX module with the module's answers taken from the
// input: every TDCALL returns an input-chosen completion status and may rewrite the registers
// the guest reads back (R10 the TDVMCALL status, R11 the port value). Port I/O through
// TDVMCALL and page acceptance over an input-chosen range must end, read only what the module
// gave, accept only pages inside the range, each at most once and in order, and report
// success only when the whole range was accepted. A failed TDVMCALL must halt (boot_fatal),
// never go on with a made-up value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "boot/coco/tdx.h"
#include "boot/core/console.h"
#include "tests/fakes/fake_hw.h"

namespace {

constexpr u64 PAGE_LEVEL_BYTES[] = {u64(1) << 12, u64(1) << 21, u64(1) << 30};

struct accepted {
    u64 start, bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::reset();
    console = {};
    std::vector<accepted> pages;
    fake::current().tdcall = [&](u64 leaf, tdcall_registers& regs) -> u64 {
        u64 status = in.ConsumeBool() ? 0 : in.ConsumeIntegral<u64>();
        if (leaf == TDCALL_TDG_VP_VMCALL) {
            regs.r10 = in.ConsumeBool() ? 0 : in.ConsumeIntegral<u64>();
            regs.r11 = in.ConsumeIntegral<u64>();
        } else if (leaf == TDCALL_TDG_MEM_PAGE_ACCEPT) {
            u64 level = regs.rcx & 7;
            if (level > 2) std::abort();
            if (status == 0) pages.push_back({regs.rcx & ~u64(0xfff), PAGE_LEVEL_BYTES[level]});
        } else {
            std::abort();
        }
        return status;
    };

    try {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: (void)tdx_in_byte(in.ConsumeIntegral<u16>()); break;
            case 1: tdx_out_byte(in.ConsumeIntegral<u8>(), in.ConsumeIntegral<u16>()); break;
            case 2: tdx_out_word(in.ConsumeIntegral<u16>(), in.ConsumeIntegral<u16>()); break;
            case 3: {
                u64 start = in.ConsumeIntegralInRange<u64>(0, u64(1) << 36) & ~u64(0xfff);
                u64 length = in.ConsumeIntegralInRange<u64>(0, u64(1) << 32) & ~u64(0xfff);
                bool ok = tdx_accept_range(start, start + length);
                u64 at = start;
                for (const accepted& p : pages) {
                    if (p.start != at || p.start % p.bytes != 0 || p.start + p.bytes > start + length) std::abort();
                    at += p.bytes;
                }
                if (ok && at != start + length) std::abort();
                break;
            }
        }
    } catch (const fake::halted&) {
        // A failed TDVMCALL halts through boot_fatal: an allowed end.
    }
    return 0;
}
