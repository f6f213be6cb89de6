// The graphics step: GOP selection, the mode request of "video=efifb:", the UGA fallback and
// the screen description the kernel's frame-buffer console starts from.
#include "efi_stub/efi_graphics.h"

#include "boot/core/string.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_services.h"

// Turns the text after "video=efifb:" into one global request and later applies it to the display
// firmware offers, leaving a screen description in the boot information page.
// efi_parse_graphics_option has to run before efi_setup_graphics, because the mode choice reads
// the request from this global; zero-initialised, it means the current mode stays.
// efi_setup_graphics probes for GOP handles and passes the size to efi_setup_gop, which picks a
// GOP, asks target_mode for a mode number, switches if it differs and describes the result. When
// that step fails, efi_setup_uga tries the older protocol. A request that cannot be met is logged
// and the current mode is kept, so the boot goes on.
graphics_request efi_graphics_request;

bool starts_with(const char* text, const char* prefix) {
    // strncmp stops at the NUL of a text shorter than prefix, so nothing past the end of text is
    // read; an empty prefix matches every text.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// ---- Option parsing -------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An item ends at NUL or at a comma, which belongs to it. Moves *cursor past the end.
bool item_ends(const char** cursor) {
    // The comma is consumed here so that the next parser starts on the first character of the
    // following item. NUL is left in place, because the loop in efi_parse_graphics_option ends on
    // it.
    if (**cursor == ',') {
        (*cursor)++;
        return true;
    }
    return **cursor == '\0';
}

// "mode=<n>", the number in base 0.
bool parse_mode_item(const char** cursor) {
    // Like the other item parsers, this one works on its own pointer and stores *cursor only on a
    // full match, so after a refusal the next parser sees the same item from its start.
    if (!starts_with(*cursor, "mode=")) return false;
    const char* end;
    u64 n = parse_unsigned(*cursor + 5, &end, 0);
    // Trailing characters refuse the item before the request is touched: "mode=3x" changes
    // nothing, while "mode=3,auto" records mode 3 and leaves the cursor on "auto".
    if (!item_ends(&end)) return false;
    efi_graphics_request.request_kind = GRAPHICS_REQUEST_MODE;
    efi_graphics_request.mode_number = u32(n);
    *cursor = end;
    return true;
}

// "<w>x<h>", then optionally "-rgb", "-bgr" or "-<depth>".
bool parse_resolution_item(const char** cursor) {
    // For "1024x768-32,auto" p stops at 'x' after 1024, at '-' after 768 and at ',' after 32;
    // item_ends then moves it to "auto".
    const char* p = *cursor;
    if (!is_digit(*p)) return false;
    u64 width = parse_unsigned(p, &p, 10);
    // The digit after 'x' is checked before parsing, so "800x" is refused and not read as a height
    // of 0.
    if (p[0] != 'x' || !is_digit(p[1])) return false;
    u64 height = parse_unsigned(p + 1, &p, 10);
    // These defaults accept any layout and depth. A suffix replaces just one of them, so an item
    // can ask for a pixel order or for a depth, not both.
    i32 order = PIXEL_ORDER_ANY;
    u8 depth = 0;
    if (*p == '-') {
        p++;
        if (starts_with(p, "rgb")) {
            order = PIXEL_ORDER_RGB;
            p += 3;
        } else if (starts_with(p, "bgr")) {
            order = PIXEL_ORDER_BGR;
            p += 3;
        } else if (is_digit(*p)) {
            depth = u8(parse_unsigned(p, &p, 10));
        } else {
            return false;
        }
    }
    // All fields are stored after this last check, so a malformed item cannot leave a half-updated
    // request behind.
    if (!item_ends(&p)) return false;
    efi_graphics_request.request_kind = GRAPHICS_REQUEST_RESOLUTION;
    efi_graphics_request.width = u32(width);
    efi_graphics_request.height = u32(height);
    efi_graphics_request.pixel_order = order;
    efi_graphics_request.depth = depth;
    *cursor = p;
    return true;
}

bool parse_word_item(const char** cursor, const char* word, u32 kind) {
    if (!starts_with(*cursor, word)) return false;
    const char* p = *cursor + strlen(word);
    // The word must be the whole item: "automatic" begins with "auto" but stops at 'm' and is
    // refused.
    if (!item_ends(&p)) return false;
    efi_graphics_request.request_kind = kind;
    *cursor = p;
    return true;
}

// Moves at least one character whenever *cursor is not at NUL, even for an empty item, where it
// steps over the comma. The loop in efi_parse_graphics_option relies on this to end.
void skip_item(const char** cursor) {
    const char* p = *cursor;
    while (*p && *p != ',') p++;
    if (*p == ',') p++;
    *cursor = p;
}

}  // namespace

