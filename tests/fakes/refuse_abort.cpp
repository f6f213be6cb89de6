// In fuzz runs a refused fake access is a finding: abort so the fuzzer records the input.
#include <cstdio>
#include <cstdlib>

#include "tests/fakes/fake_hw.h"

void fake::refuse(const std::string& what) {
    std::fprintf(stderr, "fake hardware: unexpected %s\n", what.c_str());
    std::abort();
}
