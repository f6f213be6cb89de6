// Option-ROM capture into NODE_PCI_ROM nodes and the bus-master pass, against PCI functions of
// the fake firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_pci.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_periph.h"

namespace {

// Drives the option-ROM capture and the bus-master pass over PCI functions that the tests register
// with the fake firmware. A test adds functions, runs efi_collect_pci_roms on a boot page or
// efi_disable_pci_bus_mastering, then reads back the node chain, console text, pool contents or
// the ordered log of firmware calls. Handles follow registration order, and the checks on chain
// order and on disconnected controllers rest on that. The fixture's parameter repeats each test
// for both firmware widths, and the bus-master tests reuse the same fixture under an alias.
constexpr u64 KIB = 1024;

// Neighbouring bytes differ (7, 20, 33 and so on) and the pattern repeats only after 256 bytes, so
// a copy shifted by a few bytes does not compare equal.
std::vector<u8> rom_bytes(u64 size) {
    std::vector<u8> rom(size);
    for (u64 i = 0; i < size; i++) rom[i] = u8(i * 13 + 7);
    return rom;
}

// An AllocatePool whose second call fails and the others reach the fake's own.
int pool_calls;
// Holds the fake's own function while the boot-services entry is replaced, so that the replacement
// can still pass calls on.
EFI_STATUS(EFIAPI* real_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**);
// The counter is raised before the comparison and must be zeroed before the hook is installed.
// Call 1 is then the handle buffer and call 2 the first ROM node.
EFI_STATUS EFIAPI allocate_pool_failing_second(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    return ++pool_calls == 2 ? EFI_OUT_OF_RESOURCES : real_allocate_pool(type, size, buffer);
}

// On both widths: the 64-bit fake firmware and the same behind its IA32 view.
class PciRoms : public fake::periph_firmware_test_on, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    PciRoms() : periph_firmware_test_on(GetParam()) {}

    // Each call adds one handle, so the first function added sits at handles[1], behind the
    // image's own. The returned reference lets a test change registers, ROM or failures
    // afterwards.
    fake::efi_pci_function& add_function(u16 vendor, u16 device_id, u16 class_word, u64 bus, u64 device = 0,
                                         u64 function = 0) {
        fake::efi_pci_function& pci = fake::make_pci_function(vendor, device_id, class_word, bus, device, function);
        fw().add_protocol(EFI_PCI_IO_PROTOCOL_GUID, &pci.protocol);
        return pci;
    }
    // Walks from the head in the page, so nodes that a loader put there are included, ahead of
    // those the capture appended.
    std::vector<boot_data_node*> chain() const {
        std::vector<boot_data_node*> nodes;
        for (boot_data_node* n = boot_data_first(page); n; n = boot_data_next(*n)) nodes.push_back(n);
        return nodes;
    }
    static const pci_rom_record& rom_of(const boot_data_node* node) {
        return *reinterpret_cast<const pci_rom_record*>(node->data);
    }
    // Pool blocks left after the step: exactly the chained nodes (the handle buffer and any
    // node that failed half-way are returned).
    void expect_only_nodes_in_pool() {
        std::vector<boot_data_node*> nodes = chain();
        EXPECT_EQ(fw().pool.size(), nodes.size());
        for (boot_data_node* n : nodes) {
            // This must come before the lookups below: operator[] would insert an empty entry for
            // an unknown node and alter the pool being checked.
            ASSERT_EQ(fw().pool.count(n), 1u);
            EXPECT_EQ(fw().pool[n].type, EfiLoaderData);
            // A node's length counts only what follows its header, whereas the pool block holds
            // both.
            EXPECT_EQ(fw().pool[n].size, n->length + sizeof(boot_data_node));
        }
    }
};

