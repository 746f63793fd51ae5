// zlib: checksums against their reference values, and deflate and gzip
// round trips.
#include <string>
#include <string_view>

#include "build/deps_smoke/fixtures.h"
#include "gtest/gtest.h"
#include "zlib.h"

namespace {

const Bytef* AsBytes(std::string_view s) {
  return reinterpret_cast<const Bytef*>(s.data());
}

TEST(ZlibTest, ChecksumsMatchTheirReferenceValues) {
  // The first argument is the running checksum, which starts at 0 for CRC-32 but at 1 for
  // Adler-32.
  EXPECT_EQ(crc32(0, AsBytes("123456789"), 9), 0xcbf43926u);
  EXPECT_EQ(adler32(1, AsBytes("Wikipedia"), 9), 0x11e60398u);
}

TEST(ZlibTest, CompressRoundTrips) {
  const std::string_view text = deps_smoke::Fixture("numbered.txt");
  ASSERT_FALSE(text.empty());
  // The worst-case size, so compress2 cannot run out of room. The call then overwrites packed_size
  // with the real length, while `packed` itself keeps its full size.
  uLongf packed_size = compressBound(text.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      AsBytes(text), text.size(), Z_BEST_COMPRESSION),
            Z_OK);
  // Merely storing the text would also survive the round trip; this shows that it was really
  // compressed.
  EXPECT_LT(packed_size, text.size() / 4);

  uLongf unpacked_size = text.size();
  std::string unpacked(unpacked_size, '\0');
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()),
                       &unpacked_size, AsBytes(packed), packed_size),
            Z_OK);
  EXPECT_EQ(unpacked, text);
}

TEST(ZlibTest, GzipStreamRoundTrips) {
  const std::string_view text = deps_smoke::Fixture("hello.txt");
  z_stream deflater{};
  // 16 + 15: a gzip wrapper around a 32 KiB window.
  ASSERT_EQ(deflateInit2(&deflater, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound depends on the stream's settings, so it comes after deflateInit2. With enough
  // room, the single Z_FINISH call below can reach Z_STREAM_END.
  std::string gz(deflateBound(&deflater, text.size()) + 32, '\0');
  deflater.next_in = const_cast<Bytef*>(AsBytes(text));
  deflater.avail_in = text.size();
  deflater.next_out = reinterpret_cast<Bytef*>(gz.data());
  deflater.avail_out = gz.size();
  ASSERT_EQ(deflate(&deflater, Z_FINISH), Z_STREAM_END);
  gz.resize(deflater.total_out);
  deflateEnd(&deflater);
  // A gzip header of 10 bytes and a trailer of 8 make 18, so anything longer holds deflate data as
  // well.
  ASSERT_GT(gz.size(), 18u);
  // The two gzip magic bytes, then 8 for the deflate method.
  EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");

  z_stream inflater{};
  ASSERT_EQ(inflateInit2(&inflater, 16 + 15), Z_OK);
  // The 16 spare bytes leave room for excess output to show in the comparison.
  std::string out(text.size() + 16, '\0');
  inflater.next_in = reinterpret_cast<Bytef*>(gz.data());
  inflater.avail_in = gz.size();
  inflater.next_out = reinterpret_cast<Bytef*>(out.data());
  inflater.avail_out = out.size();
  ASSERT_EQ(inflate(&inflater, Z_FINISH), Z_STREAM_END);
  out.resize(inflater.total_out);
  inflateEnd(&inflater);
  EXPECT_EQ(out, text);
}

}  // namespace
