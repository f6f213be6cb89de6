// The Secure Boot reading and the memory-overwrite request against the fake firmware's
// variable store: which variables decide the state, which are read at all, the one message,
// and the exact write of the request.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_secure_boot.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_efi.h"

namespace {

// Each Secure Boot case fills the fake firmware's variable store, calls efi_secure_boot_state once
// and compares the state, the number of GetVariable calls and the console text. The read count
// shows how far the decision went: one read stops at SecureBoot, two at SetupMode, and three reach
// MokSBStateRT. The memory-overwrite tests call efi_request_memory_overwrite the same way and then
// look at the store and the call counts. Both groups work on the fake's shared state, so efi_reset
// has to come before variables are set or failures are scripted.
constexpr u32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr u32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct byte_variable {
    u8 value;
    // Volatile unless a case says otherwise. Only the mok_state entries spell attributes out,
    // because there the non-volatile bit changes the outcome.
    u32 attributes = BS_RT;
};

struct secure_boot_case {
    const char* name;
    // An empty optional leaves the variable out of the store, which is a different case from a
    // variable holding 0.
    std::optional<byte_variable> secure_boot, setup_mode, mok_state;
    EFI_STATUS secure_boot_failure = EFI_SUCCESS;  // scripted answer of the first GetVariable
    u8 state;
    // Counts calls, not successes: a case with only SecureBoot set to 1 still expects 3, although
    // the other two reads find nothing.
    long variable_reads;
    std::string console;
};

const std::string ENABLED_MESSAGE = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// The rows also pin the order of the reads. ValueZeroIsDisabled expects 2, so SetupMode is fetched
// even when SecureBoot holds 0, while an absent or failing SecureBoot ends the work after 1.
const secure_boot_case SECURE_BOOT_CASES[] = {
    {.name = "NoSecureBootVariableReadsNothingElse", .setup_mode = byte_variable{1}, .mok_state = byte_variable{1},
     .state = SECURE_BOOT_DISABLED, .variable_reads = 1, .console = ""},
    {.name = "EnforcedWithoutSetupModeOrShim", .secure_boot = byte_variable{1}, .state = SECURE_BOOT_ENABLED,
     .variable_reads = 3, .console = ENABLED_MESSAGE},
    {.name = "AnyNonZeroValueEnforces", .secure_boot = byte_variable{2}, .state = SECURE_BOOT_ENABLED,
     .variable_reads = 3, .console = ENABLED_MESSAGE},
    {.name = "ValueZeroIsDisabled", .secure_boot = byte_variable{0}, .state = SECURE_BOOT_DISABLED,
     .variable_reads = 2, .console = ""},
    {.name = "SetupModeDisables", .secure_boot = byte_variable{1}, .setup_mode = byte_variable{1},
     .state = SECURE_BOOT_DISABLED, .variable_reads = 2, .console = ""},
    {.name = "SetupModeZeroKeepsItEnabled", .secure_boot = byte_variable{1}, .setup_mode = byte_variable{0},
     .state = SECURE_BOOT_ENABLED, .variable_reads = 3, .console = ENABLED_MESSAGE},
    {.name = "VolatileShimStateDisables", .secure_boot = byte_variable{1}, .mok_state = byte_variable{1, BS_RT},
     .state = SECURE_BOOT_DISABLED, .variable_reads = 3, .console = ""},
    {.name = "NonVolatileShimStateIsNotBelieved", .secure_boot = byte_variable{1},
     .mok_state = byte_variable{1, NV_BS_RT}, .state = SECURE_BOOT_ENABLED, .variable_reads = 3,
     .console = ENABLED_MESSAGE},
    {.name = "ShimStateOtherThanOneChangesNothing", .secure_boot = byte_variable{1},
     .mok_state = byte_variable{2, BS_RT}, .state = SECURE_BOOT_ENABLED, .variable_reads = 3,
     .console = ENABLED_MESSAGE},
    {.name = "DeviceErrorIsUnknown", .secure_boot = byte_variable{1}, .secure_boot_failure = EFI_DEVICE_ERROR,
     .state = SECURE_BOOT_UNKNOWN, .variable_reads = 1,
     .console = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
};

// Every case on both widths: the 64-bit fake firmware and the same behind its IA32 view.
class SecureBootState : public ::testing::TestWithParam<std::tuple<secure_boot_case, fake::efi_width>> {
protected:
    // The console comparison depends on this global threshold, so every case starts from the
    // default and not from what an earlier test left in it.
    SecureBootState() { efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT; }
    // Default member initialisers run before the constructor body, so the firmware is already
    // reset to the case's width when the test body fills the store.
    fake::efi_firmware& fw = fake::efi_reset(std::get<1>(GetParam()));
};

void put(fake::efi_firmware& fw, const std::u16string& name, const EFI_GUID& vendor,
         const std::optional<byte_variable>& v) {
    if (v) fw.set_variable(name, vendor, v->attributes, {v->value});
}

TEST_P(SecureBootState, FollowsTheVariables) {
    const secure_boot_case& c = std::get<0>(GetParam());
    put(fw, u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
    put(fw, u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
    put(fw, u"MokSBStateRT", SHIM_LOCK_GUID, c.mok_state);
    // The stub's first read is SecureBoot, so that read takes the failure although the variable is
    // present with value 1. An error must therefore not be treated as absence, which would give
    // the disabled state.
    if (c.secure_boot_failure != EFI_SUCCESS) fw.fail_next("GetVariable", c.secure_boot_failure);

    EXPECT_EQ(efi_secure_boot_state(), c.state);
    EXPECT_EQ(fw.count("GetVariable"), c.variable_reads);
    EXPECT_EQ(fw.console_text(), c.console);
    // Working out the state must leave the variable store unwritten.
    EXPECT_EQ(fw.count("SetVariable"), 0);
}

INSTANTIATE_TEST_SUITE_P(Variables, SecureBootState,
                         ::testing::Combine(::testing::ValuesIn(SECURE_BOOT_CASES),
                                            ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32)),
                         [](const auto& info) {
                             // Test names within a suite must be unique, so the width is appended:
                             // ten cases on two widths give twenty names, such as
                             // SetupModeDisables_ia32.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == fake::efi_width::ia32 ? "_ia32" : "_x64");
                         });

// A "SecureBoot" variable of more than one byte cannot be read into the one-byte buffer: that is
// a failure other than absence, so the state is unknown rather than guessed.
TEST(SecureBootStateSize, OversizedVariableIsUnknown) {
    fake::efi_firmware& fw = fake::efi_reset();
    efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;
    // The first byte is 1, so a reader that ignored the size error and judged a partial copy could
    // answer enabled.
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1, 0});
    EXPECT_EQ(efi_secure_boot_state(), SECURE_BOOT_UNKNOWN);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
}

// ---- efi_request_memory_overwrite ------------------------------------------------------------

const std::u16string MOR_NAME = u"MemoryOverwriteRequestControl";

class MemoryOverwriteRequest : public ::testing::TestWithParam<fake::efi_width> {};
INSTANTIATE_TEST_SUITE_P(Widths, MemoryOverwriteRequest,
                         ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

TEST_P(MemoryOverwriteRequest, AbsentVariableIsNotCreated) {
    fake::efi_firmware& fw = fake::efi_reset(GetParam());
    efi_request_memory_overwrite();
    // The single read is the probe for existence; its not-found answer ends the request before any
    // write.
    EXPECT_EQ(fw.count("GetVariable"), 1);
    EXPECT_EQ(fw.count("SetVariable"), 0);
    EXPECT_EQ(fw.variable(MOR_NAME, MEMORY_ONLY_RESET_CONTROL_GUID), nullptr);
}

TEST_P(MemoryOverwriteRequest, PresentVariableBecomesOneByteOne) {
    // The three starting contents are a cleared request, one already set, and a two-byte value
    // that shows the write replaces the length as well as the value.
    for (std::vector<u8> before : {std::vector<u8>{0}, std::vector<u8>{1}, std::vector<u8>{0x10, 0x20}}) {
        // Reset inside the loop, so that the variable and console text of one starting value
        // cannot satisfy the checks of the next.
        fake::efi_firmware& fw = fake::efi_reset(GetParam());
        efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;
        fw.set_variable(MOR_NAME, MEMORY_ONLY_RESET_CONTROL_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, before);
        efi_request_memory_overwrite();
        const fake::efi_variable* v = fw.variable(MOR_NAME, MEMORY_ONLY_RESET_CONTROL_GUID);
        ASSERT_NE(v, nullptr);
        // 7 is non-volatile (1), boot-service access (2) and runtime access (4). The variable
        // started with boot-service access alone, so the attributes come from the request and are
        // not carried over.
        EXPECT_EQ(v->attributes, 7u);
        EXPECT_EQ(v->data, std::vector<u8>{1});
        EXPECT_EQ(fw.console_text(), "");
    }
}

// A probe that fails for another reason than absence still leads to the write, and a failing
// write is silent.
TEST_P(MemoryOverwriteRequest, OtherProbeFailuresStillWriteAndWriteFailureIsSilent) {
    fake::efi_firmware& fw = fake::efi_reset(GetParam());
    efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;
    // The variable is not in the store either, so what separates this from the absent case is the
    // status of the probe: a device error does not stop the write.
    fw.fail_next("GetVariable", EFI_DEVICE_ERROR);
    fw.fail_next("SetVariable", EFI_WRITE_PROTECTED);
    efi_request_memory_overwrite();
    // The refused write is counted too, so 1 also shows that it is not retried.
    EXPECT_EQ(fw.count("SetVariable"), 1);
    EXPECT_EQ(fw.console_text(), "");
}

}  // namespace
