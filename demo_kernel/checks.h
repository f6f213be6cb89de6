// The demo kernel's checks of what it received, as functions of the boot information page and
// the memory it names alone: the kernel runs them on the real hand-over, the host tests on
// pages built in host memory (a physical address is a pointer on both).
//
// Each road promises its own things, and a check that a road does not promise is skipped with
// the reason, so that the log shows what was and was not checked:
// - the EFI stub's own tables (the final memory map installed as a configuration table) only
//   when the stub left the firmware; a loader that calls ExitBootServices itself fills the
//   hand-off block with its own map;
// - a palette mode by the palette rule (every colour field as wide as the DAC, at position 0),
//   a direct-colour mode by its fields;
// - the command line up to the CMDLINE_MAX_LENGTH bytes this kernel reads, whatever the loader
//   passed beyond them;
// - an absent initrd when the test gave none.
//
// The kernel calls these once its virtual base is mapped, so constants and string literals are
// read where they were linked; the names are only passed on to the reporter.
#pragma once

#include "include/boot_info.h"
#include "include/efi/tables.h"
#include "include/types.h"

// Where the results go. check: a check's outcome (the kernel prints "<name>: ok" or ends the
// boot with "KERNEL FAIL: <name>"), returns passed; skipped: a check this road does not
// promise, with why; note: a fact the log shows ("<what>: <value>").
struct witness_reporter {
    bool (*check)(bool passed, const char* name);
    void (*skipped)(const char* name, const char* why);
    void (*note)(const char* what, const char* value);
};

// Who left the firmware: nobody (a BIOS road, no hand-off block), a 32-bit firmware (whose
// tables this kernel does not read), the EFI stub, or a loader that called ExitBootServices
// itself.
enum class firmware_road { none, firmware_32bit, stub, loader };

// The sign of the stub's hand-over: the stub built the page itself (its loader kind), or it
// installed its final memory map as a configuration table, which it does right before it
// leaves the firmware and which no loader does.
[[nodiscard]] firmware_road witness_firmware_road(const boot_info_page& info);

// The configuration table under guid, through the system table that a 64-bit hand-off block
// names; null when there is none.
[[nodiscard]] const void* witness_firmware_table(const boot_info_page& info, EFI_GUID guid);

// The loader header's signature, on every page but the one the stub built itself (which carries
// only the stub's fields).
[[nodiscard]] bool witness_loader_header(const boot_info_page& info, const witness_reporter& r);

// The command line: present, and NUL-terminated within the CMDLINE_MAX_LENGTH bytes this
// kernel reads (a longer line is taken as its first CMDLINE_MAX_LENGTH bytes, with a note).
// Copies what the kernel reads into text (NUL-terminated); false when a check failed.
constexpr u32 WITNESS_CMDLINE_BYTES = CMDLINE_MAX_LENGTH + 1;
[[nodiscard]] bool witness_command_line(const boot_info_page& info, char text[WITNESS_CMDLINE_BYTES],
                                        const witness_reporter& r);

// The memory table: 1 to 128 ranges, a usable one among them, none overlapping.
[[nodiscard]] bool witness_memory_table(const boot_info_page& info, const witness_reporter& r);

// [start, end) lies in usable ranges of the table (adjacent ones count as one).
[[nodiscard]] bool witness_in_usable_memory(const boot_info_page& info, u64 start, u64 end);
// Bytes of the table's usable ranges.
[[nodiscard]] u64 witness_usable_bytes(const boot_info_page& info);

// The initrd the test gave as expected_size bytes: recorded with that size at a non-zero
// address; none given (0): none recorded (address 0 on the stub's road, or an empty one a
// loader placed).
[[nodiscard]] bool witness_initrd_size(const boot_info_page& info, u64 expected_size, const witness_reporter& r);

// The hand-off block against what the road promises: on the stub's road the final memory map
// table as the block names it; on both roads that leave a 64-bit firmware the memory table
// against the map the block names (no more ranges than it, exactly its RAM). Skips what the
// road does not promise, with why.
[[nodiscard]] bool witness_firmware_handover(const boot_info_page& info, const witness_reporter& r);

// Colour layout of a VESA frame buffer: a palette mode (8 bits or fewer) carries the DAC's
// width (6 or 8 bits) in every colour field at position 0; a direct-colour mode has red, green
// and blue fields inside the pixel that do not overlap.
[[nodiscard]] bool witness_colour_layout(const screen_description& s, const witness_reporter& r);
[[nodiscard]] inline bool witness_is_palette_mode(const screen_description& s) { return s.frame_depth <= 8; }
