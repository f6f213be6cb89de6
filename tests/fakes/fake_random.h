// A scripted boot random value for the tests that need to know a randomised placement in
// advance: a test linking fake_random.cpp replaces boot_random_u64 with answers it queued.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "include/types.h"

namespace fake {

// Answers for the "Physical" purpose and for every other purpose, taken from the front; a call
// with no answer queued fails the test and returns 0.
extern std::deque<u64> scripted_physical, scripted_virtual;
// Every purpose asked for, in order.
extern std::vector<std::string> random_purposes;

}  // namespace fake
