// decode_instruction on arbitrary bytes in both modes: the bytes are copied to a heap buffer of
// exactly their size, so any read past the available length aborts the run. A success must
// describe an instruction of at most 15 bytes that lies within the given bytes and whose parts
// add up to its length; every result is one of 0, -61 and -22.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/coco/insn_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool installed = (insn_decoder_install_tables(), true);
    (void)installed;
    if (size == 0) return 0;
    int mode = data[0] % 3;
    std::vector<u8> code(data + 1, data + size);
    int available = int(code.size());
    decoded_instruction insn;
    int rc = decode_instruction(&insn, code.data(), available, mode);
    if (rc != 0 && rc != -61 && rc != -22) abort();
    if (rc == -22 && insn.attr != 0) abort();
    if (rc == 0) {
        int parts = insn.emulation_prefix_bytes + insn.prefixes.count + insn.rex.count + insn.vex.count +
                    insn.opcode.count + insn.modrm.count + insn.sib.count + insn.displacement.count +
                    insn.immediate1.count + insn.immediate2.count;
        if (insn.length == 0 || insn.length > 15 || insn.length > available || parts != insn.length) abort();
    }
    return 0;
}
