#include "third_party/puffin/puffpatch.h"

#include <random>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "gtest/gtest.h"
#include "third_party/puffin/memory_stream.h"
#include "third_party/puffin/test/puffin_patch_writer.h"
#include "third_party/puffin/test/puffin_test_util.h"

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
  ASSERT_TRUE(BrotliDecode(compressed.data(), compressed.size(), &out));
  EXPECT_TRUE(out == raw);
  // Input left after the end of the stream ends the decode with an error.
  compressed.push_back(0x00);
  out.clear();
  EXPECT_FALSE(BrotliDecode(compressed.data(), compressed.size(), &out));
  compressed.resize(compressed.size() / 2);
  out.clear();
  EXPECT_FALSE(BrotliDecode(compressed.data(), compressed.size(), &out));
  EXPECT_FALSE(BrotliDecode(compressed.data(), compressed.size(),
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

}  // namespace
}  // namespace puffin
