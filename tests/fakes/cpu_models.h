// CPUID answers of real processor models for the fake hardware layer, with the processor state
// that the feature gathering reads (CR0, the flags register, the x87 FPU).
#pragma once

#include <initializer_list>

#include "tests/fakes/fake_hw.h"

namespace fake {

struct cpuid_leaf {
    u32 leaf, subleaf;
    cpuid_result result;
};

struct cpu_model {
    const char* name;
    std::initializer_list<cpuid_leaf> leaves;
};

// Captured with CPUID on an AMD EPYC 9004 (family 0x19, model 0x11) virtual machine: the
// hypervisor hides VME and SEV (leaf 0x8000001f reads as zero) and sets the hypervisor bit.
inline const cpu_model AMD_EPYC_9004_GUEST = {
    "AMD EPYC 9004 guest",
    {
        {0x00000000, 0, {0x0000001c, 0x68747541, 0x444d4163, 0x69746e65}},
        {0x00000001, 0, {0x00a10f11, 0x05100800, 0xfffa3203, 0x178bfbfd}},
        {0x00000007, 0, {0x00000001, 0xf1bf07ab, 0x00405fc6, 0x00000010}},
        {0x80000000, 0, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65}},
        {0x80000001, 0, {0x00a10f11, 0x40000000, 0x004003f3, 0x2fd3fbfd}},
        {0x8000001f, 0, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
    },
};

// AMD EPYC 7601 (family 0x17, model 0x01, "Naples") on bare metal, from published CPUID dumps:
// SME and SEV in leaf 0x8000001f, EBX bit 31 clear.
inline const cpu_model AMD_EPYC_7601 = {
    "AMD EPYC 7601",
    {
        {0x00000000, 0, {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65}},
        {0x00000001, 0, {0x00800f12, 0x00400800, 0x7ed8320b, 0x178bfbff}},
        {0x00000007, 0, {0x00000000, 0x209c01a9, 0x00000000, 0x00000000}},
        {0x80000000, 0, {0x8000001f, 0x68747541, 0x444d4163, 0x69746e65}},
        {0x80000001, 0, {0x00800f12, 0x40000000, 0x35c233ff, 0x2fd3fbff}},
        {0x8000001f, 0, {0x0000000f, 0x0000016f, 0x0000000f, 0x00000001}},
    },
};

// Intel Core i7-3770 ("Ivy Bridge", family 6, model 0x3a), from published CPUID dumps: the
// first Intel core generation with RDRAND; the highest extended leaf is 0x80000008.
inline const cpu_model INTEL_CORE_I7_3770 = {
    "Intel Core i7-3770",
    {
        {0x00000000, 0, {0x0000000d, 0x756e6547, 0x6c65746e, 0x49656e69}},
        {0x00000001, 0, {0x000306a9, 0x02100800, 0x7fbae3ff, 0xbfebfbff}},
        {0x00000007, 0, {0x00000000, 0x00000281, 0x00000000, 0x00000000}},
        {0x80000000, 0, {0x80000008, 0x00000000, 0x00000000, 0x00000000}},
        {0x80000001, 0, {0x00000000, 0x00000000, 0x00000001, 0x28100800}},
    },
};

// Intel Core i7-2600 ("Sandy Bridge", family 6, model 0x2a), from published CPUID dumps: a
// time-stamp counter but no RDRAND.
inline const cpu_model INTEL_CORE_I7_2600 = {
    "Intel Core i7-2600",
    {
        {0x00000000, 0, {0x0000000d, 0x756e6547, 0x6c65746e, 0x49656e69}},
        {0x00000001, 0, {0x000206a7, 0x02100800, 0x1fbae3ff, 0xbfebfbff}},
        {0x00000007, 0, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
        {0x80000000, 0, {0x80000008, 0x00000000, 0x00000000, 0x00000000}},
        {0x80000001, 0, {0x00000000, 0x00000000, 0x00000001, 0x28100800}},
    },
};

// CR0 as firmware and loaders leave it in long mode: PG, AM, WP, NE, ET, MP, PE.
constexpr u64 CR0_LONG_MODE_DEFAULT = 0x80050033;

// Puts the model's CPUID answers into the current machine, with a present FPU, a toggling
// EFLAGS.ID and CR0 (unless the test set CR0 already).
inline void install_cpu_model(const cpu_model& model) {
    machine& m = current();
    for (const cpuid_leaf& l : model.leaves) m.set_cpuid(l.leaf, l.subleaf, l.result);
    m.control_registers.emplace(0, CR0_LONG_MODE_DEFAULT);
}

}  // namespace fake
