// The steps of the setup's main sequence and the parts of them that tests reach one by one.
#pragma once

#include "boot/setup/setup.h"

// Start-up.
void setup_take_old_cmdline();
void setup_init_heap();

// What the loader did with the image: each refuses with a message and halts.
void setup_check_sector_count();
void setup_check_loaded_whole();
void setup_check_unpack_area();

// Processor check.
constexpr int SETUP_FEATURE_WORDS = 22;
constexpr i32 REQUIRED_CPU_LEVEL = 64;
[[nodiscard]] int setup_cpu_check();
[[nodiscard]] int cpu_check_features(i32* level, i32* required, const u32** missing);
void setup_cpu_gather_features();
u32 cpu_missing_feature_words();
int eflags_bit_toggles(u32 mask);
const char* cpu_level_name(i32 level, char* buffer);
extern u32 missing_feature_words[SETUP_FEATURE_WORDS];
extern u8 features_gathered;

// Probes.
void setup_probe_memory();
void setup_keyboard_state();
void setup_query_gsic();
void setup_probe_disks();

// Protected-mode switch.
[[noreturn]] void setup_enter_protected_mode();
extern u64 setup_gdt[5];
[[nodiscard]] int a20_gate_open();
int a20_is_open(u32 tries);
[[nodiscard]] int kbc_drain();
