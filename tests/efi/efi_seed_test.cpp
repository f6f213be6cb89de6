// The firmware seed against the fake firmware and a small fake RNG protocol: which sources end
// up in the seed table and in which order, the merge of a boot loader's table, the deletion of
// the variable, the wipe of seed material on every failure, and the messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_seed.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"

namespace {

// The RNG protocol: answers per algorithm, fills with a recognisable pattern.
struct rng_fake {
    // Zeroed except for GetRNG, which the EfiSeed constructor fills in.
    EFI_RNG_PROTOCOL protocol{};
    EFI_STATUS raw_status = EFI_SUCCESS;
    EFI_STATUS default_status = EFI_SUCCESS;
    std::vector<std::pair<bool, u64>> calls;  // (raw algorithm, length)
};
// fake_get_rng is a plain function that ignores its protocol argument, so it finds the running
// test's rng_fake through this pointer. The fixture has to set it before the stub asks for random
// bytes.
rng_fake* active_rng;

// The three sources start at different values, so the bytes of an installed table show which
// source supplied them and in which order.
constexpr u8 RNG_PATTERN = 0xa0;
constexpr u8 VARIABLE_PATTERN = 0x50;
constexpr u8 PREVIOUS_PATTERN = 0x30;

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL*, const EFI_RNG_ALGORITHM* algorithm, UINTN length, u8* value) {
    // A null algorithm pointer asks for the firmware's default algorithm; a non-null one must be
    // the raw algorithm here.
    bool raw = algorithm != nullptr;
    if (raw) EXPECT_TRUE(same_guid(*algorithm, EFI_RNG_ALGORITHM_RAW));
    // Recorded before the status is chosen, so refused requests show up in the list as well.
    active_rng->calls.push_back({raw, length});
    EFI_STATUS status = raw ? active_rng->raw_status : active_rng->default_status;
    // On failure the buffer stays untouched, so RNG_PATTERN bytes in a table prove a successful
    // request.
    if (status == EFI_SUCCESS)
        for (u64 i = 0; i < length; i++) value[i] = u8(RNG_PATTERN + i);
    return status;
}

std::vector<u8> pattern(u8 first, u64 size) {
    std::vector<u8> bytes(size);
    // The value wraps at 256: starting from 0x30, byte 208 is 0. The tests that count non-zero
    // bytes use sizes too short to reach a wrap.
    for (u64 i = 0; i < size; i++) bytes[i] = u8(first + i);
    return bytes;
}

// Every FreePool of the stub is checked here for seed material left in the block.
std::vector<std::pair<void*, u64>>* freed_blocks;
decltype(EFI_BOOT_SERVICES::FreePool) real_free_pool;
EFI_STATUS EFIAPI checking_free_pool(void* buffer) {
    auto& pool = fake::efi().pool;
    auto it = pool.find(buffer);
    // A pointer the pool does not know has no recorded size to scan, so it goes straight to the
    // real function.
    if (it != pool.end()) {
        const auto* bytes = static_cast<const u8*>(buffer);
        u64 nonzero = 0;
        // Scans the whole block, size word included, so a fully zeroed table gives 0.
        for (u64 i = 0; i < it->second.size; i++) nonzero += bytes[i] != 0;
        freed_blocks->push_back({buffer, nonzero});
    }
    // The real free comes last because the scan needs the block and its pool entry to exist still.
    return real_free_pool(buffer);
}

