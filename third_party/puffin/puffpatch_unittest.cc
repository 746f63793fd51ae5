#include "third_party/puffin/puffpatch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/crc32.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/patch_reader.h"
#include "components/zucchini/test/patch_writer.h"
#include "gtest/gtest.h"
#include "third_party/puffin/memory_stream.h"
#include "third_party/puffin/proto/puffin.pb.h"
#include "third_party/puffin/scratch_buffer.h"
#include "third_party/puffin/test/puffin_patch_writer.h"
#include "third_party/puffin/test/puffin_test_util.h"
#include "third_party/puffin/test/scoped_temp_env.h"

namespace puffin {
namespace {

using test::ReadFixture;

struct Fixture {
  std::vector<uint8_t> old_zip = ReadFixture("archive_v1.zip");
  std::vector<uint8_t> new_zip = ReadFixture("archive_v2.zip");
  std::vector<BitExtent> old_deflates = test::ZipDeflates(old_zip);
  std::vector<BitExtent> new_deflates = test::ZipDeflates(new_zip);
};

int ApplyInMemory(const std::vector<uint8_t>& old_file,
                  const std::vector<uint8_t>& patch,
                  std::vector<uint8_t>* out) {
  return PuffPatch(MemoryStream::CreateForRead(old_file),
                   MemoryStream::CreateForWrite(out), patch.data(),
                   patch.size());
}

TEST(PuffPatchTest, ZipArchivesPatchToTheNewFile) {
  Fixture f;
  ASSERT_GE(f.old_deflates.size(), 3u);
  auto patch = test::WritePuffinPatch(f.old_zip, f.old_deflates, f.new_zip,
                                      f.new_deflates);
  ASSERT_TRUE(patch.has_value());
  std::vector<uint8_t> out;
  EXPECT_EQ(ApplyInMemory(f.old_zip, *patch, &out), P_OK);
  EXPECT_TRUE(out == f.new_zip);
  // An old file that is not the one the patch was made for.
  std::vector<uint8_t> other = f.new_zip;
  out.clear();
  EXPECT_EQ(ApplyInMemory(other, *patch, &out), P_READ_ERROR);
}

TEST(PuffPatchTest, FilesAreKeptOnSuccessAndDeletedOnFailure) {
  Fixture f;
  auto patch = test::WritePuffinPatch(f.old_zip, f.old_deflates, f.new_zip,
                                      f.new_deflates);
  ASSERT_TRUE(patch.has_value());
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath old_path = dir.GetPath().AppendUTF8("old.zip");
  base::FilePath patch_path = dir.GetPath().AppendUTF8("patch.puf");
  base::FilePath bad_path = dir.GetPath().AppendUTF8("bad.puf");
  base::FilePath out_path = dir.GetPath().AppendUTF8("new.zip");
  ASSERT_TRUE(base::WriteFile(old_path, f.old_zip));
  ASSERT_TRUE(base::WriteFile(patch_path, *patch));
  std::vector<uint8_t> bad = *patch;
  bad.back() ^= 0x55;
  ASSERT_TRUE(base::WriteFile(bad_path, bad));
  auto open = [](const base::FilePath& path) {
    return base::File(path, base::File::kOpenExisting | base::File::kRead);
  };
  auto create = [&] {
    return base::File(out_path, base::File::kCreateAlways | base::File::kRead |
                                    base::File::kWrite |
                                    base::File::kCanDeleteOnClose);
  };
  EXPECT_EQ(ApplyPuffPatchFiles(open(old_path), open(patch_path), create()),
            P_OK);
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(out_path, &contents));
  EXPECT_TRUE(std::vector<uint8_t>(contents.begin(), contents.end()) ==
              f.new_zip);

