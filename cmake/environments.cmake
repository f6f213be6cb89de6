# The two environments built from the same logic sources:
#  - the image: freestanding 64-bit code (no SSE, no red zone, position-independent, no stack
#    protector, no exceptions, RTTI or global constructors, no host headers);
#  - the host: the same logic under AddressSanitizer and UndefinedBehaviorSanitizer, with the
#    image's string routines renamed (boot_memcpy, ...) so they never replace the C library's.
# A third variant for libFuzzer adds coverage instrumentation.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE BOOT_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

# The image's code is built for size (-Os). Built for speed (-O2): the sources below, which
# every unpacked byte passes through (the copies, the segment moves and the relocations), and
# the decoder (cmake/zstd.cmake).
set(BOOT_IMAGE_SPEED_SOURCES ${CMAKE_SOURCE_DIR}/boot/core/string.cpp ${CMAKE_SOURCE_DIR}/boot/core/unpack.cpp)
# Built for the least size (-Oz): the EFI stub, whose code runs once and spends its time waiting
# on the firmware (1.6 KiB less than -Os, room for the legacy entries' checks in the budget).
file(GLOB BOOT_IMAGE_TINY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/efi_stub/*.cpp)
set(BOOT_IMAGE_FLAGS
  -Os -ffreestanding -nostdinc "SHELL:-isystem ${BOOT_CLANG_RESOURCE_DIR}/include"
  -mgeneral-regs-only -mno-red-zone -fPIE -fno-stack-protector -fcf-protection=none
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections
  -fno-common -fvisibility=hidden -mprfchw)
# Every reference PC-relative, declarations included (boot/image_visibility.h).
list(APPEND BOOT_IMAGE_FLAGS "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/boot/image_visibility.h>")
set(BOOT_IMAGE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

set(BOOT_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(BOOT_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

define_property(GLOBAL PROPERTY BOOT_LOGIC_SOURCES BRIEF_DOCS "logic" FULL_DOCS "sources for image and host")
define_property(GLOBAL PROPERTY BOOT_IMAGE_ONLY_SOURCES BRIEF_DOCS "image" FULL_DOCS "sources for the image only")

function(boot_logic_sources)
  foreach(f ${ARGN})
    set_property(GLOBAL APPEND PROPERTY BOOT_LOGIC_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  endforeach()
endfunction()

function(boot_image_only_sources)
  foreach(f ${ARGN})
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_ONLY_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  endforeach()
endfunction()

# Compile options of the freestanding image for one target.
function(boot_image_options target)
  target_compile_options(${target} PRIVATE ${BOOT_IMAGE_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_CXX_FLAGS}>)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

function(boot_define_logic_targets)
  get_property(logic GLOBAL PROPERTY BOOT_LOGIC_SOURCES)
  get_property(image_only GLOBAL PROPERTY BOOT_IMAGE_ONLY_SOURCES)

  # The image's code (linked into the image by the image builder).
  add_library(boot_image_objects OBJECT ${logic} ${image_only})
  boot_image_options(boot_image_objects)
  set_source_files_properties(${BOOT_IMAGE_SPEED_SOURCES} PROPERTIES
    COMPILE_OPTIONS $<$<STREQUAL:$<TARGET_PROPERTY:NAME>,boot_image_objects>:-O2>)
  set_source_files_properties(${BOOT_IMAGE_TINY_SOURCES} PROPERTIES
    COMPILE_OPTIONS $<$<STREQUAL:$<TARGET_PROPERTY:NAME>,boot_image_objects>:-Oz>)
  target_include_directories(boot_image_objects PRIVATE ${BOOT_ZSTD_DIR}/lib)
  target_compile_definitions(boot_image_objects PRIVATE BOOT_HOSTED=0)

  # The same logic for host tests, under the sanitizers.
  add_library(boot_host_logic STATIC ${logic})
  target_include_directories(boot_host_logic PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${BOOT_ZSTD_DIR}/lib)
  target_compile_definitions(boot_host_logic PUBLIC BOOT_HOSTED=1 PRIVATE BOOT_RENAME_LIBC=1)
  target_compile_options(boot_host_logic PUBLIC ${BOOT_SANITIZE_FLAGS})
  target_link_options(boot_host_logic PUBLIC ${BOOT_SANITIZE_FLAGS})
  target_link_libraries(boot_host_logic PUBLIC zstd_host)

  # And once more for fuzz targets.
  add_library(boot_fuzz_logic STATIC ${logic})
  target_include_directories(boot_fuzz_logic PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${BOOT_ZSTD_DIR}/lib)
  target_compile_definitions(boot_fuzz_logic PUBLIC BOOT_HOSTED=1 PRIVATE BOOT_RENAME_LIBC=1)
  target_compile_options(boot_fuzz_logic PUBLIC ${BOOT_FUZZ_FLAGS})
  target_link_options(boot_fuzz_logic PUBLIC -fsanitize=fuzzer,address,undefined)
  target_link_libraries(boot_fuzz_logic PUBLIC zstd_host_fuzz)
endfunction()
