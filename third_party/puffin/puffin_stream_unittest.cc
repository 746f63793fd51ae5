#include "third_party/puffin/puffin_stream.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "gtest/gtest.h"
#include "third_party/puffin/bit_writer.h"
#include "third_party/puffin/file_stream.h"
#include "third_party/puffin/memory_stream.h"
#include "third_party/puffin/test/puffin_patch_writer.h"
#include "third_party/puffin/test/puffin_test_util.h"

namespace puffin {
namespace {

using test::PuffFile;

TEST(MemoryStreamTest, ReadWriteSeek) {
  std::vector<uint8_t> memory;
  auto writer = MemoryStream::CreateForWrite(&memory);
  const uint8_t bytes[] = {1, 2, 3, 4};
  ASSERT_TRUE(writer->Write(bytes, 4));
  ASSERT_TRUE(writer->Seek(1));
  ASSERT_TRUE(writer->Write(bytes, 2));
  EXPECT_EQ(memory, (std::vector<uint8_t>{1, 1, 2, 4}));
  EXPECT_FALSE(writer->Seek(5));
  ASSERT_TRUE(writer->Seek(4));
  ASSERT_TRUE(writer->Write(bytes, 1));
  EXPECT_EQ(memory.size(), 5u);
  uint8_t out[4];
  EXPECT_FALSE(writer->Read(out, 1));

  auto reader = MemoryStream::CreateForRead(memory);
  ASSERT_TRUE(reader->Seek(3));
  EXPECT_FALSE(reader->Read(out, 3));
  ASSERT_TRUE(reader->Read(out, 2));
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 1);
  EXPECT_FALSE(reader->Write(bytes, 1));
  ASSERT_TRUE(reader->Close());
  EXPECT_FALSE(reader->Seek(0));
}

TEST(FileStreamTest, ReadWriteAndInvalidFile) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath path = dir.GetPath().AppendUTF8("stream.bin");
  {
    FileStream stream(base::File(path, base::File::kCreateAlways |
                                           base::File::kRead |
                                           base::File::kWrite));
    const uint8_t bytes[] = {9, 8, 7, 6, 5};
    ASSERT_TRUE(stream.Write(bytes, 5));
    uint64_t size = 0;
    ASSERT_TRUE(stream.GetSize(&size));
    EXPECT_EQ(size, 5u);
    ASSERT_TRUE(stream.Seek(2));
    uint8_t out[3];
    ASSERT_TRUE(stream.Read(out, 3));
    EXPECT_EQ(out[2], 5);
    uint64_t offset = 0;
    ASSERT_TRUE(stream.GetOffset(&offset));
    EXPECT_EQ(offset, 5u);
    // Reading past the end fails rather than spinning.
    EXPECT_FALSE(stream.Read(out, 1));
    EXPECT_TRUE(stream.Close());
    EXPECT_FALSE(stream.Close());
  }
  FileStream invalid{base::File()};
  uint64_t size;
  EXPECT_FALSE(invalid.GetSize(&size));
  const uint8_t byte = 0;
  EXPECT_FALSE(invalid.Write(&byte, 1));
}

// Builds a deflate of `literals` fixed literals ending at a known bit: 3 + 8n
// + 7 bits. `lead` bits of value `lead_value` come first.
struct Built {
  std::vector<uint8_t> file;
  std::vector<BitExtent> deflates;
};

Built BuildFile(const std::vector<int>& gaps_bits,
                const std::vector<int>& literal_counts) {
  std::vector<uint8_t> buffer(4096);
  BufferBitWriter bw(buffer.data(), buffer.size());
  Built built;
  uint64_t bit = 0;
  for (size_t k = 0; k < literal_counts.size(); ++k) {
    for (int i = 0; i < gaps_bits[k]; ++i) {
      EXPECT_TRUE(bw.WriteBits(1, (i * 5 + k) & 1));
      ++bit;
    }
    uint64_t start = bit;
    EXPECT_TRUE(bw.WriteBits(1, 1));
    EXPECT_TRUE(bw.WriteBits(2, 1));
    for (int i = 0; i < literal_counts[k]; ++i)
      EXPECT_TRUE(bw.WriteBits(8, i % 2 ? 0x8C : 0x0C));  // Literals 0, 1.
    EXPECT_TRUE(bw.WriteBits(7, 0));
    bit += 3 + 8 * literal_counts[k] + 7;
    built.deflates.push_back({start, bit - start});
  }
  for (int i = 0; i < gaps_bits.back(); ++i)
    EXPECT_TRUE(bw.WriteBits(1, i & 1));
  EXPECT_TRUE(bw.Flush());
  built.file.assign(buffer.begin(), buffer.begin() + bw.Size());
  return built;
}

