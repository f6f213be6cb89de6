// The stub's seed table (efi_install_seed_table) with the firmware's answers taken from the
// input: the RNG protocol (present or not, the status of the raw and the default algorithm),
// the "RandomSeed" variable's size at the probe and at the read (a variable that changes
// between them, or lying firmware), the bytes the read writes (never more than it was given
// room for), the deletion's and the installation's status, a failed allocation, and a boot
// loader's previous table of input-chosen size in a pool block of exactly its bytes. The
// table installed must fit its pool block and hold at most the three sources' bytes; every
// block the stub frees must hold no seed bytes (seed material never lingers in released memory).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi_stub/efi_seed.h"
#include "include/efi/rng.h"
#include "tests/fakes/fake_efi.h"

namespace {

FuzzedDataProvider* input;
EFI_STATUS raw_status, default_status;
u64 probe_size, read_size;
EFI_STATUS read_status;
int get_variable_calls;
decltype(EFI_BOOT_SERVICES::FreePool) real_free_pool;
const seed_table* previous_table;

EFI_STATUS EFIAPI fuzz_get_rng(EFI_RNG_PROTOCOL*, const EFI_RNG_ALGORITHM* algorithm, UINTN length, u8* value) {
    EFI_STATUS status = algorithm ? raw_status : default_status;
    if (status == EFI_SUCCESS) std::memset(value, 0xa0, length);
    return status;
}

EFI_STATUS EFIAPI fuzz_get_variable(const CHAR16*, const EFI_GUID*, u32*, UINTN* size, void* data) {
    if (get_variable_calls++ == 0) {
        *size = probe_size;
        return probe_size ? EFI_BUFFER_TOO_SMALL : EFI_NOT_FOUND;
    }
    if (read_size > *size) {
        *size = read_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    *size = read_size;
    if (read_status == EFI_SUCCESS && data) std::memset(data, 0x50, read_size);
    return read_status;
}

EFI_STATUS EFIAPI zero_checking_free_pool(void* buffer) {
    auto& pool = fake::efi().pool;
    auto it = pool.find(buffer);
    if (it != pool.end()) {
        // The loader's table: its seed bytes (its size word is no secret); the stub's own
        // blocks: every byte.
        const auto* bytes = static_cast<const u8*>(buffer);
        u64 from = 0, to = it->second.size;
        if (buffer == previous_table) from = sizeof(seed_table), to = from + previous_table->seed_size;
        for (u64 i = from; i < to; i++)
            if (bytes[i] != 0) std::abort();
    }
    return real_free_pool(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    input = &in;
    fake::efi_firmware& fw = fake::efi_reset(in.ConsumeBool() ? fake::efi_width::ia32 : fake::efi_width::x64);
    real_free_pool = fw.boot_services.FreePool;
    fw.boot_services.FreePool = zero_checking_free_pool;
    fw.runtime_services.GetVariable = fuzz_get_variable;
    get_variable_calls = 0;

    static EFI_RNG_PROTOCOL rng;
    rng = {};
    rng.GetRNG = fuzz_get_rng;
    bool have_rng = in.ConsumeBool();
    if (have_rng) fw.add_protocol(EFI_RNG_PROTOCOL_GUID, &rng);
    const EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_NOT_READY};
    raw_status = in.PickValueInArray(statuses);
    default_status = in.PickValueInArray(statuses);
    auto size_of = [&in]() -> u64 {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: return 0;
            case 1: return in.ConsumeIntegralInRange<u64>(1, 64);
            case 2: return in.ConsumeIntegralInRange<u64>(1, 5000);
            // Absurd sizes, refused by the allocation (sizes between would only cost memory).
            default: return in.ConsumeIntegralInRange<u64>(u64(1) << 31, ~u64(0));
        }
    };
    probe_size = size_of();
    read_size = in.ConsumeBool() ? probe_size : size_of();
    read_status = in.PickValueInArray(statuses);
    if (in.ConsumeBool()) fw.fail_next("SetVariable", EFI_WRITE_PROTECTED);

    // A boot loader's table: its seed bytes, exactly, in a pool block the stub may free.
    seed_table* previous = nullptr;
    previous_table = nullptr;
    u64 previous_size = 0;
    if (in.ConsumeBool()) {
        previous_size = in.ConsumeIntegralInRange<u32>(0, 700);
        void* block = nullptr;
        if (fw.boot_services.AllocatePool(EfiACPIReclaimMemory, sizeof(seed_table) + previous_size, &block) != EFI_SUCCESS)
            std::abort();
        previous = static_cast<seed_table*>(block);
        previous->seed_size = u32(in.ConsumeBool() ? previous_size : in.ConsumeIntegralInRange<u32>(0, u32(previous_size)));
        std::memset(previous->seed_bytes, 0x30, previous_size);
        fw.install_table(SEED_TABLE_GUID, previous);
        previous_table = previous;
    }
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) fw.fail_next("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);

    (void)efi_install_seed_table();

    const auto* table = static_cast<const seed_table*>(fw.table(SEED_TABLE_GUID));
    if (table && table != previous) {
        auto it = fw.pool.find(const_cast<seed_table*>(table));
        if (it == fw.pool.end() || sizeof(seed_table) + table->seed_size > it->second.size) std::abort();
        u64 most = SEED_RNG_BYTES + (probe_size < (u64(1) << 31) ? probe_size : 0) + SEED_MERGE_LIMIT;
        if (table->seed_size == 0 || table->seed_size > most) std::abort();
    }
    return 0;
}
