// The boot random value: a 64-bit value that differs from boot to boot, mixed from the build
// text, the boot information page, RDRAND, the time-stamp counter and, when neither of those
// two exists, the 8254 timer.
#pragma once

#include "include/types.h"

// The text that identifies this build (158 characters and the NUL), in read-only data.
constexpr u64 BOOT_BUILD_TEXT_SIZE = 159;
extern const char boot_build_text[BOOT_BUILD_TEXT_SIZE];

// RDRAND attempts before giving up on it (it may fail transiently when its entropy is drained).
constexpr int BOOT_RANDOM_RDRAND_ATTEMPTS = 10;
// Read-backs of the 8254 before its count is taken as unavailable: the count becomes valid
// within one timer clock of being loaded, so a few read-backs suffice where a timer exists;
// where none exists the status never clears and the value does without the timer.
constexpr int BOOT_RANDOM_TIMER_READBACKS = 1000;

// purpose names the use ("Physical", "Virtual", "EFI"); it does not change the value. Reads the
// page that active_boot_info points to, which the caller must have set.
u64 boot_random_u64(const char* purpose);
