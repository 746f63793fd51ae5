// One-shot gzip helpers over zlib: a whole byte string to an RFC 1952 stream
// with a zeroed header, and back.
#ifndef THIRD_PARTY_ZLIB_ZEMBLA_COMPRESSION_UTILS_H_
#define THIRD_PARTY_ZLIB_ZEMBLA_COMPRESSION_UTILS_H_

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>

#include "zlib.h"

namespace compression {

// The gzip stream of `input`; false when it cannot be made (input of 4 GiB
// or more, or no memory for the worst-case output).
bool GzipCompress(std::span<const uint8_t> input, std::string* output);
bool GzipCompress(std::string_view input, std::string* output);
// A zlib status; `dest_length` is the capacity in and the produced length
// out. Z_BUF_ERROR when the destination is too small.
int GzipCompress(Bytef* dest,
                 uLongf* dest_length,
                 const Bytef* source,
                 uLong source_length);

// The data of the one gzip member that `input` holds, checked against its
// trailer (bytes after it are a fault). The output grows as the data inflates,
// so the trailer's length claim costs nothing until the data bears it out.
// False on any fault; the output is then empty.
bool GzipUncompress(std::span<const uint8_t> input, std::string* output);
bool GzipUncompress(std::string_view input, std::string* output);
// A zlib status: Z_OK, Z_DATA_ERROR for damaged or truncated input or bytes
// after the member, Z_BUF_ERROR when the destination is too small.
int GzipUncompress(Bytef* dest,
                   uLongf* dest_length,
                   const Bytef* source,
                   uLong source_length);

// An upper bound of the gzip output for `input_length` bytes.
uint32_t GzipExpectedCompressedSize(uint32_t input_length);

// The length the trailer claims (ISIZE); 0 for input shorter than 4 bytes.
uint32_t GetGzipUncompressedSize(std::span<const uint8_t> compressed);

}  // namespace compression

#endif  // THIRD_PARTY_ZLIB_ZEMBLA_COMPRESSION_UTILS_H_