// On both widths: the 64-bit fake firmware and the same behind its IA32 view.
class EfiSeed : public ::testing::TestWithParam<fake::efi_width> {
protected:
    EfiSeed() {
        efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;
        rng.protocol.GetRNG = fake_get_rng;
        active_rng = &rng;
        freed_blocks = &freed;
        // Saved before the hook replaces it; in the other order checking_free_pool would call
        // itself.
        real_free_pool = fw.boot_services.FreePool;
        fw.boot_services.FreePool = checking_free_pool;
    }
    void add_rng() { fw.add_protocol(EFI_RNG_PROTOCOL_GUID, &rng.protocol); }
    void add_variable(u64 size) {
        fw.set_variable(SEED_VARIABLE_NAME, SEED_TABLE_GUID, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                        pattern(VARIABLE_PATTERN, size));
    }
    // A boot loader's seed table, in the fake's pool so that the stub may free it.
    seed_table* add_previous(u32 size) {
        void* block = nullptr;
        // The extra 4 bytes hold the seed_size word in front of the seed bytes.
        EXPECT_EQ(fw.boot_services.AllocatePool(EfiACPIReclaimMemory, 4 + size, &block), EFI_SUCCESS);
        auto* table = static_cast<seed_table*>(block);
        table->seed_size = size;
        std::vector<u8> bytes = pattern(PREVIOUS_PATTERN, size);
        std::memcpy(table->seed_bytes, bytes.data(), size);
        fw.install_table(SEED_TABLE_GUID, table);
        // Drops the calls made while setting up, so that a later count of AllocatePool covers the
        // stub alone.
        fw.calls.clear();
        return table;
    }
    const seed_table* installed() const { return static_cast<const seed_table*>(fw.table(SEED_TABLE_GUID)); }
    std::vector<u8> installed_bytes() const {
        const seed_table* t = installed();
        // A missing table reads as an empty vector, so a comparison fails cleanly instead of
        // following a null pointer.
        return t ? std::vector<u8>(t->seed_bytes, t->seed_bytes + t->seed_size) : std::vector<u8>{};
    }
    bool previous_freed(const seed_table* previous) const { return fw.pool.count(const_cast<seed_table*>(previous)) == 0; }

    // Initialised before the constructor body, which matters because the body patches FreePool in
    // the tables this reset has just prepared.
    fake::efi_firmware& fw = fake::efi_reset(GetParam());
    rng_fake rng;
    std::vector<std::pair<void*, u64>> freed;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiSeed, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

const std::string SEED_WARNING = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Carries no line end, unlike SEED_WARNING. The console text is compared exactly, so the two
// strings must match the output character for character.
const std::string RETAIN_WARNING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

std::vector<u8> concat(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- efi_get_random_bytes ----------------------------------------------------------------------

TEST_P(EfiSeed, RandomBytesUseTheDefaultAlgorithm) {
    add_rng();
    u64 seed = 0;
    EXPECT_EQ(efi_get_random_bytes(sizeof seed, &seed), EFI_SUCCESS);
    ASSERT_EQ(rng.calls.size(), 1u);
    // false stands for the null algorithm pointer: the plain byte request goes directly to the
    // default algorithm and does not try the raw one first.
    EXPECT_EQ(rng.calls[0], std::make_pair(false, u64(8)));
    std::vector<u8> expected = pattern(RNG_PATTERN, 8);
    EXPECT_EQ(std::memcmp(&seed, expected.data(), 8), 0);

    // The second half checks that the protocol's own error status reaches the caller unchanged.
    rng.default_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_get_random_bytes(sizeof seed, &seed), EFI_DEVICE_ERROR);
}

TEST_P(EfiSeed, RandomBytesWithoutProtocolReportTheLookup) {
    u64 seed = 0;
    EXPECT_EQ(efi_get_random_bytes(sizeof seed, &seed), EFI_NOT_FOUND);
    EXPECT_TRUE(rng.calls.empty());
}

// ---- efi_install_seed_table: the sources -------------------------------------------------------

TEST_P(EfiSeed, ProtocolAloneGivesItsRawBytes) {
    add_rng();
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_bytes(), pattern(RNG_PATTERN, 32));
    EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, u64>>{{true, 32}}));
    EXPECT_EQ(fw.pool.at(const_cast<seed_table*>(installed())).type, EfiACPIReclaimMemory);
    // With neither a variable nor an earlier table, the block is exactly the 4-byte size word plus
    // 32 RNG bytes, 36 in all.
    EXPECT_EQ(fw.pool.at(const_cast<seed_table*>(installed())).size, 4u + 32);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiSeed, UnsupportedRawAlgorithmFallsBackToTheDefault) {
    add_rng();
    rng.raw_status = EFI_UNSUPPORTED;
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    // The fallback asks for the full 32 bytes again, since the refused request delivered none.
    EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, u64>>{{true, 32}, {false, 32}}));
    EXPECT_EQ(installed_bytes(), pattern(RNG_PATTERN, 32));
}