void ExpectRoundTrip(const Built& built) {
  auto puffed = PuffFile(built.file, built.deflates);
  ASSERT_TRUE(puffed.has_value());
  // Every byte outside the deflates survives; each puff inflates to its
  // literals.
  for (size_t k = 0; k < built.deflates.size(); ++k) {
    const ByteExtent& puff = puffed->puffs[k];
    std::vector<uint8_t> one(
        puffed->puffed.begin() + puff.offset,
        puffed->puffed.begin() + puff.offset + puff.length);
    ASSERT_TRUE(test::InflatePuff(one).has_value());
  }
  std::vector<uint8_t> out;
  auto huff = PuffinStream::CreateForHuff(
      MemoryStream::CreateForWrite(&out), std::make_shared<Huffer>(),
      puffed->puffed.size(), built.deflates, puffed->puffs);
  ASSERT_TRUE(huff);
  // Written in uneven pieces.
  size_t at = 0;
  for (size_t step = 1; at < puffed->puffed.size(); step = step * 2 + 1) {
    size_t n = std::min(step, puffed->puffed.size() - at);
    ASSERT_TRUE(huff->Write(puffed->puffed.data() + at, n));
    at += n;
  }
  EXPECT_EQ(out, built.file);
  const uint8_t more = 0;
  EXPECT_FALSE(huff->Write(&more, 1));
}

TEST(PuffinStreamTest, RoundTripsDeflatesAtEveryBitPosition) {
  struct Case {
    std::vector<int> gaps;
    std::vector<int> literals;
  } cases[] = {
      {{0, 0}, {3}},              // One deflate, the whole file.
      {{5, 3}, {1}},              // Starts and ends mid-byte, extra byte.
      {{8, 0, 16}, {2, 4}},       // Back to back: no bit between.
      {{3, 2, 1}, {1, 2}},        // Shared byte with bits between.
      {{12, 30, 9}, {5, 1}},      // Whole gap bytes on both sides.
      {{0, 0, 0, 0}, {0, 0, 1}},  // Empty blocks touching.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gaps[0] << " " << c.gaps.size());
    ExpectRoundTrip(BuildFile(c.gaps, c.literals));
  }
}

TEST(PuffinStreamTest, NoDeflatesPassesTheFileThrough) {
  std::vector<uint8_t> file = {1, 2, 3, 4, 5};
  auto puffed = PuffFile(file, {});
  ASSERT_TRUE(puffed.has_value());
  EXPECT_EQ(puffed->puffed, file);
}

TEST(PuffinStreamTest, SeeksIntoPuffsAndUsesTheCache) {
  std::vector<uint8_t> zip = test::ReadFixture("archive_v1.zip");
  std::vector<BitExtent> deflates = test::ZipDeflates(zip);
  ASSERT_GE(deflates.size(), 3u);
  auto puffed = PuffFile(zip, deflates);
  ASSERT_TRUE(puffed.has_value());
  for (size_t cache : {size_t{0}, size_t{1} << 20, size_t{10}}) {
    SCOPED_TRACE(cache);
    auto stream = PuffinStream::CreateForPuff(
        MemoryStream::CreateForRead(zip), std::make_shared<Puffer>(),
        puffed->puffed.size(), deflates, puffed->puffs, cache);
    ASSERT_TRUE(stream);
    // Middle of the second puff, then back to the first, then the end.
    for (uint64_t offset :
         {puffed->puffs[1].offset + puffed->puffs[1].length / 2,
          puffed->puffs[0].offset + 1, uint64_t{0},
          puffed->puffed.size() - 10}) {
      ASSERT_TRUE(stream->Seek(offset));
      size_t n = std::min<size_t>(3000, puffed->puffed.size() - offset);
      std::vector<uint8_t> out(n);
      ASSERT_TRUE(stream->Read(out.data(), n));
      EXPECT_TRUE(
          std::equal(out.begin(), out.end(), puffed->puffed.begin() + offset));
    }
    uint8_t byte;
    EXPECT_FALSE(stream->Read(&byte, 1));
  }
}

size_t PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters = {};
  EXPECT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &counters,
                                     sizeof(counters)));
  return counters.PeakWorkingSetSize;
}