void efi_parse_graphics_option(const char* text) {
    while (*text) {
        // The four forms begin with different characters (m, a digit, a, l), so the order of the
        // attempts does not matter. A later item replaces request_kind, and fields left by an
        // earlier kind are then not consulted.
        if (parse_mode_item(&text)) continue;
        if (parse_resolution_item(&text)) continue;
        if (parse_word_item(&text, "auto", GRAPHICS_REQUEST_AUTO)) continue;
        if (parse_word_item(&text, "list", GRAPHICS_REQUEST_LIST)) continue;
        skip_item(&text);
    }
}

// ---- Pixel formats --------------------------------------------------------------------------

namespace {

// Both bit helpers need a non-zero value, since the builtins are undefined for 0; the callers test
// for an empty mask first.
int lowest_bit(u32 value) { return __builtin_ctz(value); }
int highest_bit(u32 value) { return 31 - __builtin_clz(value); }

// A format the frame buffer can be described with: the three direct layouts. Compared as a
// signed number, as the firmware's enumeration is.
bool pixel_format_usable(u32 format) { return i32(format) <= i32(PixelBitMask); }

}  // namespace

u8 gop_pixel_depth(u32 pixel_format, const EFI_PIXEL_BITMASK& masks) {
    if (pixel_format != PixelBitMask) return 32;
    // Joining the masks gives the whole span: 0xFF0000, 0xFF00 and 0xFF with no reserved bits give
    // 0xFFFFFF, bits 0 to 23, so 24. A reserved mask of 0xFF000000 raises that to 32.
    u32 m = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
    if (m == 0) return 0;
    return u8(highest_bit(m) + 1 - lowest_bit(m));
}

void gop_colour_field(u32 mask, u8* size, u8* position) {
    // The empty mask has to leave here, before the bit helpers. For 0xF800 the lowest bit is 11
    // and the highest 15, so position is 11 and size 15 + 1 - 11 = 5; position is stored first
    // because size is computed from it.
    if (mask == 0) {
        *size = 0;
        *position = 0;
        return;
    }
    *position = u8(lowest_bit(mask));
    *size = u8(highest_bit(mask) + 1 - *position);
}

// ---- The key wait ---------------------------------------------------------------------------

EFI_STATUS efi_wait_for_key(u64 timeout, EFI_INPUT_KEY* key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = efi_con_in();
    if (!con_in) return EFI_UNSUPPORTED;
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = efi_bs_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS) return status;
    // The firmware timer counts in units of 100 ns, ten to a microsecond: 10000000 microseconds
    // become 100000000 units, or 10 seconds.
    status = efi_bs_set_timer(timer, TimerRelative, timeout * 10);
    if (status != EFI_SUCCESS) {
        (void)efi_bs_close_event(timer);
        return status;
    }
    // The order fixes the meaning of index below: 0 is the key event, 1 the timer. From its
    // creation on, the timer event is closed on every way out.
    EFI_EVENT events[2] = {efi_con_in_wait_event(con_in), timer};
    u64 index = 0;
    status = efi_bs_wait_for_event(2, events, &index);
    if (status != EFI_SUCCESS) {
        (void)efi_bs_close_event(timer);
        return status;
    }
    status = index == 0 ? efi_text_read_key_stroke(con_in, key) : EFI_TIMEOUT;
    (void)efi_bs_close_event(timer);
    return status;
}

// ---- GOP ------------------------------------------------------------------------------------

namespace {

// The fields of one mode the step reads. QueryMode's record is firmware pool memory, freed as
// soon as it has been copied.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* out) {
    u64 size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    // On failure *out stays unwritten, so callers must not read their record unless this returned
    // true.
    if (efi_gop_query_mode(gop, mode, &size, &info) != EFI_SUCCESS) return false;
    *out = *info;
    (void)efi_bs_free_pool(info);
    return true;
}

u8 mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
    return gop_pixel_depth(info.PixelFormat, info.PixelInformation);
}