// Only EFI_UNSUPPORTED earns the second request; another raw failure leaves the RNG out.
TEST_P(EfiSeed, OtherRawFailureIsNotRetried) {
    add_rng();
    add_variable(16);
    rng.raw_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(rng.calls.size(), 1u);
    // The failed RNG leaves no gap: the variable's 16 bytes start at offset 0 of the seed, and one
    // working source is enough for success.
    EXPECT_EQ(installed_bytes(), pattern(VARIABLE_PATTERN, 16));
}

TEST_P(EfiSeed, VariableIsReadDeletedAndPlacedFirstWhenTheProtocolFails) {
    add_rng();
    add_variable(64);
    rng.raw_status = EFI_UNSUPPORTED;
    // Both the raw request and its fallback fail, so the variable is the only source left.
    rng.default_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_bytes(), pattern(VARIABLE_PATTERN, 64));
    // Deleted once it was read, so the same seed is not used for a second boot.
    EXPECT_EQ(fw.variable(SEED_VARIABLE_NAME, SEED_TABLE_GUID), nullptr);
}

TEST_P(EfiSeed, VariableWithoutProtocolIsEnough) {
    add_variable(20);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_bytes(), pattern(VARIABLE_PATTERN, 20));
    // Without the protocol no room is set aside for RNG bytes, so the block is 24 bytes and not
    // 56.
    EXPECT_EQ(fw.pool.at(const_cast<seed_table*>(installed())).size, 4u + 20);
}

TEST_P(EfiSeed, ProtocolBytesComeBeforeTheVariable) {
    add_rng();
    add_variable(8);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_bytes(), concat(pattern(RNG_PATTERN, 32), pattern(VARIABLE_PATTERN, 8)));
}

// A seed that stays in the variable store would be handed out again next boot: it is wiped.
TEST_P(EfiSeed, UndeletableVariableIsWipedAndNotCounted) {
    add_rng();
    add_variable(24);
    // Deleting a variable is itself a SetVariable call, so this makes the deletion fail after the
    // seed was read.
    fw.fail_next("SetVariable", EFI_WRITE_PROTECTED);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    const seed_table* t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(installed_bytes(), pattern(RNG_PATTERN, 32));
    // The block was sized for both sources, 4 + 32 + 24 = 60 bytes, while seed_size reports only
    // the 32 RNG bytes. The 24 bytes behind them must be zero even though they lie outside the
    // reported seed.
    EXPECT_EQ(fw.pool.at(const_cast<seed_table*>(t)).size, 4u + 32 + 24);
    EXPECT_EQ(std::vector<u8>(t->seed_bytes + 32, t->seed_bytes + 56), std::vector<u8>(24, 0));
    EXPECT_NE(fw.variable(SEED_VARIABLE_NAME, SEED_TABLE_GUID), nullptr);
}

// ---- the boot loader's table -------------------------------------------------------------------

TEST_P(EfiSeed, SmallPreviousTableIsMergedLastThenWipedAndFreed) {
    add_rng();
    seed_table* previous = add_previous(40);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_bytes(), concat(pattern(RNG_PATTERN, 32), pattern(PREVIOUS_PATTERN, 40)));
    EXPECT_TRUE(previous_freed(previous));
    // One free only: the new table stays allocated because the configuration table now points to
    // it.
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].first, previous);
    EXPECT_EQ(freed[0].second, 1u);  // only the size word (40) was left: the seed bytes were wiped
}

TEST_P(EfiSeed, PreviousTableAtTheMergeLimitIsMerged) {
    add_rng();
    // 512 bytes are still merged, giving 32 + 512 = 544, while the 600 bytes of the next test are
    // not.
    add_previous(512);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed()->seed_size, 32u + 512);
}

TEST_P(EfiSeed, LargePreviousTableIsNeitherMergedNorFreed) {
    add_rng();
    seed_table* previous = add_previous(600);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_bytes(), pattern(RNG_PATTERN, 32));
    // The block keeps its contents and its allocation, although the firmware's table entry now
    // leads to the new seed.
    EXPECT_FALSE(previous_freed(previous));
    EXPECT_EQ(previous->seed_size, 600u);
    EXPECT_EQ(previous->seed_bytes[0], PREVIOUS_PATTERN);
}