  EXPECT_NE(ApplyPuffPatchFiles(open(old_path), open(bad_path), create()),
            P_OK);
  EXPECT_FALSE(base::PathExists(out_path));
}

TEST(PuffPatchTest, StatusesOfBadPatches) {
  Fixture f;
  auto src = test::PuffFile(f.old_zip, f.old_deflates);
  auto dst = test::PuffFile(f.new_zip, f.new_deflates);
  ASSERT_TRUE(src && dst);
  std::vector<uint8_t> header =
      test::PatchHeaderBytes(f.old_deflates, *src, f.new_deflates, *dst);
  std::vector<uint8_t> good = *test::WritePuffinPatch(
      f.old_zip, f.old_deflates, f.new_zip, f.new_deflates);
  std::vector<uint8_t> payload(good.begin() + 8 + header.size(), good.end());

  std::vector<uint8_t> trailing = payload;
  trailing.push_back(0);
  std::vector<uint8_t> not_zucchini = test::BrotliStore({1, 2, 3, 4});
  struct Case {
    const char* what;
    std::vector<uint8_t> patch;
    int status;
  } cases[] = {
      {"empty", {}, P_BAD_PUFFIN_CORRUPT},
      {"7 bytes", {'P', 'U', 'F', '1', 0, 0, 0}, P_BAD_PUFFIN_CORRUPT},
      {"magic", {'P', 'U', 'F', '2', 0xFF, 0, 0, 0}, P_BAD_PUFFIN_MAGIC},
      {"header size", {'P', 'U', 'F', '1', 0, 0, 0, 1}, P_BAD_PUFFIN_HEADER},
      {"bad header", test::FramePatch({0xFF, 0xFF}, {}), P_BAD_PUFFIN_HEADER},
      {"empty header", test::FramePatch({}, {}), P_BAD_PUFFIN_PATCH_TYPE},
      {"type 0",
       test::FramePatch(test::PatchHeaderBytes(f.old_deflates, *src,
                                               f.new_deflates, *dst, 0),
                        payload),
       P_BAD_PUFFIN_PATCH_TYPE},
      {"no payload", test::FramePatch(header, {}), P_BAD_PUFFIN_CORRUPT},
      {"bytes after brotli", test::FramePatch(header, trailing),
       P_BAD_PUFFIN_CORRUPT},
      {"not zucchini", test::FramePatch(header, not_zucchini),
       P_BAD_ZUCC_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    EXPECT_EQ(ApplyInMemory(c.what == std::string("empty header")
                                ? std::vector<uint8_t>()
                                : f.old_zip,
                            c.patch, &out),
              c.status);
  }
}

TEST(BrotliDecodeTest, DecodesTheBrotliToolsOutput) {
  std::vector<uint8_t> compressed = ReadFixture("payload.br");
  std::vector<uint8_t> raw = ReadFixture("payload.raw");
  ASSERT_FALSE(compressed.empty());
  std::vector<uint8_t> out;
  ASSERT_TRUE(
      BrotliDecode(compressed.data(), compressed.size(), raw.size(), &out));
  EXPECT_TRUE(out == raw);
  // One byte more than allowed is refused.
  out.clear();
  EXPECT_FALSE(
      BrotliDecode(compressed.data(), compressed.size(), raw.size() - 1, &out));
  // Input left after the end of the stream ends the decode with an error.
  compressed.push_back(0x00);
  out.clear();
  EXPECT_FALSE(
      BrotliDecode(compressed.data(), compressed.size(), raw.size(), &out));
  compressed.resize(compressed.size() / 2);
  out.clear();
  EXPECT_FALSE(
      BrotliDecode(compressed.data(), compressed.size(), raw.size(), &out));
  EXPECT_FALSE(BrotliDecode(compressed.data(), compressed.size(), raw.size(),
                            static_cast<std::vector<uint8_t>*>(nullptr)));
}

// Damaged patches each end with a status; none crashes or hangs, and only an
// undamaged-in-effect patch reports success with the right output.
TEST(PuffPatchTest, DamagedPatchesGetAStatus) {
  Fixture f;
  std::vector<uint8_t> good = *test::WritePuffinPatch(
      f.old_zip, f.old_deflates, f.new_zip, f.new_deflates);
  std::mt19937 rng(3);
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> damaged = good;
    // Most damage goes to the header, where the parsers are.
    size_t span =
        rng() % 2 ? std::min<size_t>(damaged.size(), 300) : damaged.size();
    for (int n = rng() % 3 + 1; n > 0; --n)
      damaged[rng() % span] = rng();
    if (rng() % 5 == 0)
      damaged.resize(rng() % damaged.size());
    std::vector<uint8_t> out;
    int status = ApplyInMemory(f.old_zip, damaged, &out);
    ASSERT_TRUE(status == P_OK || status == 2 || status == 4 || status == 6 ||
                status == 7 || status == 9 || status == 10 || status == 11 ||
                status == 12 || status == 13 || status == 14 || status == 24)
        << status;
    if (status == P_OK) {
      EXPECT_TRUE(out == f.new_zip);
    } else {
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
}

// A brotli stream that expands far beyond what the declared new image can
// need is cut off, without decoding it all, and fails as a bad payload.
TEST(PuffPatchTest, BrotliBombIsRefused) {
  Fixture f;
  std::vector<uint8_t> bomb = ReadFixture("bomb.br");
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 4096u);
  // It is a real bomb: allowed enough room, it decodes to 32 MiB of zeros.
  std::vector<uint8_t> out;
  ASSERT_TRUE(BrotliDecode(bomb.data(), bomb.size(), 32 << 20, &out));
  EXPECT_EQ(out.size(), size_t{32} << 20);
  out.clear();
  out.shrink_to_fit();

  auto src = test::PuffFile(f.old_zip, f.old_deflates);
  auto dst = test::PuffFile(f.new_zip, f.new_deflates);
  ASSERT_TRUE(src && dst);
  ASSERT_LT(dst->puffed.size(), size_t{1} << 20);
  std::vector<uint8_t> patch = test::FramePatch(
      test::PatchHeaderBytes(f.old_deflates, *src, f.new_deflates, *dst), bomb);
  EXPECT_EQ(ApplyInMemory(f.old_zip, patch, &out), P_BAD_PUFFIN_CORRUPT);
}

// A new image larger than the applier's 32-bit sizes is refused before the
// payload is decoded.
TEST(PuffPatchTest, NewImageBeyondThirtyTwoBitsIsRefused) {
  Fixture f;
  metadata::PatchHeader header;
  header.mutable_src()->set_puff_length(f.old_zip.size());
  header.mutable_dst()->set_puff_length(uint64_t{1} << 32);
  header.set_type(metadata::PatchHeader::ZUCCHINI);
  std::string bytes = header.SerializeAsString();
  std::vector<uint8_t> patch = test::FramePatch(
      std::vector<uint8_t>(bytes.begin(), bytes.end()), ReadFixture("bomb.br"));
  std::vector<uint8_t> out;
  EXPECT_EQ(ApplyInMemory(f.old_zip, patch, &out), P_BAD_PUFFIN_HEADER);
}

// The bound on the payload does not follow the declared new image alone: a
// claim of 4 GiB - 1 does not let a brotli stream of a few hundred bytes
// decode to 32 MiB before the payload is read.
TEST(PuffPatchTest, BrotliBombUnderAClaimedLargeImageIsRefused) {
  Fixture f;
  metadata::PatchHeader header;
  header.mutable_src()->set_puff_length(f.old_zip.size());
  header.mutable_dst()->set_puff_length(UINT32_MAX);
  header.set_type(metadata::PatchHeader::ZUCCHINI);
  std::string bytes = header.SerializeAsString();
  std::vector<uint8_t> patch = test::FramePatch(
      std::vector<uint8_t>(bytes.begin(), bytes.end()), ReadFixture("bomb.br"));
  std::vector<uint8_t> out;
  EXPECT_EQ(ApplyInMemory(f.old_zip, patch, &out), P_BAD_PUFFIN_CORRUPT);
  EXPECT_TRUE(out.empty());
}

// A small payload of equivalences that copy the whole old image again and
// again claims a new image the old one cannot justify; a new image of a few
// times the old one is still made.
TEST(PuffPatchTest, NewImageFarBeyondTheOldImageIsRefused) {
  Fixture f;
  const std::vector<uint8_t>& old_file = f.old_zip;
  const uint32_t old_size = static_cast<uint32_t>(old_file.size());
  for (uint32_t copies : {2u, 40u}) {
    SCOPED_TRACE(copies);
    std::vector<uint8_t> new_file;
    std::vector<zucchini::Equivalence> equivalences;
    for (uint32_t i = 0; i < copies; ++i) {
      new_file.insert(new_file.end(), old_file.begin(), old_file.end());
      equivalences.push_back({0, i * old_size, old_size});
    }
    const uint32_t new_size = copies * old_size;
    zucchini::test::ElementRecords element =
        zucchini::test::EncodeEquivalences(equivalences);
    element.header = {0,
                      old_size,
                      0,
                      new_size,
                      zucchini::kExeNoOp,
                      zucchini::ExecutableTypeVersion(zucchini::kExeNoOp)};
    const zucchini::ZucchiniPatchHeader zucchini_header = {
        zucchini::kPatchMagic,
        zucchini::kMajorVersion,
        0,
        old_size,
        zucchini::Crc32(zucchini::ByteView(old_file.data(), old_file.size())),
        new_size,
        zucchini::Crc32(zucchini::ByteView(new_file.data(), new_file.size()))};
    const std::vector<uint8_t> payload =
        zucchini::test::SerializePatch(zucchini_header, {element});
    ASSERT_LT(payload.size(), 1024u);
    const test::PuffedFile src = {{}, old_file};
    const test::PuffedFile dst = {{}, new_file};
    std::vector<uint8_t> patch = test::FramePatch(
        test::PatchHeaderBytes({}, src, {}, dst), test::BrotliStore(payload));
    std::vector<uint8_t> out;
    const int status = ApplyInMemory(old_file, patch, &out);
    if (copies == 2) {
      EXPECT_EQ(status, P_OK);
      EXPECT_TRUE(out == new_file);
    } else {
      EXPECT_EQ(status, P_BAD_ZUCC_CORRUPT);
      EXPECT_TRUE(out.empty());
    }
  }
}

// The old file's bytes, noting at each read the largest scratch file.
class WatchedOldFile : public ByteStream {
 public:
  WatchedOldFile(const std::vector<uint8_t>& bytes,
                 const test::ScopedTempEnv* temp)
      : stream_(MemoryStream::CreateForRead(bytes)), temp_(temp) {}
  bool GetSize(uint64_t* size) const override { return stream_->GetSize(size); }
  bool GetOffset(uint64_t* offset) const override {
    return stream_->GetOffset(offset);
  }
  bool Seek(uint64_t offset) override { return stream_->Seek(offset); }
  bool Read(void* buffer, uint64_t length) override {
    *largest_file_ = std::max(*largest_file_, temp_->LargestFileSize());
    return stream_->Read(buffer, length);
  }
  bool Write(const void*, uint64_t) override { return false; }
  bool Close() override { return stream_->Close(); }

  // Outlives the stream, which the patch takes.
  std::shared_ptr<uint64_t> largest_file() const { return largest_file_; }

 private:
  UniqueStreamPtr stream_;
  const test::ScopedTempEnv* const temp_;
  std::shared_ptr<uint64_t> largest_file_ = std::make_shared<uint64_t>(0);
};

// A header may claim a puffed old file of up to about 32 times the old file
// before any puff is read. Over bytes that are no deflate the first puff
// fails, and the claim must never have been taken by then.
TEST(PuffPatchTest, OldImageClaimIsNotTakenBeforeItsPuffsAreRead) {
  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
  std::mt19937 rng(5);
  std::vector<uint8_t> old_file(2 * kMappedScratchThreshold);
  for (uint8_t& byte : old_file)
    byte = static_cast<uint8_t>(rng());
  const uint64_t old_bits = uint64_t{8} * old_file.size();
  const uint64_t claimed = 4 * old_bits;
  metadata::PatchHeader header;
  header.set_version(1);
  header.set_type(metadata::PatchHeader::ZUCCHINI);
  auto* deflate = header.mutable_src()->add_deflates();
  deflate->set_offset(0);
  deflate->set_length(old_bits);
  auto* puff = header.mutable_src()->add_puffs();
  puff->set_offset(0);
  puff->set_length(claimed * 8);
  header.mutable_src()->set_puff_length(claimed);
  header.mutable_dst()->set_puff_length(0);
  const std::string header_bytes = header.SerializeAsString();
  const std::vector<uint8_t> patch = test::FramePatch(
      std::vector<uint8_t>(header_bytes.begin(), header_bytes.end()),
      test::BrotliStore({}));

  auto src = std::make_unique<WatchedOldFile>(old_file, &temp);
  const std::shared_ptr<uint64_t> largest_file = src->largest_file();
  std::vector<uint8_t> out;
  EXPECT_EQ(PuffPatch(std::move(src), MemoryStream::CreateForWrite(&out),
                      patch.data(), patch.size()),
            P_READ_ERROR);
  EXPECT_LE(*largest_file, old_file.size());
  EXPECT_EQ(temp.FileCount(), 0);
}

// A destination deflate whose length no puff can justify is refused when
// the writer is made, before the new image is built; it once sized the
// writer's deflate buffer and ended the process.
TEST(PuffPatchTest, DestinationDeflateBeyondItsPuffIsRefused) {
  Fixture f;
  auto src = test::PuffFile(f.old_zip, f.old_deflates);
  auto dst = test::PuffFile(f.new_zip, f.new_deflates);
  ASSERT_TRUE(src && dst);
  std::vector<uint8_t> good = *test::WritePuffinPatch(
      f.old_zip, f.old_deflates, f.new_zip, f.new_deflates);
  std::vector<uint8_t> header =
      test::PatchHeaderBytes(f.old_deflates, *src, f.new_deflates, *dst);
  std::vector<uint8_t> payload(good.begin() + 8 + header.size(), good.end());
  std::vector<BitExtent> huge = f.new_deflates;
  ASSERT_FALSE(huge.empty());
  huge.back().length = uint64_t{1} << 50;
  std::vector<uint8_t> patch = test::FramePatch(
      test::PatchHeaderBytes(f.old_deflates, *src, huge, *dst), payload);
  std::vector<uint8_t> out;
  EXPECT_EQ(ApplyInMemory(f.old_zip, patch, &out), P_WRITE_ERROR);
  EXPECT_TRUE(out.empty());
}

// An element that passes the reader but cannot be applied (a known type
// without a disassembler) ends with 2.
TEST(PuffPatchTest, ElementFailureYieldsApplyError) {
  Fixture f;
  auto src = test::PuffFile(f.old_zip, f.old_deflates);
  auto dst = test::PuffFile(f.new_zip, f.new_deflates);
  ASSERT_TRUE(src && dst);
  zucchini::ByteView old_image(src->puffed.data(), src->puffed.size());
  zucchini::ByteView new_image(dst->puffed.data(), dst->puffed.size());
  std::vector<zucchini::test::ElementRecords> records;
  zucchini::ZucchiniPatchHeader zheader = zucchini::test::MakePatchRecords(
      old_image, new_image,
      zucchini::test::MatchWholeFiles(old_image, new_image, zucchini::kExeNoOp),
      &records);
  ASSERT_FALSE(records.empty());
  records[0].header.exe_type = zucchini::kExeDex;
  records[0].header.version = 65535;
  std::vector<uint8_t> patch = test::FramePatch(
      test::PatchHeaderBytes(f.old_deflates, *src, f.new_deflates, *dst),
      test::BrotliStore(zucchini::test::SerializePatch(zheader, records)));
  std::vector<uint8_t> out;
  EXPECT_EQ(ApplyInMemory(f.old_zip, patch, &out), P_APPLY_ERROR);
}

class PuffPatchFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    old_path_ = dir_.GetPath().AppendUTF8("old.bin");
    patch_path_ = dir_.GetPath().AppendUTF8("patch.puf");
    out_path_ = dir_.GetPath().AppendUTF8("new.bin");
  }
  static base::File Open(const base::FilePath& path) {
    return base::File(path, base::File::kOpenExisting | base::File::kRead);
  }
  base::File CreateOutput() {
    return base::File(out_path_, base::File::kCreateAlways | base::File::kRead |
                                     base::File::kWrite |
                                     base::File::kCanDeleteOnClose);
  }
  std::vector<uint8_t> ReadOutput() {
    std::string contents;
    EXPECT_TRUE(base::ReadFileContents(out_path_, &contents));
    return std::vector<uint8_t>(contents.begin(), contents.end());
  }