// The 32-bit product holds for any width and height up to 65535 each (65535 * 65535 = 4294836225).
u32 mode_area(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
    return info.HorizontalResolution * info.VerticalResolution;
}

// The first usable GOP on a console-out handle, else the first usable one, else null.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_gop(const EFI_GUID& gop_guid, EFI_HANDLE* handles, u64 count) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
    for (u64 i = 0; i < count; i++) {
        void* interface = nullptr;
        if (efi_bs_handle_protocol(handles[i], gop_guid, &interface) != EFI_SUCCESS) continue;
        auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
        // Judges the GOP by its current mode, which is also the mode every failed request falls
        // back to.
        if (!pixel_format_usable(efi_gop_mode(gop).Info->PixelFormat)) continue;
        void* console_out = nullptr;
        // Only the status matters: the console-out GUID marks the handle as belonging to an active
        // console, and its interface pointer is not used.
        if (efi_bs_handle_protocol(handles[i], EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) == EFI_SUCCESS)
            return gop;
        // Remembers just the first GOP without a console-out mark; the search continues because a
        // marked one later still wins.
        if (!first) first = gop;
    }
    return first;
}

u32 mode_for_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
    u32 wanted = efi_graphics_request.mode_number;
    if (wanted == current) return current;
    // Modes are numbered from 0, so with a MaxMode of 5 the highest valid request is 4.
    if (wanted >= efi_gop_mode(gop).MaxMode) {
        efi_log(EFI_LOG_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (!query_mode(gop, wanted, &info)) {
        efi_log(EFI_LOG_ERR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!pixel_format_usable(info.PixelFormat)) {
        efi_log(EFI_LOG_ERR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
    const graphics_request& r = efi_graphics_request;
    if (info.HorizontalResolution != r.width || info.VerticalResolution != r.height) return false;
    // Can compare directly because PIXEL_ORDER_RGB and PIXEL_ORDER_BGR equal the PixelFormat
    // values. A PixelBitMask mode therefore never satisfies "-rgb" or "-bgr", whatever its masks
    // are.
    if (r.pixel_order != PIXEL_ORDER_ANY && i32(info.PixelFormat) != r.pixel_order) return false;
    return r.depth == 0 || mode_depth(info) == r.depth;
}

u32 mode_for_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
    // The current mode is tried first, so no switch happens when it already fits, even if a
    // lower-numbered mode fits too. Otherwise the lowest matching number wins.
    if (matches_resolution(*efi_gop_mode(gop).Info)) return current;
    for (u32 mode = 0; mode < efi_gop_mode(gop).MaxMode; mode++) {
        if (mode == current) continue;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (!query_mode(gop, mode, &info) || !pixel_format_usable(info.PixelFormat)) continue;
        if (matches_resolution(info)) return mode;
    }
    efi_log(EFI_LOG_ERR "ERROR: Couldn't find requested mode\n");
    return current;
}

u32 mode_auto(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
    u32 best = current;
    u32 best_area = mode_area(*efi_gop_mode(gop).Info);
    u8 best_depth = mode_depth(*efi_gop_mode(gop).Info);
    for (u32 mode = 0; mode < efi_gop_mode(gop).MaxMode; mode++) {
        if (mode == current) continue;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (!query_mode(gop, mode, &info) || !pixel_format_usable(info.PixelFormat)) continue;
        u32 area = mode_area(info);
        u8 depth = mode_depth(info);
        // Area decides before depth: 1920x1080 (2073600) beats 1024x768 (786432) at any depth.
        // Both comparisons are strict, so a full tie keeps the mode found earlier, starting with
        // the current one.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = mode;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

const char* pixel_format_word(u32 format) {
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
    }
}

// Shows every mode the GOP answers for, then waits for a key (or the timeout); the current
// mode stays.
u32 mode_list(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 current) {
    u32 max_mode = efi_gop_mode(gop).MaxMode;
    efi_log("Available graphics modes are 0-%u\n", max_mode - 1);
    efi_console_write("  * = current mode\n"
                      "  - = unusable mode\n");
    for (u32 mode = 0; mode < max_mode; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (!query_mode(gop, mode, &info)) continue;
        // Depth is shown only for PixelBitMask, whose word is empty, giving for example
        // "1024x768-32". For other formats it is 0, which "%.0hhu" prints as nothing, leaving
        // "1024x768-rgb".
        u8 depth = info.PixelFormat == PixelBitMask ? mode_depth(info) : 0;
        efi_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
                pixel_format_usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution,
                info.VerticalResolution, pixel_format_word(info.PixelFormat), depth);
    }
    efi_console_write("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    EFI_STATUS status = efi_wait_for_key(KEY_WAIT_MICROSECONDS, &key);
    // A timeout is a normal end of the wait. Any other failure, such as a missing ConIn, may have
    // returned at once, so the stall keeps the list on screen for the same 10 seconds.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log(EFI_LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        (void)efi_bs_stall(KEY_WAIT_MICROSECONDS);
    }
    return current;
}

u32 target_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    u32 current = efi_gop_mode(gop).Mode;
    switch (efi_graphics_request.request_kind) {
    case GRAPHICS_REQUEST_MODE: return mode_for_number(gop, current);
    case GRAPHICS_REQUEST_RESOLUTION: return mode_for_resolution(gop, current);
    case GRAPHICS_REQUEST_AUTO: return mode_auto(gop, current);
    case GRAPHICS_REQUEST_LIST: return mode_list(gop, current);
    default: return current;
    }
}

void set_colour_layout(screen_description* screen, u8 red, u8 green, u8 blue, u8 reserved) {
    screen->red_mask_size = 8;
    screen->red_field_position = red;
    screen->green_mask_size = 8;
    screen->green_field_position = green;
    screen->blue_mask_size = 8;
    screen->blue_field_position = blue;
    screen->reserved_mask_size = 8;
    screen->reserved_field_position = reserved;
}

// Reads the GOP's live mode record, so it must run after any mode switch.
void describe_gop_screen(screen_description* screen, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& mode) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *mode.Info;
    screen->video_kind = VIDEO_KIND_FIRMWARE_FB;
    screen->frame_width = u16(info.HorizontalResolution);
    screen->frame_height = u16(info.VerticalResolution);
    // The 64-bit address is split into halves: 0x1C0000000 gives low 0xC0000000 and high 1, and
    // the non-zero high half sets SCREEN_CAP_BASE_ABOVE_4G below.
    screen->frame_base_low = u32(mode.FrameBufferBase);
    screen->frame_base_high = u32(mode.FrameBufferBase >> 32);
    if (info.PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& m = info.PixelInformation;
        gop_colour_field(m.RedMask, &screen->red_mask_size, &screen->red_field_position);
        gop_colour_field(m.GreenMask, &screen->green_mask_size, &screen->green_field_position);
        gop_colour_field(m.BlueMask, &screen->blue_mask_size, &screen->blue_field_position);
        gop_colour_field(m.ReservedMask, &screen->reserved_mask_size, &screen->reserved_field_position);
        screen->frame_depth = u16(screen->red_mask_size + screen->green_mask_size + screen->blue_mask_size +
                                  screen->reserved_mask_size);
        // The stride is in bytes and comes from PixelsPerScanLine, which can exceed the visible
        // width. Fields of 5, 6, 5 and 0 bits give depth 16, and 1024 pixels per line then give 16
        // * 1024 / 8 = 2048.
        screen->line_length = u16((u32(screen->frame_depth) * info.PixelsPerScanLine) / 8);
    } else {
        if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
            set_colour_layout(screen, 0, 8, 16, 24);
        else
            set_colour_layout(screen, 16, 8, 0, 24);
        screen->frame_depth = 32;
        screen->line_length = u16(info.PixelsPerScanLine * 4);
    }
    // The casts keep the product unsigned; two u16 operands would be promoted to signed int, which
    // a large frame could overflow.
    screen->frame_size = u32(screen->frame_height) * u32(screen->line_length);
    screen->image_pages = 1;
    screen->capability_flags = SCREEN_CAP_FROM_GOP;
    if (screen->frame_base_high != 0) screen->capability_flags |= SCREEN_CAP_BASE_ABOVE_4G;
}

}  // namespace