size_t WorkingSet() {
  PROCESS_MEMORY_COUNTERS counters = {};
  EXPECT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &counters,
                                     sizeof(counters)));
  return counters.WorkingSetSize;
}

// A header may claim a puff of four bytes per deflate bit; the old file's
// deflate holds a puff of a few bytes. The buffer a puff is made in grows
// with what the puffer writes, so the claim (256 MiB for 8 MiB of file) is
// never allocated, with the cache and without it.
TEST(PuffinStreamTest, AClaimedPuffIsNotAllocatedBeforeThePufferMakesIt) {
  Built built = BuildFile({0, 0}, {3});
  std::vector<uint8_t> file = built.file;
  file.resize(size_t{8} << 20);
  const std::vector<BitExtent> deflates = {{0, uint64_t{file.size()} * 8}};
  const std::vector<ByteExtent> puffs = {{0, deflates[0].length * 4}};
  for (size_t cache : {size_t{0}, size_t{512} << 20}) {
    SCOPED_TRACE(cache);
    auto stream = PuffinStream::CreateForPuff(
        MemoryStream::CreateForRead(file), std::make_shared<Puffer>(),
        puffs[0].length, deflates, puffs, cache);
    ASSERT_TRUE(stream);
    const size_t peak_before = PeakWorkingSet();
    const size_t working_before = WorkingSet();
    std::vector<uint8_t> out(4096);
    // The deflate ends long before its claimed extent does.
    EXPECT_FALSE(stream->Read(out.data(), out.size()));
    // Where an earlier test already peaked higher, this cannot tell.
    EXPECT_LE(PeakWorkingSet(),
              std::max(peak_before, working_before + (size_t{64} << 20)));
  }
}

TEST(PuffinStreamTest, BadExtentsCloseTheStream) {
  std::vector<uint8_t> file(100, 0);
  struct Case {
    const char* what;
    std::vector<BitExtent> deflates;
    std::vector<ByteExtent> puffs;
    uint64_t puff_size;
  } cases[] = {
      {"count", {{0, 8}}, {}, 100},
      {"overlap", {{0, 16}, {8, 8}}, {{0, 2}, {2, 2}}, 100},
      {"order", {{16, 8}, {0, 8}}, {{0, 2}, {2, 2}}, 100},
      {"puff past size", {{0, 8}}, {{0, 200}}, 100},
      {"huge puff", {{0, 8}}, {{0, 1u << 20}}, 1u << 21},
      {"huge size", {}, {}, uint64_t{1} << 40},
      // An empty deflate has an empty puff; its puff extent cannot claim
      // room in the puffed stream.
      {"puffs of empty deflates",
       {{0, 0}, {0, 0}, {0, 0}},
       {{0, 1024}, {1024, 1024}, {2048, 1024}},
       3072 + 100},
      {"more extents than puffed bytes",
       std::vector<BitExtent>(200, BitExtent{0, 0}),
       std::vector<ByteExtent>(200, ByteExtent{0, 0}), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    EXPECT_FALSE(PuffinStream::CreateForPuff(MemoryStream::CreateForRead(file),
                                             std::make_shared<Puffer>(),
                                             c.puff_size, c.deflates, c.puffs));
  }
}

// The huff side cannot compare its extents with a file; they must agree
// with each other and with the declared puffed size, so that no size in
// them drives an allocation the puffed bytes do not justify.
TEST(PuffinStreamTest, BadExtentsCloseTheHuffStream) {
  struct Case {
    const char* what;
    std::vector<BitExtent> deflates;
    std::vector<ByteExtent> puffs;
    uint64_t puff_size;
  } cases[] = {
      {"deflate far longer than its puff",
       {{0, uint64_t{1} << 50}},
       {{0, 10}},
       100},
      {"deflate of a few bytes for an empty puff", {{0, 800}}, {{0, 0}}, 100},
      {"puff far longer than its deflate", {{0, 8}}, {{0, 90}}, 100},
      {"more extents than puffed bytes",
       std::vector<BitExtent>(200, BitExtent{0, 0}),
       std::vector<ByteExtent>(200, ByteExtent{0, 0}), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    EXPECT_FALSE(PuffinStream::CreateForHuff(MemoryStream::CreateForWrite(&out),
                                             std::make_shared<Huffer>(),
                                             c.puff_size, c.deflates, c.puffs));
  }
}

}  // namespace
}  // namespace puffin