TEST_P(PciRoms, RomIsCopiedIntoOneNodeWithItsLocation) {
    fake::efi_pci_function& pci = add_function(0x1af4, 0x1050, 0x0300, 3, 0, 0);
    pci.set_rom(rom_bytes(64 * KIB));
    efi_collect_pci_roms(&page);

    std::vector<boot_data_node*> nodes = chain();
    ASSERT_EQ(nodes.size(), 1u);
    const boot_data_node& node = *nodes[0];
    EXPECT_EQ(node.next, 0u);
    EXPECT_EQ(node.type, NODE_PCI_ROM);
    // 0x10000 bytes of image plus 0x30 bytes of record fields in front of it; the 0x10-byte node
    // header is not counted.
    EXPECT_EQ(node.length, 0x10030u);
    // The record's layout, read at the offsets of the node format.
    auto* bytes = reinterpret_cast<const u8*>(&node);
    // Reading through memcpy at fixed offsets checks the binary format itself, so reordering the
    // struct's fields would fail here even if writer and reader still agreed.
    auto u16_at = [&](u32 off) { u16 v; std::memcpy(&v, bytes + off, 2); return v; };
    auto u32_at = [&](u32 off) { u32 v; std::memcpy(&v, bytes + off, 4); return v; };
    auto u64_at = [&](u32 off) { u64 v; std::memcpy(&v, bytes + off, 8); return v; };
    EXPECT_EQ(u16_at(0x10), 0x1af4);
    EXPECT_EQ(u16_at(0x12), 0x1050);
    // Four zero bytes follow the two 16-bit IDs and bring the 64-bit ROM length to an 8-byte
    // boundary at 0x18.
    EXPECT_EQ(u32_at(0x14), 0u);
    EXPECT_EQ(u64_at(0x18), 0x10000u);
    EXPECT_EQ(u64_at(0x20), 0u);
    EXPECT_EQ(u64_at(0x28), 3u);
    EXPECT_EQ(u64_at(0x30), 0u);
    EXPECT_EQ(u64_at(0x38), 0u);
    // The image begins at 0x40: the 0x10-byte node header plus 0x30 bytes of record fields.
    EXPECT_EQ(0, std::memcmp(bytes + 0x40, pci.rom.data(), pci.rom.size()));
    EXPECT_TRUE(console().empty());
    expect_only_nodes_in_pool();
}

// The rows sit on both sides of each limit, and the last one has a valid size but no image
// pointer.
TEST_P(PciRoms, OnlyRomsOfOneByteToSixteenMebibytesAreCaptured) {
    struct {
        u64 size;
        bool image;
        bool captured;
    } cases[] = {
        {.size = 0, .image = true, .captured = false},
        {.size = 1, .image = true, .captured = true},
        {.size = PCI_ROM_MAX_SIZE, .image = true, .captured = true},
        {.size = PCI_ROM_MAX_SIZE + 1, .image = true, .captured = false},
        {.size = 4 * KIB, .image = false, .captured = false},
    };
    // One buffer serves all rows. The oversized row announces one byte more than it holds, so the
    // size has to be refused before any copying starts.
    std::vector<u8> image = rom_bytes(PCI_ROM_MAX_SIZE);
    for (auto& c : cases) {
        fake::efi_reset(GetParam());
        fake::periph_reset();
        // The previous row's head points at a node of the pool that was just reset, so the page
        // must be emptied along with it.
        page = {};
        fake::efi_pci_function& pci = add_function(0x8086, 0x100e, 0x0200, 1);
        // Size and pointer are set directly instead of through set_rom, so that they can disagree.
        pci.protocol.RomSize = c.size;
        pci.protocol.RomImage = c.image ? image.data() : nullptr;  // never read beyond RomSize
        efi_collect_pci_roms(&page);
        std::vector<boot_data_node*> nodes = chain();
        SCOPED_TRACE(c.size);
        ASSERT_EQ(nodes.size(), c.captured ? 1u : 0u);
        if (c.captured) {
            EXPECT_EQ(rom_of(nodes[0]).rom_length, c.size);
            EXPECT_EQ(0, std::memcmp(rom_of(nodes[0]).rom_image, image.data(), c.size));
        }
        expect_only_nodes_in_pool();
    }
}

TEST_P(PciRoms, NodesFollowTheLoadersChainInHandleOrder) {
    // Two nodes a loader left, at host addresses (boot services run identity-mapped).
    alignas(8) u8 loader_a[32] = {}, loader_b[24] = {};
    auto* a = reinterpret_cast<boot_data_node*>(loader_a);
    auto* b = reinterpret_cast<boot_data_node*>(loader_b);
    a->type = 0x10;
    a->length = 16;
    a->next = u64(uptr(b));
    b->type = 0x11;
    b->length = 8;
    page.hdr.boot_data_head = u64(uptr(a));

    add_function(0x1002, 0x1111, 0x0300, 1).set_rom(rom_bytes(512));
    add_function(0x1002, 0x2222, 0x0200, 2);  // no ROM
    // Bus 4, device 1, function 2: values that differ from one another, so swapped location fields
    // would be noticed.
    add_function(0x1002, 0x3333, 0x0100, 4, 1, 2).set_rom(rom_bytes(1024));
    efi_collect_pci_roms(&page);

    std::vector<boot_data_node*> nodes = chain();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0], a);
    EXPECT_EQ(nodes[1], b);
    // The function without a ROM leaves no gap: the third node comes from the first function and
    // the fourth from the third.
    EXPECT_EQ(rom_of(nodes[2]).devid, 0x1111);
    EXPECT_EQ(rom_of(nodes[3]).devid, 0x3333);
    EXPECT_EQ(rom_of(nodes[3]).device, 1u);
    EXPECT_EQ(rom_of(nodes[3]).function, 2u);
    EXPECT_EQ(nodes[3]->next, 0u);
}

