// Memory acceptance on the unpacker side: the firmware's unaccepted-memory bitmap.
#pragma once

#include "include/types.h"

// True when the firmware installed an unaccepted-memory table and it is now in use.
bool unaccepted_table_locate();
// Accepts every still-unaccepted unit that [start, start + size) touches.
void accept_pending_range(u64 start, u64 size);
