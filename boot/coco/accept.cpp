// Memory acceptance: this build supports no platform that leaves memory unaccepted (TDX and
// SEV-SNP guests), so the firmware table is never taken up and nothing is accepted.
#include "boot/coco/accept.h"

bool unaccepted_table_locate() { return false; }

void accept_pending_range(u64, u64) {}
