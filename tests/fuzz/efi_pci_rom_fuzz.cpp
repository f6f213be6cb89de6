// The stub's option-ROM capture and bus-master pass over up to six PCI functions of the fake
// firmware, each with input-chosen identity, class, command word, location and option ROM (up
// to 70000 bytes in a buffer of exactly RomSize bytes, so ASan sees a read past it; sometimes a
// size without an image), failed configuration reads, locations and pool allocations, behind a
// chain of nodes the loader left (possibly looped). The ROM nodes must follow the loader's nodes
// in handle order, one per function with a non-empty ROM whose reads all succeeded, each
// an exact copy with its identity and location; the pool must hold exactly the new nodes; the
// bus-master pass may clear only bus mastering, and only on bridges.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi_stub/efi_pci.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_periph.h"

namespace {

struct function_plan {
    fake::efi_pci_function* pci;
    bool captured;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::efi_reset();  // the peripheral fakes are 64-bit firmware's
    fake::periph_reset();
    fake::efi_firmware& fw = fake::efi();

    // The loader's nodes: up to three, the last one possibly pointing back into the chain.
    static boot_info_page page;
    page = {};
    alignas(8) static u8 loader_nodes[3][24];
    std::memset(loader_nodes, 0, sizeof loader_nodes);
    size_t loader_count = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < loader_count; ++i) {
        auto* n = reinterpret_cast<boot_data_node*>(loader_nodes[i]);
        n->type = 0x10 + u32(i);
        n->length = 8;
        if (i + 1 < loader_count) n->next = u64(uptr(loader_nodes[i + 1]));
    }
    if (loader_count) {
        page.hdr.boot_data_head = u64(uptr(loader_nodes[0]));
        if (in.ConsumeBool())
            reinterpret_cast<boot_data_node*>(loader_nodes[loader_count - 1])->next =
                u64(uptr(loader_nodes[in.ConsumeIntegralInRange<size_t>(0, loader_count - 1)]));
    }

    std::vector<function_plan> plans;
    size_t functions = in.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < functions; ++i) {
        fake::efi_pci_function& pci = fake::make_pci_function(
            in.ConsumeIntegral<u16>(), in.ConsumeIntegral<u16>(),
            in.ConsumeBool() ? in.PickValueInArray({PCI_CLASS_BRIDGE_PCI, PCI_CLASS_DISPLAY_VGA}) : in.ConsumeIntegral<u16>(),
            in.ConsumeIntegral<u8>(), in.ConsumeIntegral<u8>() & 31, in.ConsumeIntegral<u8>() & 7,
            in.ConsumeBool() ? 0 : in.ConsumeIntegral<u16>());
        pci.reg(PCI_COMMAND) = in.ConsumeIntegral<u16>();
        // The 16 MiB limit itself is a host test's (each such image costs a 16 MiB copy).
        bool captured = false;
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: break;  // no ROM
            case 1:         // a size without an image
                pci.protocol.RomSize = in.ConsumeBool() ? in.ConsumeIntegral<u32>() : in.ConsumeIntegral<u64>();
                break;
            default: {
                size_t rom_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 64)
                                                   : in.ConsumeIntegralInRange<size_t>(0, 70000);
                std::vector<u8> rom = in.ConsumeBytes<u8>(rom_size);
                rom.resize(rom_size, 0x5a);
                pci.set_rom(std::move(rom));
                captured = rom_size >= 1;
                break;
            }
        }
        if (in.ConsumeBool()) {
            if (in.ConsumeBool()) pci.read_fails.insert(PCI_VENDOR_ID), captured = false;
            if (in.ConsumeBool()) pci.read_fails.insert(PCI_DEVICE_ID), captured = false;
            if (in.ConsumeBool()) pci.read_fails.insert(PCI_CLASS_WORD);
            if (in.ConsumeBool()) pci.read_fails.insert(PCI_COMMAND);
            if (in.ConsumeBool()) pci.location_fails = true, captured = false;
            if (in.ConsumeBool()) pci.write_status = EFI_DEVICE_ERROR;
        }
        fw.add_protocol(EFI_PCI_IO_PROTOCOL_GUID, &pci.protocol);
        plans.push_back({&pci, captured});
    }
    // A failed pool allocation: the handle buffer's (the first) or a node's.
    bool pool_fails = in.ConsumeBool();
    if (pool_fails) fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);

    efi_collect_pci_roms(&page);

    size_t expected = 0;
    for (const function_plan& p : plans) expected += p.captured;
    if (pool_fails) expected = 0;  // nothing is captured when the handle buffer is refused
    if (fw.pool.size() != expected) std::abort();  // the handle buffer and half-made nodes are freed
    if (expected != 0) {
        // The chain after the loader's nodes: the new nodes in handle order, then its end
        // (appending ends a loop the loader left).
        const boot_data_node* n = boot_data_first(page);
        size_t walked = 0;
        for (; n && walked < loader_count; ++walked) n = boot_data_next(*n);
        if (walked != loader_count) std::abort();
        for (const function_plan& p : plans) {
            if (!p.captured) continue;
            if (!n) std::abort();
            const auto* rom = reinterpret_cast<const pci_rom_record*>(n->data);
            const fake::efi_pci_function& pci = *p.pci;
            if (n->type != NODE_PCI_ROM || n->length != pci.rom.size() + sizeof(pci_rom_record) ||
                rom->rom_length != pci.rom.size() || rom->vendor != pci.config[0] || rom->devid != pci.config[1] ||
                rom->reserved != 0 || rom->segment != pci.segment || rom->bus != pci.bus ||
                rom->device != pci.device || rom->function != pci.function ||
                std::memcmp(rom->rom_image, pci.rom.data(), pci.rom.size()) != 0)
                std::abort();
            if (fw.pool.count(const_cast<boot_data_node*>(n)) != 1) std::abort();
            n = boot_data_next(*n);
        }
        if (n) std::abort();
    }

    std::vector<u16> commands;
    for (const function_plan& p : plans) commands.push_back(p.pci->reg(PCI_COMMAND));
    if (in.ConsumeBool()) fw.fail_next("LocateHandle", EFI_DEVICE_ERROR);
    efi_disable_pci_bus_mastering();
    for (size_t i = 0; i < plans.size(); ++i) {
        const fake::efi_pci_function& pci = *plans[i].pci;
        u16 now = pci.config[PCI_COMMAND / 2];
        if (now != commands[i] && (pci.config[PCI_CLASS_WORD / 2] != PCI_CLASS_BRIDGE_PCI ||
                                   now != (commands[i] & ~PCI_COMMAND_BUS_MASTER)))
            std::abort();
    }
    return 0;
}
