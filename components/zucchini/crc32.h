// CRC-32 of IEEE 802.3 and zlib (reflected 0xEDB88320, initial value and
// final complement 0xFFFFFFFF); the checksum of old and new images.
#ifndef COMPONENTS_ZUCCHINI_CRC32_H_
#define COMPONENTS_ZUCCHINI_CRC32_H_

#include <stdint.h>

#include "components/zucchini/buffer_view.h"

namespace zucchini {

uint32_t Crc32(ByteView bytes);

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_CRC32_H_
