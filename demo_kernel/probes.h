// Layout shared by the demo kernel's assembly fixtures (entry.S) and its checks (kernel.cpp).
// Plain macros so that the assembler reads them too.
#pragma once

// Probe targets: one in each kind of section (text, read-only data, data, bss), in that order.
#define PROBE_COUNT 4
