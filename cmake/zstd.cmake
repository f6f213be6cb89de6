# zstd 1.5.7's decompressor, from the fetched sources (scripts/install-deps.sh), in three builds:
#  - zstd_image: freestanding, for the image; allocation-free through zstd's own zstd_deps.h
#    seam (boot/core/zstd_image_deps.h is force-included), calling only memcpy, memmove and
#    memset. A check after the build refuses any other undefined symbol and any SSE/x87 code.
#  - zstd_host / zstd_host_fuzz: the same files hosted, for the host tests and fuzz targets.
#  - zstd_reference: the complete hosted library (with the compressor), the benchmark's
#    reference for "hosted zstd 1.5.7".
set(ZSTD_LIB ${BOOT_ZSTD_DIR}/lib)
set(ZSTD_DECOMPRESS_SOURCES
  ${ZSTD_LIB}/common/entropy_common.c ${ZSTD_LIB}/common/error_private.c
  ${ZSTD_LIB}/common/fse_decompress.c ${ZSTD_LIB}/common/xxhash.c ${ZSTD_LIB}/common/zstd_common.c
  ${ZSTD_LIB}/decompress/huf_decompress.c ${ZSTD_LIB}/decompress/zstd_ddict.c
  ${ZSTD_LIB}/decompress/zstd_decompress.c ${ZSTD_LIB}/decompress/zstd_decompress_block.c
  ${ZSTD_LIB}/decompress/huf_decompress_amd64.S)
# The decoder's optimisation level, for the image and for the benchmark's hosted reference
# alike. Measured with callgrind on the 8 MB bench payload: clang -O3 runs the image's
# decompression in 5% fewer instructions than -O2 (and in 4% fewer than gcc 12 -O3 with the
# same flags) for about 1.4 KB more code.
set(ZSTD_OPTIMISATION -O3)
# The image's decoder options, measured on the bench payloads:
#  - DYNAMIC_BMI2=1 (BMI2 variants of the hot loops, chosen at run time): 43 KB of code for
#    13.6% fewer instructions;
#  - HUF_FORCE_DECOMPRESS_X1 (one Huffman decoder, the single-symbol one): 28 KB less code for
#    the same instruction count (121.53M against 121.54M with both decoders on the 8 MB
#    payload) and at most 3% more wall time on the 60 MB payload (paired runs);
#  - both sequence decoders are kept: without the prefetching one (used for long-distance
#    matches in windows over 16 MB) the 60 MB payload decompresses 40% slower (20 KB saved).
set(ZSTD_IMAGE_DEFINES ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_UNUSED_FUNCTIONS ZSTD_STRIP_ERROR_STRINGS
  XXH_NO_STDLIB ZSTD_TRACE=0 DYNAMIC_BMI2=1 HUF_FORCE_DECOMPRESS_X1 ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0)
# The image is built for size except where the bytes pass through: these files hold the
# per-frame and per-block set-up (frame header, entropy table headers, Huffman weights), which
# runs a few times per block, and are built for size in the image (the hosted builds keep
# their level). Measured with callgrind on the 8 MB bench payload: the same instruction count
# to within 0.01%, for 4 KB less code.
set(ZSTD_IMAGE_SIZE_SOURCES ${ZSTD_LIB}/common/entropy_common.c ${ZSTD_LIB}/common/fse_decompress.c
  ${ZSTD_LIB}/decompress/zstd_ddict.c ${ZSTD_LIB}/decompress/zstd_decompress.c)

add_library(zstd_image OBJECT ${ZSTD_DECOMPRESS_SOURCES})
target_compile_options(zstd_image PRIVATE ${BOOT_IMAGE_FLAGS} ${ZSTD_OPTIMISATION}
  "SHELL:-isystem ${CMAKE_SOURCE_DIR}/boot/core/zstd_sysinc"
  $<$<COMPILE_LANGUAGE:C>:-include$<SEMICOLON>${CMAKE_SOURCE_DIR}/boot/core/zstd_image_deps.h> -w)
target_compile_definitions(zstd_image PRIVATE ${ZSTD_IMAGE_DEFINES})
set_source_files_properties(${ZSTD_IMAGE_SIZE_SOURCES} PROPERTIES
  COMPILE_OPTIONS $<$<STREQUAL:$<TARGET_PROPERTY:NAME>,zstd_image>:-Os>)

# The build check: the freestanding objects need nothing beyond memcpy, memmove and memset,
# and contain no SSE or x87 instruction.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/zstd_image.checked
  COMMAND ${CMAKE_COMMAND} -E env NM=${CMAKE_NM} OBJDUMP=${CMAKE_OBJDUMP}
          bash ${CMAKE_SOURCE_DIR}/tools/check_freestanding_objects.sh "memcpy memmove memset"
          $<TARGET_OBJECTS:zstd_image>
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/zstd_image.checked
  DEPENDS zstd_image $<TARGET_OBJECTS:zstd_image> ${CMAKE_SOURCE_DIR}/tools/check_freestanding_objects.sh
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(zstd_image_check ALL DEPENDS ${CMAKE_BINARY_DIR}/zstd_image.checked)

foreach(variant host host_fuzz)
  add_library(zstd_${variant} STATIC ${ZSTD_DECOMPRESS_SOURCES})
  target_include_directories(zstd_${variant} PUBLIC ${ZSTD_LIB})
  target_compile_definitions(zstd_${variant} PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0
    ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0)
  target_compile_options(zstd_${variant} PRIVATE -O2 -w)
endforeach()
target_compile_options(zstd_host PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_compile_options(zstd_host_fuzz PRIVATE -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)

file(GLOB ZSTD_ALL_SOURCES ${ZSTD_LIB}/common/*.c ${ZSTD_LIB}/compress/*.c ${ZSTD_LIB}/decompress/*.c
  ${ZSTD_LIB}/decompress/*.S)
add_library(zstd_reference STATIC EXCLUDE_FROM_ALL ${ZSTD_ALL_SOURCES})
target_include_directories(zstd_reference PUBLIC ${ZSTD_LIB})
target_compile_definitions(zstd_reference PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0)
target_compile_options(zstd_reference PRIVATE ${ZSTD_OPTIMISATION} -w)
