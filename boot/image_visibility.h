/* Force-included ahead of every C and C++ file of the image. The image is linked without a
 * dynamic loader and runs wherever it is loaded, so every symbol must be reached PC-relatively.
 * Declarations of symbols defined elsewhere (other files, the linker script) would otherwise be
 * reached through the GOT, whose entries hold link-time addresses, and the linker may fold such
 * a load into an absolute immediate. Hidden visibility makes every reference a direct,
 * PC-relative one. */
#pragma GCC visibility push(hidden)