  base::TempDirScope dir_;
  base::FilePath old_path_, patch_path_, out_path_;
};

// Images of 1 MiB and more are held in mapped temporary files, which are
// gone once the patch is applied.
TEST_F(PuffPatchFilesTest, LargeImagesGoThroughMappedScratchFiles) {
  std::mt19937 rng(11);
  std::vector<uint8_t> old_file(kMappedScratchThreshold + 4096);
  for (uint8_t& byte : old_file)
    byte = static_cast<uint8_t>(rng() % 16);
  std::vector<uint8_t> new_file = old_file;
  for (size_t at = 1000; at < new_file.size(); at += 100000)
    new_file[at] ^= 0x40;
  new_file.insert(new_file.begin() + 5000, 300, 7);
  auto patch = test::WritePuffinPatch(old_file, {}, new_file, {});
  ASSERT_TRUE(patch.has_value());
  ASSERT_TRUE(base::WriteFile(old_path_, old_file));
  ASSERT_TRUE(base::WriteFile(patch_path_, *patch));

  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
  {
    // The mapped path is the one these sizes take here.
    ScratchBuffer probe(new_file.size());
    ASSERT_TRUE(probe.is_mapped());
  }
  EXPECT_EQ(
      ApplyPuffPatchFiles(Open(old_path_), Open(patch_path_), CreateOutput()),
      P_OK);
  EXPECT_TRUE(ReadOutput() == new_file);
  EXPECT_EQ(temp.FileCount(), 0);
}

