#include "tests/setup/setup_fixture.h"