TEST_P(EfiSeed, PreviousTableAloneIsLeftAloneSilently) {
    seed_table* previous = add_previous(40);
    // An earlier table does not count as a source by itself. With neither protocol nor variable
    // the stub gives up before allocating, and the loader's table stays installed.
    EXPECT_EQ(efi_install_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(fw.console_text(), "");
}

// ---- failures ----------------------------------------------------------------------------------

TEST_P(EfiSeed, NoSourceAtAllIsSilent) {
    EXPECT_EQ(efi_install_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiSeed, AllocationFailureWarnsAndReturnsItsStatus) {
    add_rng();
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_install_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n");
    // The table is allocated before the RNG is asked, so a failed allocation draws no random
    // bytes.
    EXPECT_TRUE(rng.calls.empty());
}

TEST_P(EfiSeed, EverySourceFailingWipesFreesAndKeepsThePreviousTable) {
    add_rng();
    add_variable(16);
    seed_table* previous = add_previous(40);
    rng.raw_status = EFI_DEVICE_ERROR;
    // The variable is read but cannot be deleted, so its bytes do not count, and with the RNG
    // refused no seed is left.
    fw.fail_next("SetVariable", EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_install_seed_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(previous->seed_size, 40u);
    EXPECT_EQ(previous->seed_bytes[0], PREVIOUS_PATTERN);
    // The second warning appears because an earlier table exists;
    // FailingInstallationWipesTheNewTable has none and expects SEED_WARNING alone.
    EXPECT_EQ(fw.console_text(), SEED_WARNING + RETAIN_WARNING);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].second, 0u);  // the new table, variable bytes included, was zeroed first
    EXPECT_EQ(fw.pool.size(), 1u);   // only the previous table is left
}

TEST_P(EfiSeed, FailingInstallationWipesTheNewTable) {
    add_rng();
    // The installation comes after the sources, so the new table already holds RNG bytes when it
    // fails and must be zeroed before it is freed.
    fw.fail_next("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_install_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_text(), SEED_WARNING);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].second, 0u);
    EXPECT_TRUE(fw.pool.empty());
}

// ---- variable sizes the probe cannot be trusted with -------------------------------------------

// GetVariable answering the probe with a scripted size and the read with BUFFER_TOO_SMALL and a
// larger one, as a variable that grows between the two calls (or lying firmware) would.
u64 probe_size, read_size;
// Tells the probe (call 0) from the read that follows. It is a global, so a test has to set it to
// 0 before each run of the stub.
int get_variable_calls;
EFI_STATUS EFIAPI shifting_get_variable(const CHAR16*, const EFI_GUID*, u32*, UINTN* size, void*) {
    *size = get_variable_calls++ == 0 ? probe_size : read_size;
    return EFI_BUFFER_TOO_SMALL;
}

TEST_P(EfiSeed, VariableGrowingAfterTheProbeIsWipedWithinTheTable) {
    add_rng();
    probe_size = 16;
    // The block has room for 4 + 32 + 16 = 52 bytes. A wipe that took its length from the second
    // answer would clear 4096 bytes and run past the end, so it has to use the probed 16.
    read_size = 4096;
    get_variable_calls = 0;
    fw.runtime_services.GetVariable = shifting_get_variable;
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_bytes(), pattern(RNG_PATTERN, 32));
    const seed_table* t = installed();
    EXPECT_EQ(std::vector<u8>(t->seed_bytes + 32, t->seed_bytes + 48), std::vector<u8>(16, 0));
    EXPECT_EQ(fw.count("SetVariable"), 0);  // an unread seed is not deleted
}

TEST_P(EfiSeed, AbsurdVariableSizesAreRefusedByTheAllocation) {
    // Added to the 4-byte size word in 64 bits, 2^64 - 4 would wrap to 0 and 2^64 - 1 to 3,
    // turning a huge request into a tiny one. 2^31 does not wrap and is simply too large. All
    // three must end as a failed allocation.
    for (u64 size : {u64(1) << 31, ~u64(0) - 3, ~u64(0)}) {
        SCOPED_TRACE(size);
        // A fresh firmware for each size keeps the console text and the pool of one round out of
        // the next.
        fake::efi_firmware& f = fake::efi_reset();
        f.runtime_services.GetVariable = shifting_get_variable;
        probe_size = read_size = size;
        get_variable_calls = 0;
        EXPECT_EQ(efi_install_seed_table(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(f.console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n");
        EXPECT_TRUE(f.pool.empty());
    }
}

}  // namespace
