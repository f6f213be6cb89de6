// The boot random value. Nothing here is kept between calls: every call hashes the build text
// and the boot information page again, so two calls differ only through RDRAND, the time-stamp
// counter or the timer.
#include "boot/placement/random.h"

#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/hw/hw.h"
#include "include/boot_info.h"

const char boot_build_text[BOOT_BUILD_TEXT_SIZE] =
    "x86-64 self-unpacking boot image 1.0.0 (zstd-compressed ELF64 kernel, randomised placement, "
    "UEFI and legacy entries) built with clang 14, freestanding, no SSE";

namespace {

// 8254 programmable interval timer (Intel 82C54 data sheet: read-back command, status byte).
constexpr u16 PIT_COUNTER0_PORT = 0x40;
constexpr u16 PIT_MODE_PORT = 0x43;
// Read-back (bits 7-6 = 11), latch count and status (bits 5-4 = 00), counter 0 (bit 1).
constexpr u8 PIT_READBACK_COUNTER0 = 0xc2;
// Status bit 6, null count: the count register has not yet been loaded into the counter.
constexpr u8 PIT_STATUS_NULL_COUNT = 0x40;

constexpr u64 FOLD_MULTIPLIER = 0x5d6008cbf3848dd3;
constexpr int MIX_ROTATION = 7;

u64 mix(u64 h, u64 word) { return ((h >> MIX_ROTATION) | (h << (64 - MIX_ROTATION))) ^ word; }

u64 mix_words(u64 h, const void* data, u64 words) {
    const u8* bytes = static_cast<const u8*>(data);
    for (u64 i = 0; i < words; ++i) {
        u64 word;
        __builtin_memcpy(&word, bytes + 8 * i, 8);
        h = mix(h, word);
    }
    return h;
}

// The build text's whole words: the bytes past the last full word (the NUL among them) are
// not used.
u64 mix_build_text(u64 h) { return mix_words(h, boot_build_text, BOOT_BUILD_TEXT_SIZE / 8); }

u64 mix_boot_info_page(u64 h) { return mix_words(h, active_boot_info, sizeof(boot_info_page) / 8); }

bool read_rdrand(u64* value) {
    for (int attempt = 0; attempt < BOOT_RANDOM_RDRAND_ATTEMPTS; ++attempt)
        if (hw_rdrand64(value)) return true;
    return false;
}

// Counter 0's count, through port_io (replaced in a trust-domain guest, and valid from the
// start by constant initialisation on the EFI path, so it is used as it stands). False when the
// status never showed a valid count.
bool read_timer_count(u16* count) {
    for (int attempt = 0; attempt < BOOT_RANDOM_TIMER_READBACKS; ++attempt) {
        port_out_byte(PIT_READBACK_COUNTER0, PIT_MODE_PORT);
        u8 status = port_in_byte(PIT_COUNTER0_PORT);
        u8 low = port_in_byte(PIT_COUNTER0_PORT);
        u8 high = port_in_byte(PIT_COUNTER0_PORT);
        if (!(status & PIT_STATUS_NULL_COUNT)) {
            *count = u16(high << 8 | low);
            return true;
        }
    }
    return false;
}

// The 128-bit product's two halves added: every input bit reaches the high bits.
u64 fold(u64 h) {
    unsigned __int128 product = static_cast<unsigned __int128>(h) * FOLD_MULTIPLIER;
    return u64(product) + u64(product >> 64);
}

}  // namespace

u64 boot_random_u64(const char* purpose) {
    (void)purpose;
    u64 h = 0;
    h = mix_build_text(h);
    h = mix_boot_info_page(h);

    bool have_rdrand_value = false;
    if (cpu_feature_present(CPU_FEATURE_RDRAND)) {
        u64 value;
        have_rdrand_value = read_rdrand(&value);
        if (have_rdrand_value) h ^= value;
    }

    bool have_tsc = cpu_feature_present(CPU_FEATURE_TSC);
    if (have_tsc) h ^= hw_rdtsc();

    u16 count;
    if (!have_rdrand_value && !have_tsc && read_timer_count(&count)) h ^= count;

    return fold(h);
}