EFI_STATUS efi_setup_gop(boot_info_page* page, const EFI_GUID& gop_guid, u64 buffer_size) {
    void* buffer = nullptr;
    EFI_STATUS status = efi_bs_allocate_pool(EfiLoaderData, buffer_size, &buffer);
    if (status != EFI_SUCCESS) return status;
    auto* handles = static_cast<EFI_HANDLE*>(buffer);
    // Writes back the bytes actually filled into buffer_size, from which the handle count below is
    // taken.
    status = efi_bs_locate_handle(ByProtocol, &gop_guid, nullptr, &buffer_size, handles);
    if (status != EFI_SUCCESS) {
        (void)efi_bs_free_pool(buffer);
        return status;
    }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_gop(gop_guid, handles, buffer_size / sizeof(EFI_HANDLE));
    if (!gop) {
        (void)efi_bs_free_pool(buffer);
        return EFI_NOT_FOUND;
    }
    u32 target = target_mode(gop);
    // A refused switch is only logged. The description below is read from the GOP again, so it
    // follows the mode record in force and not the requested number.
    if (target != efi_gop_mode(gop).Mode && efi_gop_set_mode(gop, target) != EFI_SUCCESS)
        efi_log(EFI_LOG_ERR "ERROR: Failed to set requested mode\n");
    describe_gop_screen(&page->screen, efi_gop_mode(gop));
    (void)efi_bs_free_pool(buffer);
    return EFI_SUCCESS;
}

