// The stub's SMBIOS reading through the fake firmware's SMBIOS protocol: up to eight records of
// input-chosen types, formatted areas (from the bare header up) and string sets (empty strings
// too, which end a set early), each record in a buffer of exactly its bytes up to its closing
// double NUL, so ASan sees a read past it. The record lookup must give the first record of the
// type; every string number must name the string it numbers in the set (0 and numbers past the
// set name none); the macOS announcement must be made only on the listed product names.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_smbios_apple.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_periph.h"

namespace {

struct record_plan {
    u8 type;
    std::vector<std::string> strings;  // as the set reads: up to the first empty string
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::efi_reset();
    fake::periph_reset();
    fake::efi_firmware& fw = fake::efi();
    fake::efi_smbios& smbios = fake::make_smbios();
    bool installed = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    std::vector<record_plan> plans;
    size_t records = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < records; ++i) {
        record_plan plan;
        plan.type = in.ConsumeBool() ? SMBIOS_TYPE_SYSTEM_INFORMATION : in.ConsumeIntegral<u8>();
        std::vector<u8> formatted = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<size_t>(0, 251));
        std::vector<std::string> strings;
        size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
        bool ended = false;
        for (size_t s = 0; s < count; ++s) {
            std::string text;
            if (in.ConsumeBool())
                text = apple_set_os_models[in.ConsumeIntegralInRange<u32>(0, APPLE_SET_OS_MODEL_COUNT - 1)];
            else
                text = in.ConsumeRandomLengthString(40);
            text = text.substr(0, text.find('\0'));
            strings.push_back(text);
            if (text.empty()) ended = true;
            if (!ended) plan.strings.push_back(text);
        }
        smbios.add(plan.type, formatted, strings);
        // The record's own buffer: exactly its bytes, no slack behind the double NUL.
        smbios.records.back().shrink_to_fit();
        plans.push_back(std::move(plan));
    }
    if (installed) fw.add_protocol(EFI_SMBIOS_PROTOCOL_GUID, &smbios.protocol);
    bool set_os = in.ConsumeBool();
    u64 set_os_version = in.ConsumeIntegralInRange<u64>(0, 3);
    fake::efi_apple_set_os* announcement = nullptr;
    if (set_os) {
        announcement = &fake::make_apple_set_os(set_os_version);
        fw.add_protocol(APPLE_SET_OS_GUID, &announcement->protocol);
    }

    u8 type = in.ConsumeBool() ? SMBIOS_TYPE_SYSTEM_INFORMATION : in.ConsumeIntegral<u8>();
    const EFI_SMBIOS_TABLE_HEADER* record = efi_smbios_find_record(type);
    size_t first = 0;
    while (first < plans.size() && plans[first].type != type) ++first;
    if (!installed) first = plans.size();  // no protocol: no record
    if (first == plans.size()) {
        if (record) std::abort();
    } else {
        if (record != reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER*>(smbios.records[first].data())) std::abort();
        for (unsigned number = 0; number < 256; ++number) {
            u8 n = u8(number);
            const char* s = efi_smbios_string(record, &n);
            const auto& strings = plans[first].strings;
            if (number == 0 || number > strings.size()) {
                if (s) std::abort();
            } else if (!s || strings[number - 1] != s) {
                std::abort();
            }
        }
    }

    efi_apple_set_os_quirk();
    if (announcement && !announcement->calls.empty()) {
        // Announced: the first System Information record's product name is a listed model.
        size_t info = 0;
        while (installed && info < plans.size() && plans[info].type != SMBIOS_TYPE_SYSTEM_INFORMATION) ++info;
        if (info == plans.size()) std::abort();
        const std::vector<u8>& bytes = smbios.records[info];
        u8 number = bytes[SMBIOS_SYSTEM_PRODUCT_NAME_OFFSET];
        if (number == 0 || number > plans[info].strings.size()) std::abort();
        const std::string& name = plans[info].strings[number - 1];
        bool listed = false;
        for (const char* model : apple_set_os_models) listed |= name == model;
        if (!listed) std::abort();
    }
    return 0;
}
