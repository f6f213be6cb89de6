// Every UEFI type of include/efi/ at once. The stub's own files include the families they use:
// base.h (data types, GUIDs, status codes, table headers), tables.h (system table, boot,
// runtime and DXE services, memory map, configuration tables) and one header per protocol
// family (image, console, file, graphics, pci, rng, memory_protocols, measure, smbios, apple).
#pragma once

#include "include/efi/apple.h"
#include "include/efi/base.h"
#include "include/efi/console.h"
#include "include/efi/file.h"
#include "include/efi/graphics.h"
#include "include/efi/image.h"
#include "include/efi/measure.h"
#include "include/efi/memory_protocols.h"
#include "include/efi/pci.h"
#include "include/efi/rng.h"
#include "include/efi/smbios.h"
#include "include/efi/tables.h"
