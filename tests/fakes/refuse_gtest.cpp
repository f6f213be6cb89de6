// In GoogleTest runs a refused fake access fails the current test.
#include <gtest/gtest.h>

#include "tests/fakes/fake_hw.h"

void fake::refuse(const std::string& what) { ADD_FAILURE() << "fake hardware: unexpected " << what; }
