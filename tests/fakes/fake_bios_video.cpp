// int 0x10 of the fake BIOS (tests/fakes/fake_bios.h): the teletype output that every setup
// message takes, and the two queries with which the video step records the text screen.
#include <string>

#include "tests/fakes/fake_bios.h"

namespace fake {

void bios_video_call(bios_machine& m, bios_registers& r) {
    switch (high8(r.eax)) {
    case 0x0e:
        m.screen.push_back(char(low8(r.eax)));
        return;
    case 0x0f:
        set_low8(r.eax, m.video_mode);
        set_high8(r.eax, m.video_columns);
        set_high8(r.ebx, m.video_page);
        return;
    case 0x03:
        set_low8(r.edx, m.cursor_column);
        set_high8(r.edx, m.cursor_row);
        set_low16(r.ecx, 0x0607);
        return;
    }
    refuse_bios("int 0x10 AH=" + std::to_string(high8(r.eax)));
}

}  // namespace fake
