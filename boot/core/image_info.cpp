// The image_info block that loader_header.image_info_offset points to: read by outside
// loaders only, so the link keeps it explicitly (boot/image.ld).
#include "include/loader_header.h"

extern "C" __attribute__((section(".rodata.image_info"), used)) const image_info boot_image_info = {
    .magic = IMAGE_INFO_MAGIC,
    .header_size = sizeof(image_info),
    .total_size = sizeof(image_info),
    .max_node_type = IMAGE_INFO_MAX_NODE_TYPE,
};
