// The payload unpacker and its heap. The payload is one zstd frame holding the kernel's ELF64
// file image followed by its relocation table; it is decompressed in one call straight into the
// output buffer, and everything after that happens inside the same buffer.
#include "boot/core/unpack.h"

#include "boot/core/console.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "zstd_errors.h"

unpack_heap_state unpack_heap;
alignas(64) u8 unpack_heap_storage[UNPACK_HEAP_SIZE];

// ---- heap ----

void unpack_heap_setup() {
    unpack_heap.heap_start = reinterpret_cast<uptr>(unpack_heap_storage);
    unpack_heap.heap_end = unpack_heap.heap_start + UNPACK_HEAP_SIZE;
}

void* unpack_heap_alloc(i32 size) {
    if (size < 0) return nullptr;
    u64 block = align_up(unpack_heap.next_free ? unpack_heap.next_free : unpack_heap.heap_start, 8);
    // The bump position moves before the bound test, so that after a failure later (smaller)
    // allocations fail as well until the heap is rewound ...
    unpack_heap.next_free = block + u64(size);
    if (unpack_heap.heap_end != 0 && unpack_heap.next_free >= unpack_heap.heap_end) {
        // ... but a rewind happens only when the last live block is released. With nothing
        // live no release can follow, so the heap rewinds here; otherwise a failed
        // allocation would exhaust it for good.
        if (unpack_heap.live_count == 0) unpack_heap.next_free = unpack_heap.heap_start;
        return nullptr;
    }
    ++unpack_heap.live_count;
    return reinterpret_cast<void*>(block);
}

void unpack_heap_release(void*) {
    if (--unpack_heap.live_count == 0) unpack_heap.next_free = unpack_heap.heap_start;
}

// ---- decompression ----

int report_zstd_error(size_t zstd_result, decompress_error_fn callback) {
    const char* message;
    switch (ZSTD_getErrorCode(zstd_result)) {
        case ZSTD_error_memory_allocation:
            message = "ZSTD decompressor ran out of memory";
            break;
        case ZSTD_error_prefix_unknown:
            message = "Input is not in the ZSTD format (wrong magic bytes)";
            break;
        case ZSTD_error_corruption_detected:
        case ZSTD_error_checksum_wrong:
        case ZSTD_error_dstSize_tooSmall:
            message = "ZSTD-compressed data is corrupt";
            break;
        default:
            message = "ZSTD-compressed data is probably corrupt";
            break;
    }
    callback(message);
    return -1;
}

namespace {

// Relocation targets and ELF fields sit anywhere inside the buffer.
u32 load_u32(const u8* p) { return load_unaligned<u32>(p); }
u64 load_u64(const u8* p) { return load_unaligned<u64>(p); }
void store_u32(u8* p, u32 v) { store_unaligned(p, v); }
void store_u64(u8* p, u64 v) { store_unaligned(p, v); }

// Decompresses the frame into the buffer at out. Returns false after reporting a
// failure through callback; the heap is rewound on both results.
bool decompress_payload(const payload_view& payload, u64 output, u8* out, u64* produced_size, decompress_error_fn callback) {
    if (unpack_heap.heap_start == 0) unpack_heap_setup();

    size_t capacity = payload.unpacked_size ? payload.unpacked_size : ~u64(0) - output;

    size_t workspace_size = ZSTD_estimateDCtxSize();
    void* workspace = unpack_heap_alloc(i32(workspace_size));
    if (!workspace) {
        callback("Out of memory while allocating zstd_dctx");
        return false;
    }
    ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace, workspace_size);
    if (!context) {
        callback("Out of memory while allocating zstd_dctx");
        unpack_heap_release(workspace);
        return false;
    }

    size_t frame = ZSTD_findFrameCompressedSize(payload.data, payload.packed_size);
    if (ZSTD_isError(frame)) {
        report_zstd_error(frame, callback);
        unpack_heap_release(workspace);
        return false;
    }
    // The library verifies the content checksum itself.
    size_t produced = ZSTD_decompressDCtx(context, out, capacity, payload.data, frame);
    unpack_heap_release(workspace);
    if (ZSTD_isError(produced)) {
        report_zstd_error(produced, callback);
        return false;
    }
    *produced_size = produced;
    return true;
}

// ---- ELF segments ----

// The ELF header is read from a copy, since the first segment moved lands on top of it.
// size is the unpacked content's length: the program-header table must lie inside it.
bool read_elf_header(const u8* out, u64 size, elf64_header* header, decompress_error_fn callback) {
    if (size < sizeof(elf64_header) || load_u32(out) != ELF_MAGIC) {
        callback("Kernel is not a valid ELF file");
        return false;
    }
    *header = load_unaligned<elf64_header>(out);
    u64 table_size = u64(header->e_phnum) * ELF_PROGRAM_HEADER_SIZE;
    if (header->e_phoff > size || table_size > size - header->e_phoff) {
        callback("Kernel's program headers lie outside the kernel");
        return false;
    }
    return true;
}