// In each row the first function fails after its node has been allocated and the second is sound.
// Just the second may appear in the chain, and the pool check shows that the first one's block was
// given back.
TEST_P(PciRoms, FailedReadsAndLocationsFreeTheNodeAndSkipTheHandle) {
    struct {
        const char* name;
        u32 failing_read;  // 0xff: none
        bool location_fails;
        const char* message;
    } cases[] = {
        {.name = "vendor", .failing_read = 0x00, .location_fails = false, .message = "EFI stub: ERROR: Failed to read rom->vendor\n"},
        {.name = "devid", .failing_read = 0x02, .location_fails = false, .message = "EFI stub: ERROR: Failed to read rom->devid\n"},
        {.name = "location", .failing_read = 0xff, .location_fails = true, .message = ""},
    };
    for (auto& c : cases) {
        fake::efi_reset(GetParam());
        fake::periph_reset();
        page = {};
        fake::efi_pci_function& bad = add_function(0x10de, 0x1234, 0x0300, 1);
        bad.set_rom(rom_bytes(256));
        // The values are configuration-space offsets, with the vendor ID at 0x00 and the device ID
        // at 0x02.
        if (c.failing_read != 0xff) bad.read_fails = {c.failing_read};
        bad.location_fails = c.location_fails;
        add_function(0x10de, 0x5678, 0x0300, 2).set_rom(rom_bytes(256));
        efi_collect_pci_roms(&page);
        SCOPED_TRACE(c.name);
        std::vector<boot_data_node*> nodes = chain();
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(rom_of(nodes[0]).devid, 0x5678);
        // A failed location lookup is expected to stay silent, unlike the two failed reads.
        EXPECT_EQ(console(), c.message);
        expect_only_nodes_in_pool();
    }
}

TEST_P(PciRoms, AllocationFailuresAreReportedAndSurvived) {
    add_function(0x10de, 0x1234, 0x0300, 1).set_rom(rom_bytes(256));
    add_function(0x10de, 0x5678, 0x0300, 2).set_rom(rom_bytes(256));
    // The failure is used up by one call, so the second run below gets its handle buffer.
    fw().fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);  // the handle buffer
    efi_collect_pci_roms(&page);
    EXPECT_TRUE(chain().empty());
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n");

    // The handle buffer comes, the first node's allocation fails.
    fw().output_calls.clear();
    pool_calls = 0;
    // The original must be saved before the next line overwrites the entry; otherwise the hook
    // would have nothing to forward to.
    real_allocate_pool = fw().boot_services.AllocatePool;
    fw().boot_services.AllocatePool = allocate_pool_failing_second;
    efi_collect_pci_roms(&page);
    fw().boot_services.AllocatePool = real_allocate_pool;
    std::vector<boot_data_node*> nodes = chain();
    ASSERT_EQ(nodes.size(), 1u);
    // The first function's ROM is lost with its allocation, yet the loop goes on and captures the
    // second.
    EXPECT_EQ(rom_of(nodes[0]).devid, 0x5678);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\n");
    expect_only_nodes_in_pool();
}

TEST_P(PciRoms, NoPciHandlesMeansNoNodeAndNoMessage) {
    efi_collect_pci_roms(&page);
    efi_disable_pci_bus_mastering();
    EXPECT_EQ(page.hdr.boot_data_head, 0u);
    EXPECT_TRUE(console().empty());
    EXPECT_TRUE(fw().pool.empty());
    // With no handle found there is nothing to size a buffer for, so neither pass may even ask for
    // one.
    EXPECT_EQ(fw().count("AllocatePool"), 0);
}