TEST_F(PuffPatchFilesTest, PatchWithoutASizeYields20) {
  std::vector<uint8_t> old_file(100, 1);
  ASSERT_TRUE(base::WriteFile(old_path_, old_file));
  EXPECT_EQ(ApplyPuffPatchFiles(Open(old_path_), base::File(), CreateOutput()),
            P_STREAM_ERROR);
  EXPECT_FALSE(base::PathExists(out_path_));
}

// A patch of 2^31 bytes cannot be read in one piece; it is refused before
// anything is allocated for it. The file is sparse, so it costs no disk.
TEST_F(PuffPatchFilesTest, PatchOfTwoGibibytesIsRefused) {
  std::vector<uint8_t> old_file(100, 1);
  ASSERT_TRUE(base::WriteFile(old_path_, old_file));
  {
    base::File patch(patch_path_, base::File::kCreateAlways |
                                      base::File::kRead | base::File::kWrite);
    ASSERT_TRUE(patch.IsValid());
    ASSERT_TRUE(patch.SetLength(int64_t{1} << 31));
  }
  EXPECT_EQ(
      ApplyPuffPatchFiles(Open(old_path_), Open(patch_path_), CreateOutput()),
      P_READ_ERROR);
  EXPECT_FALSE(base::PathExists(out_path_));
}

}  // namespace
}  // namespace puffin
