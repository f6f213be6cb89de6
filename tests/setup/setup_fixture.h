// The fixture of the setup's host tests: a fresh fake BIOS for every test, and helpers that
// place a command line where QEMU's loader puts one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "boot/setup/setup_steps.h"
#include "tests/fakes/fake_bios.h"

// What the setup printed on the BIOS screen, without the carriage returns it sends before
// each line feed.
inline std::string screen_text(const fake::bios_machine& m) {
    std::string text;
    for (char c : m.screen)
        if (c != '\r') text.push_back(c);
    return text;
}

struct SetupTest : ::testing::Test {
    fake::bios_machine* m = nullptr;

    void SetUp() override {
        fake::reset_bios();
        m = &fake::bios();
        fake::load_default_header(*m);
        setup_boot_info.hdr = m->loaded_header();
    }

    // The command line at linear 0x20000, as QEMU's loader places it.
    void set_cmdline(const std::string& text, u32 address = 0x20000) {
        setup_boot_info.hdr.cmdline_address = m->put_text(address, text);
    }
};
