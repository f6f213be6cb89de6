// The scripted boot random value (see fake_random.h).
#include "tests/fakes/fake_random.h"

#include <gtest/gtest.h>

#include "boot/placement/random.h"

namespace fake {
std::deque<u64> scripted_physical, scripted_virtual;
std::vector<std::string> random_purposes;
}  // namespace fake

u64 boot_random_u64(const char* purpose) {
    // The purpose is recorded before the queue is checked, so an unscripted call still shows up in
    // random_purposes.
    fake::random_purposes.push_back(purpose);
    // The text is compared, not the pointer; a purpose other than exactly "Physical" draws from
    // scripted_virtual.
    std::deque<u64>& script = std::string(purpose) == "Physical" ? fake::scripted_physical : fake::scripted_virtual;
    if (script.empty()) {
        ADD_FAILURE() << "unscripted boot_random_u64(\"" << purpose << "\")";
        return 0;
    }
    u64 value = script.front();
    script.pop_front();
    return value;
}
