// Random seed from the firmware (efi_seed.h).
#include "efi_stub/efi_seed.h"

#include "boot/core/string.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_secure_boot.h"
#include "efi_stub/efi_services.h"

const CHAR16 SEED_VARIABLE_NAME[] = u"RandomSeed";

namespace {

// A capacity this large is asked for as a size no allocation can satisfy, so that a firmware
// reporting an absurd variable size ends in the allocation warning.
constexpr u64 SEED_CAPACITY_LIMIT = u64(1) << 31;
constexpr u64 UNSATISFIABLE_POOL_SIZE = ~u64(0);

// 32 bytes of the raw entropy source, or of the firmware's default algorithm when it offers
// no raw one; the status of the last GetRNG call.
EFI_STATUS read_rng_bytes(EFI_RNG_PROTOCOL* rng, u8* bytes) {
    EFI_STATUS status = efi_rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, SEED_RNG_BYTES, bytes);
    if (status == EFI_UNSUPPORTED) status = efi_rng_get_rng(rng, nullptr, SEED_RNG_BYTES, bytes);
    return status;
}

// Reads "RandomSeed" into bytes (capacity bytes available) and deletes it. Only a seed that
// no longer stays in the variable store counts: on any failure the bytes are wiped and 0
// bytes are taken.
EFI_STATUS take_variable_seed(u8* bytes, u64 capacity, u64* taken) {
    u64 size = capacity;
    EFI_STATUS status = efi_get_variable(SEED_VARIABLE_NAME, SEED_TABLE_GUID, nullptr, &size, bytes);
    if (status == EFI_SUCCESS) status = efi_rt_set_variable(SEED_VARIABLE_NAME, SEED_TABLE_GUID, 0, 0, nullptr);
    // A variable that grew since the probe answers EFI_BUFFER_TOO_SMALL with its new size:
    // the wipe covers the room the table has, not that size.
    if (status == EFI_SUCCESS) {
        *taken = size;
    } else {
        memset(bytes, 0, capacity);
        *taken = 0;
    }
    return status;
}

void report_seed_failure(const seed_table* previous) {
    efi_log(EFI_LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    if (previous != nullptr) efi_log(EFI_LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS efi_get_random_bytes(u64 size, void* buffer) {
    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS status = efi_bs_locate_protocol(EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
    if (status != EFI_SUCCESS) return status;
    return efi_rng_get_rng(rng, nullptr, size, static_cast<u8*>(buffer));
}

EFI_STATUS efi_install_seed_table() {
    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS status = efi_bs_locate_protocol(EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
    bool have_rng = status == EFI_SUCCESS;

    // Only the size the probe reports is used; without the variable it stays 0.
    u64 variable_size = 0;
    (void)efi_get_variable(SEED_VARIABLE_NAME, SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
    if (!have_rng && variable_size == 0) return status;

    auto* previous = static_cast<seed_table*>(efi_lookup_config_table(SEED_TABLE_GUID));
    u64 previous_size = previous != nullptr && previous->seed_size <= SEED_MERGE_LIMIT ? previous->seed_size : 0;

    u64 rng_size = have_rng ? SEED_RNG_BYTES : 0;
    bool too_large = variable_size >= SEED_CAPACITY_LIMIT;
    u64 capacity = too_large ? SEED_CAPACITY_LIMIT : rng_size + variable_size + previous_size;
    too_large = too_large || capacity >= SEED_CAPACITY_LIMIT;
    void* buffer = nullptr;
    status = efi_bs_allocate_pool(EfiACPIReclaimMemory,
                                  too_large ? UNSATISFIABLE_POOL_SIZE : sizeof(seed_table) + capacity, &buffer);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        return status;
    }
    auto* table = static_cast<seed_table*>(buffer);

    u64 used = 0;
    if (have_rng) {
        status = read_rng_bytes(rng, table->seed_bytes);
        if (status == EFI_SUCCESS) used = SEED_RNG_BYTES;
    }
    if (variable_size != 0) {
        u64 taken = 0;
        status = take_variable_seed(table->seed_bytes + used, variable_size, &taken);
        used += taken;
    }
    if (used != 0) {
        if (previous_size != 0) {
            memcpy(table->seed_bytes + used, previous->seed_bytes, previous_size);
            used += previous_size;
        }
        table->seed_size = u32(used);
        status = efi_bs_install_configuration_table(SEED_TABLE_GUID, table);
        if (status == EFI_SUCCESS) {
            if (previous_size != 0) {
                memset(previous->seed_bytes, 0, previous_size);
                (void)efi_bs_free_pool(previous);
            }
            return EFI_SUCCESS;
        }
    }

    // Seed material never lingers in released memory.
    memset(table, 0, sizeof(seed_table) + capacity);
    (void)efi_bs_free_pool(table);
    report_seed_failure(previous);
    return status;
}
