// Trust-domain (Intel TDX) guest support.
#pragma once

// Detects a trust-domain guest and routes port I/O through the TDX module. Not supported by
// this build: a trust domain is refused with a message (see tdx.cpp).
void tdx_guest_probe();