INSTANTIATE_TEST_SUITE_P(Widths, PciRoms, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

// ---- Bus mastering ------------------------------------------------------------------------

using BusMaster = PciRoms;
// The test macros go by the written suite name, so the alias needs an instantiation of its own
// although the class is the same.
INSTANTIATE_TEST_SUITE_P(Widths, BusMaster, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

// Two separate rules are mixed here: the bus number and class decide who is disconnected, while
// the class and command register decide who is written. A bridge on bus 1 therefore loses its
// driver even though its command register needs no write.
TEST_P(BusMaster, DriversOffBusZeroAreDisconnectedExceptDisplaysAndBridgesLoseBusMastering) {
    fake::efi_pci_function& root_bridge = add_function(0x8086, 0x1, PCI_CLASS_BRIDGE_PCI, 0);
    // I/O, memory and bus-master enable (1 + 2 + 4). Only the last may go, which leaves 0x0003.
    root_bridge.reg(PCI_COMMAND) = 0x0007;
    fake::efi_pci_function& clear_bridge = add_function(0x8086, 0x2, PCI_CLASS_BRIDGE_PCI, 1);
    // The bus-master bit is already clear, so the pass should leave this register unwritten.
    clear_bridge.reg(PCI_COMMAND) = 0x0003;
    add_function(0x1002, 0x3, PCI_CLASS_DISPLAY_VGA, 2);  // VGA behind a bridge
    add_function(0x8086, 0x4, 0x0200, 2);                 // network controller
    add_function(0x8086, 0x5, 0x0c03, 0);                 // USB on the root bus
    fake::efi_pci_function& bad_class = add_function(0x8086, 0x6, 0x0200, 3);
    // A function whose class cannot be read is passed over without a message, and its driver stays
    // connected although it is not on bus 0.
    bad_class.read_fails = {PCI_CLASS_WORD};

    efi_disable_pci_bus_mastering();

    // Only the network controller loses its driver (the bridge on bus 1 too: not a display).
    std::vector<EFI_HANDLE> disconnected;
    for (auto& [controller, driver] : fw().disconnected) {
        disconnected.push_back(controller);
        // A null driver handle asks the firmware to disconnect every driver from the controller.
        EXPECT_EQ(driver, nullptr);
    }
    ASSERT_EQ(disconnected.size(), 2u);
    // Handles count from 1 in the order added, so 2 is the bridge on bus 1 and 4 the network
    // controller.
    EXPECT_EQ(disconnected[0], &fw().handles[2]);  // handles[0] is the image's own
    EXPECT_EQ(disconnected[1], &fw().handles[4]);

    EXPECT_EQ(root_bridge.reg(PCI_COMMAND), 0x0003);
    EXPECT_EQ(root_bridge.writes.size(), 1u);
    EXPECT_TRUE(clear_bridge.writes.empty());
    EXPECT_TRUE(console().empty());
    EXPECT_TRUE(fw().pool.empty());

    // The disconnection pass completes before the first bridge is touched.
    size_t last_disconnect = 0, first_write = 0;
    for (size_t i = 0; i < fw().calls.size(); i++) {
        if (fw().calls[i] == "DisconnectController") last_disconnect = i;
        // Zero doubles as "no write yet". That works because handle lookups are logged before any
        // register write, and if no write happened at all the comparison below fails.
        if (fw().calls[i] == "Pci.Write" && first_write == 0) first_write = i;
    }
    EXPECT_LT(last_disconnect, first_write);
}

TEST_P(BusMaster, FailuresAreReportedAndTheNextHandleStillServed) {
    fake::efi_pci_function& failing = add_function(0x8086, 0x1, PCI_CLASS_BRIDGE_PCI, 0);
    // The bus-master bit has to be set, or no write would be tried and the scripted error would
    // not be met.
    failing.reg(PCI_COMMAND) = 0x0004;
    failing.write_status = EFI_DEVICE_ERROR;
    fake::efi_pci_function& next = add_function(0x8086, 0x2, PCI_CLASS_BRIDGE_PCI, 0);
    next.reg(PCI_COMMAND) = 0x0006;
    efi_disable_pci_bus_mastering();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
    // 0x0006 without the bus-master bit 0x0004 is 0x0002, so the second bridge was handled after
    // the first one failed.
    EXPECT_EQ(next.reg(PCI_COMMAND), 0x0002);

    // A lookup that finds nothing is an ordinary outcome and stays silent; a device error or a
    // failed allocation is reported.
    struct {
        const char* service;
        EFI_STATUS status;
        const char* message;
    } lookups[] = {
        {.service = "LocateHandle", .status = EFI_DEVICE_ERROR, .message = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
        {.service = "LocateHandle", .status = EFI_NOT_FOUND, .message = ""},
        {.service = "AllocatePool", .status = EFI_OUT_OF_RESOURCES,
         .message = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
    };
    for (auto& c : lookups) {
        fw().output_calls.clear();
        fw().fail_next(c.service, c.status);
        efi_disable_pci_bus_mastering();
        EXPECT_EQ(console(), c.message) << c.service;
        EXPECT_TRUE(fw().pool.empty());
    }
    // The second lookup failing: reported, the buffer returned.
    fw().output_calls.clear();
    // Queued failures are used in order. The first answers the size probe, after which the buffer
    // is allocated; the second hits the call that should fill that buffer.
    fw().fail_next("LocateHandle", EFI_BUFFER_TOO_SMALL);  // the probe's ordinary answer
    fw().fail_next("LocateHandle", EFI_DEVICE_ERROR);
    efi_disable_pci_bus_mastering();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles'\n");
    EXPECT_TRUE(fw().pool.empty());
}

}  // namespace
