#include "third_party/zlib/zembla/compression_utils.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "allocator/allocator_shim.h"

namespace compression {

namespace {

// Window 2^15 with the gzip wrapper (and only it).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
// What the string form of GzipUncompress sets aside before it knows more:
// no more than a multiple of the input, whatever the trailer claims.
constexpr size_t kInitialGrowthFactor = 4;
constexpr size_t kMinimumReserve = 64 * 1024;
constexpr size_t kInflateChunk = 64 * 1024;

// A block from the non-crashing allocator.
class UncheckedBuffer {
 public:
  explicit UncheckedBuffer(size_t size) {
    if (!partition_alloc::AllocateUnchecked(size, &data_))
      data_ = nullptr;
  }
  UncheckedBuffer(const UncheckedBuffer&) = delete;
  UncheckedBuffer& operator=(const UncheckedBuffer&) = delete;
  ~UncheckedBuffer() { partition_alloc::AllocatorShimFree(data_); }

  Bytef* get() const { return static_cast<Bytef*>(data_); }

 private:
  void* data_ = nullptr;
};

}  // namespace

int GzipCompress(Bytef* dest,
                 uLongf* dest_length,
                 const Bytef* source,
                 uLong source_length) {
  z_stream stream = {};
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = source_length;
  stream.next_out = dest;
  stream.avail_out = *dest_length;
  int status = deflateInit2_(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                             kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY,
                             ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  if (status != Z_OK)
    return status;

  // No name, comment, extra field or header CRC; time 0 and OS byte 0, so
  // the output does not depend on the machine that made it.
  gz_header header = {};
  status = deflateSetHeader(&stream, &header);
  if (status != Z_OK) {
    deflateEnd(&stream);
    return status;
  }

  status = deflate(&stream, Z_FINISH);
  if (status != Z_STREAM_END) {
    deflateEnd(&stream);
    return status == Z_OK ? Z_BUF_ERROR : status;
  }
  *dest_length = stream.total_out;
  return deflateEnd(&stream);
}

bool GzipCompress(std::span<const uint8_t> input, std::string* output) {
  // zlib's lengths are 32-bit here; a bound that does not fit is refused
  // rather than wrapped.
  const uint64_t length = input.size();
  if (length > std::numeric_limits<uint32_t>::max())
    return false;
  const uLong bound = compressBound(static_cast<uLong>(length));
  if (bound < length || bound > std::numeric_limits<uint32_t>::max() - 16)
    return false;
  const size_t capacity =
      GzipExpectedCompressedSize(static_cast<uint32_t>(length));
  UncheckedBuffer buffer(capacity);
  if (!buffer.get())
    return false;
  uLongf produced = static_cast<uLongf>(capacity);
  if (GzipCompress(buffer.get(), &produced, input.data(),
                   static_cast<uLong>(length)) != Z_OK) {
    return false;
  }
  output->assign(reinterpret_cast<const char*>(buffer.get()), produced);
  return true;
}

bool GzipCompress(std::string_view input, std::string* output) {
  return GzipCompress(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()),
                               input.size()),
      output);
}

int GzipUncompress(Bytef* dest,
                   uLongf* dest_length,
                   const Bytef* source,
                   uLong source_length) {
  z_stream stream = {};
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = source_length;
  stream.next_out = dest;
  stream.avail_out = *dest_length;
  int status = inflateInit2_(&stream, kGzipWindowBits, ZLIB_VERSION,
                             static_cast<int>(sizeof(z_stream)));
  if (status != Z_OK)
    return status;

  // inflate checks the trailer's CRC-32 and length itself.
  status = inflate(&stream, Z_FINISH);
  const bool input_left = stream.avail_in > 0;
  if (status == Z_STREAM_END) {
    // Bytes after the member (a second member, padding) would be dropped
    // unseen: the input is not one gzip stream.
    if (input_left) {
      inflateEnd(&stream);
      return Z_DATA_ERROR;
    }
    *dest_length = stream.total_out;
    return inflateEnd(&stream);
  }
  inflateEnd(&stream);
  if (status == Z_NEED_DICT)
    return Z_DATA_ERROR;
  // Out of input before the end: the stream is truncated.
  if (status == Z_BUF_ERROR && !input_left)
    return Z_DATA_ERROR;
  return status;
}

bool GzipUncompress(std::span<const uint8_t> input, std::string* output) {
  output->clear();
  if (input.size() > std::numeric_limits<uInt>::max())
    return false;
  // The trailer is only a hint for the first reservation, bounded by the
  // input; the inflated data decides what is kept.
  const size_t claimed = GetGzipUncompressedSize(input);
  output->reserve(std::min(
      claimed, std::max(input.size() * kInitialGrowthFactor, kMinimumReserve)));

  z_stream stream = {};
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  if (inflateInit2_(&stream, kGzipWindowBits, ZLIB_VERSION,
                    static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return false;
  }
  int status = Z_OK;
  while (status == Z_OK) {
    if (output->capacity() == output->size())
      output->reserve(output->size() * 2);
    const size_t room =
        std::min(output->capacity() - output->size(), kInflateChunk);
    const size_t before = output->size();
    output->resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(output->data() + before);
    stream.avail_out = static_cast<uInt>(room);
    status = inflate(&stream, Z_NO_FLUSH);
    output->resize(before + room - stream.avail_out);
    // No progress with room to spare means the input ran out early.
    if (status == Z_BUF_ERROR && stream.avail_out > 0)
      break;
    if (status == Z_BUF_ERROR)
      status = Z_OK;
  }
  const bool input_left = stream.avail_in > 0;
  inflateEnd(&stream);
  // As in the buffer form, bytes after the member are a fault.
  if (status != Z_STREAM_END || input_left) {
    output->clear();
    return false;
  }
  return true;
}

bool GzipUncompress(std::string_view input, std::string* output) {
  return GzipUncompress(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()),
                               input.size()),
      output);
}

uint32_t GzipExpectedCompressedSize(uint32_t input_length) {
  return static_cast<uint32_t>(compressBound(input_length) + 16);
}

uint32_t GetGzipUncompressedSize(std::span<const uint8_t> compressed) {
  if (compressed.size() < 4)
    return 0;
  const uint8_t* p = compressed.data() + compressed.size() - 4;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace compression
