// The calls between the address-space code (boot/placement) and the confidential-guest code
// (boot/coco). Neither folder includes the other: each reaches what the other provides through
// these declarations, and the image (or a host test) links both.
#pragma once

#include "include/types.h"

// Provided by the identity maps, for the GHCB page: give the 4 KiB page holding address its own
// entry and clear the encryption bit / set it / clear the present bit. 0, or -ERR_NOMEM
// (nothing changed) when splitting a 2 MiB leaf found no table page.
[[nodiscard]] int mark_page_unencrypted(u64 address);
[[nodiscard]] int mark_page_encrypted(u64 address);
[[nodiscard]] int mark_page_absent(u64 address);
// Provided by the identity maps, for the SEV-SNP close of their set-up: maps [start rounded
// down to 2 MiB, end rounded up) in the tables in use; halts on failure.
void identity_map_region(u64 start, u64 end);

// Provided by the confidential-guest code, for the identity maps: under SEV-SNP, make the page
// private and validate it / rescind it and make it shared (nothing outside SEV-SNP).
void snp_page_to_private(u64 address);
void snp_page_to_shared(u64 address);
// Adds the mappings the kernel needs for the cc_blob and its CPUID table, checks the
// encryption bit, and returns top_table.
u64 sev_finish_identity_maps(u64 top_table);
// The last step of build_identity_maps: refuses SEV-SNP features this system does not support.
void snp_refuse_unsupported_features();

// Provided by the confidential-guest code, for the interrupt table: retires the GHCB page
// before the kernel is entered (encrypted, private and not present), and tells whether an
// address lies in it.
void ghcb_teardown();
bool ghcb_page_contains(u64 address);
