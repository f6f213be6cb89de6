// Protocol instances for the fake firmware (fake_efi.h) that the initrd and measurement tests
// install into its protocol database: a volume of files (simple file system and file
// protocols), a boot loader's LoadFile2 initrd provider, the device-path-from-text protocol,
// and the TCG2 and confidential-computing measurement protocols. Each records what the stub
// asked of it. Calls go into efi().calls under their UEFI names ("OpenVolume", "Open", "Read",
// "GetInfo", "Close", "LoadFile", "HashLogExtendEvent", "GetEventLog", "MapPcrToMrIndex") and
// honour efi().fail_next(name, status) like the fake's own services.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "include/efi/file.h"
#include "include/efi/image.h"
#include "include/efi/measure.h"
#include "tests/fakes/fake_efi.h"

namespace fake {

struct efi_volume;

// One open file or root directory of a volume.
struct efi_open_file {
    EFI_FILE_PROTOCOL protocol;  // first: the instance the stub holds
    efi_volume* volume;
    std::u16string name;  // empty for the root
    u64 position = 0;
    bool open = true;
};

// A volume: file names exactly as the stub opens them ('\' separated) and their bytes.
struct efi_volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first
    std::map<std::u16string, std::vector<u8>> files;
    std::deque<efi_open_file> handles;  // every root and file ever opened
    std::vector<std::u16string> opened;  // names passed to Open, in order
    std::vector<u64> read_requests;      // byte counts asked by each Read
    u64 read_limit = ~0ull;              // most bytes one Read delivers (0: reads deliver nothing)
    std::map<std::u16string, EFI_STATUS> read_failures;  // Read answer for these files
    long open_count() const;             // roots and files not yet closed
};

// A boot loader's initrd behind LoadFile2: answers the size probe with probe_status and the
// size of data; a load fills the buffer and reports loaded_size (data.size() unless set).
struct efi_load_file2_provider {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first
    std::vector<u8> data;
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
    long long loaded_size = -1;
    std::vector<const EFI_DEVICE_PATH_PROTOCOL*> paths;  // FilePath of every call
};

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: the device path (bytes) for each known text.
struct efi_path_from_text {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol;  // first
    std::map<std::u16string, std::vector<u8>> paths;
    std::vector<std::u16string> converted;  // every text asked for
};

// What HashLogExtendEvent was given.
struct efi_measurement {
    u64 flags;
    u64 data;
    u64 data_size;
    std::vector<u8> record;  // the event record, Size bytes
};

// The firmware's answer to GetEventLog for one format.
struct efi_event_log_answer {
    EFI_STATUS status = EFI_SUCCESS;
    u64 location = 0;
    u64 last_entry = 0;
};

struct efi_measurer {
    std::vector<efi_measurement> measurements;
    EFI_STATUS hash_status = EFI_SUCCESS;
    std::map<u32, efi_event_log_answer> logs;  // by format; a format not listed: EFI_INVALID_PARAMETER
};

struct efi_tcg2 {
    EFI_TCG2_PROTOCOL protocol;  // first
    efi_measurer m;
};

struct efi_cc_measurement {
    EFI_CC_MEASUREMENT_PROTOCOL protocol;  // first
    efi_measurer m;
    u32 mr_index = 0;  // MapPcrToMrIndex answer for PCR 9 (other PCRs: EFI_INVALID_PARAMETER)
};

// New instances, owned by the current fake firmware's lifetime holder below; add_protocol or
// install them into efi() as the test needs.
efi_volume& make_volume();
efi_load_file2_provider& make_load_file2_provider();
efi_path_from_text& make_path_from_text();
efi_tcg2& make_tcg2();
efi_cc_measurement& make_cc_measurement();
// Forgets every instance (call after efi_reset, before making new ones).
void reset_media();

// Device-path builders: nodes as bytes, ended by the end-of-entire-path node.
std::vector<u8> device_path_node(u8 type, u8 sub_type, const std::vector<u8>& payload);
std::vector<u8> file_path_node(const std::u16string& text);  // Type 4, SubType 4, NUL included
std::vector<u8> end_of_path();

}  // namespace fake