// ---- UGA ------------------------------------------------------------------------------------

void efi_setup_uga(boot_info_page* page) {
    u64 size = 0;
    // With no buffer, EFI_BUFFER_TOO_SMALL is the answer that says handles exist and sets size; on
    // any other status there is nothing to describe.
    if (efi_bs_locate_handle(ByProtocol, &EFI_UGA_DRAW_PROTOCOL_GUID, nullptr, &size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        return;
    void* buffer = nullptr;
    if (efi_bs_allocate_pool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) return;
    auto* handles = static_cast<EFI_HANDLE*>(buffer);
    if (efi_bs_locate_handle(ByProtocol, &EFI_UGA_DRAW_PROTOCOL_GUID, nullptr, &size, handles) != EFI_SUCCESS) {
        (void)efi_bs_free_pool(buffer);
        return;
    }
    // The first UGA on a PCI device that answers GetMode, else the first that answers.
    u32 width = 0, height = 0;
    bool have_candidate = false;
    for (u64 i = 0; i < size / sizeof(EFI_HANDLE); i++) {
        void* uga = nullptr;
        if (efi_bs_handle_protocol(handles[i], EFI_UGA_DRAW_PROTOCOL_GUID, &uga) != EFI_SUCCESS) continue;
        void* pci = nullptr;
        (void)efi_bs_handle_protocol(handles[i], EFI_PCI_IO_PROTOCOL_GUID, &pci);
        u32 w, h, depth, refresh;
        if (efi_uga_get_mode(static_cast<EFI_UGA_DRAW_PROTOCOL*>(uga), &w, &h, &depth, &refresh) != EFI_SUCCESS)
            continue;
        // Once a non-PCI candidate is held, only a PCI device can replace it. With 800x600 on a
        // plain handle and then 1024x768 on a PCI one, the second is taken and the loop stops
        // there.
        if (have_candidate && !pci) continue;
        width = w;
        height = h;
        if (pci) break;
        have_candidate = true;
    }
    // Base address, line length and frame size are not set here, so they keep the zeros
    // efi_setup_graphics wrote. The depth is fixed at 32, not taken from GetMode.
    if (width != 0 || height != 0) {
        screen_description* screen = &page->screen;
        screen->video_kind = VIDEO_KIND_FIRMWARE_FB;
        screen->frame_width = u16(width);
        screen->frame_height = u16(height);
        screen->frame_depth = 32;
        set_colour_layout(screen, 16, 8, 0, 24);
    }
    (void)efi_bs_free_pool(buffer);
}

// ---- The step -------------------------------------------------------------------------------

void efi_setup_graphics(boot_info_page* page) {
    // Clearing first matters because neither path fills every field, and because the page must
    // read as having no screen when both fail.
    memset(&page->screen, 0, sizeof(page->screen));
    u64 size = 0;
    EFI_STATUS status = efi_bs_locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
    // status keeps the result of the probe. If efi_setup_gop fails it is still
    // EFI_BUFFER_TOO_SMALL, so the next test does not return and the UGA fallback runs.
    if (status == EFI_BUFFER_TOO_SMALL && efi_setup_gop(page, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) == EFI_SUCCESS)
        return;
    if (status == EFI_SUCCESS) return;
    efi_setup_uga(page);
}