// Each PT_LOAD segment moves down to its offset from KERNEL_LOAD_ADDRESS. The
// program headers are copied aside first because the moves may overwrite them in place. A
// segment must come from inside the unpacked content and land inside the kernel's buffer.
bool place_segments(u8* out, u64 size, u64 buffer, const elf64_header& elf, decompress_error_fn callback) {
    i32 table_size = i32(elf.e_phnum) * i32(ELF_PROGRAM_HEADER_SIZE);
    u8* phdrs = static_cast<u8*>(unpack_heap_alloc(table_size));
    if (!phdrs) {
        callback("Failed to allocate space for phdrs");
        return false;
    }
    memcpy(phdrs, out + elf.e_phoff, u64(table_size));

    const char* fault = nullptr;
    for (u32 i = 0; i < elf.e_phnum && fault == nullptr; ++i) {
        auto ph = load_unaligned<elf64_program_header>(phdrs + i * ELF_PROGRAM_HEADER_SIZE);
        if (ph.p_type != ELF_PT_LOAD) continue;
        if (ph.p_align & SEGMENT_ALIGN_MASK) {
            fault = "Alignment of LOAD segment isn't multiple of 2MB";
        } else if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset || ph.p_paddr < KERNEL_LOAD_ADDRESS ||
                   ph.p_paddr - KERNEL_LOAD_ADDRESS > buffer || ph.p_filesz > buffer - (ph.p_paddr - KERNEL_LOAD_ADDRESS)) {
            fault = "LOAD segment lies outside the kernel";
        } else {
            memmove(out + (ph.p_paddr - KERNEL_LOAD_ADDRESS), out + ph.p_offset, ph.p_filesz);
        }
    }
    unpack_heap_release(phdrs);
    if (fault != nullptr) callback(fault);
    return fault == nullptr;
}

// ---- relocations ----

enum class relocation_kind { add_u32, subtract_u32, add_u64 };

struct relocation_context {
    u64 output;
    u8* out;
    u64 delta;
};

// Walks one list downwards from cursor (its last entry) until its terminating zero and returns
// the position below that zero, or nullptr after reporting a target outside the window or a
// list that runs below the start of the content. Each target is bounds-tested before its write.
const u8* apply_relocation_list(const u8* cursor, const relocation_context& ctx, relocation_kind kind,
                                const char* outside_message, decompress_error_fn callback) {
    for (;; cursor -= RELOCATION_ENTRY_BYTES) {
        if (cursor < ctx.out) {
            callback("Relocation table runs past the start of the kernel");
            return nullptr;
        }
        i32 entry = i32(load_u32(cursor));
        if (entry == RELOCATION_LIST_END) return cursor - RELOCATION_ENTRY_BYTES;
        // The entry is the low half of a link-time virtual address in the top 2 GiB.
        u64 location = ctx.output + u64(i64(entry)) - KERNEL_LINK_VIRTUAL_BASE;
        if (location < ctx.output || location > ctx.output + RELOCATION_WINDOW) {
            callback(outside_message);
            return nullptr;
        }
        u8* field = ctx.out + (location - ctx.output);
        switch (kind) {
            case relocation_kind::add_u32: store_u32(field, load_u32(field) + u32(ctx.delta)); break;
            case relocation_kind::subtract_u32: store_u32(field, load_u32(field) - u32(ctx.delta)); break;
            case relocation_kind::add_u64: store_u64(field, load_u64(field) + ctx.delta); break;
        }
    }
}

// The relocation table is read from its end, so the 32-bit list comes first and the table's
// leading zero ends the 64-bit list. False after a reported failure.
bool apply_relocations(const relocation_context& ctx, u32 unpacked_size, decompress_error_fn callback) {
    const u8* cursor = ctx.out + unpacked_size - RELOCATION_ENTRY_BYTES;
    cursor = apply_relocation_list(cursor, ctx, relocation_kind::add_u32, "32-bit relocation outside of kernel!\n", callback);
    if (cursor == nullptr) return false;
    cursor = apply_relocation_list(cursor, ctx, relocation_kind::subtract_u32,
                                   "inverse 32-bit relocation outside of kernel!\n", callback);
    if (cursor == nullptr) return false;
    return apply_relocation_list(cursor, ctx, relocation_kind::add_u64, "64-bit relocation outside of kernel!\n", callback) != nullptr;
}

}  // namespace

u64 unpack_payload_from(const payload_view& payload, u64 output, u64 virtual_base, decompress_error_fn callback) {
    u8* out = phys_as<u8>(output);
    u64 size = 0;  // the bytes decompression produced: the ELF file must lie inside them
    if (!decompress_payload(payload, output, out, &size, callback)) return UNPACK_FAILED;

    // The ELF and relocation checks report through the same callback as decompression errors,
    // so that the EFI stub can print them on the firmware console before it gives up; the
    // legacy path's callback is boot_fatal.
    u64 buffer = kernel_buffer_size(size > payload.unpacked_size ? size : payload.unpacked_size);
    elf64_header elf;
    if (!read_elf_header(out, size, &elf, callback)) return UNPACK_FAILED;
    if (!place_segments(out, size, buffer, elf, callback)) return UNPACK_FAILED;

    u64 result = elf.e_entry - KERNEL_LOAD_ADDRESS;
    u64 delta = virtual_base - KERNEL_LOAD_ADDRESS;
    if (delta == 0) return result;
    if (!apply_relocations({.output = output, .out = out, .delta = delta}, payload.unpacked_size, callback)) return UNPACK_FAILED;
    return result;
}

u64 unpack_payload(u64 output, u64 virtual_base, decompress_error_fn callback) {
    return unpack_payload_from({.data = payload_data, .packed_size = payload_packed_size,
                                .unpacked_size = payload_unpacked_size},
                               output, virtual_base, callback);
}
