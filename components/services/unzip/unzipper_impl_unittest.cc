#include "components/services/unzip/unzipper_impl.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "components/services/unzip/test/unzip_test_files.h"
#include "gtest/gtest.h"
#include "text_encoding_detection/encoding.h"

namespace unzip {
namespace {

namespace ted = text_encoding_detection;

class UnzipperImplTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  base::File NewOutput(const char* name) {
    return base::File(temp_.GetPath().AppendUTF8(name),
                      base::File::kCreateNew | base::File::kWrite);
  }

  bool DecodeXz(const char* input, const char* output) {
    std::optional<bool> result;
    base::RunLoop loop;
    impl_.DecodeXz(
        test::OpenForRead(test::TestFile(input)), NewOutput(output),
        base::BindOnce(
            [](std::optional<bool>* result, base::RunLoop* loop, bool got) {
              *result = got;
              loop->Quit();
            },
            &result, &loop));
    loop.Run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

  int32_t DetectEncoding(const char* archive) {
    int32_t answer = -1;
    impl_.DetectEncoding(
        test::OpenForRead(test::TestFile(archive)),
        base::BindOnce([](int32_t* answer, int32_t got) { *answer = got; },
                       &answer));
    return answer;
  }

  mojom::ArchiveInfo GetExtractedInfo(base::File file) {
    std::optional<mojom::ArchiveInfo> answer;
    impl_.GetExtractedInfo(
        std::move(file),
        base::BindOnce([](std::optional<mojom::ArchiveInfo>* answer,
                          mojom::ArchiveInfo got) { *answer = got; },
                       &answer));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(mojom::ArchiveInfo{});
  }

  base::test::ScopedThreadPool pool_;
  base::SingleThreadTaskExecutor executor_;
  base::TempDirScope temp_;
  UnzipperImpl impl_;
};

TEST_F(UnzipperImplTest, DecodeXzOfFilesMadeByXz) {
  const std::optional<std::string> payload =
      test::ReadWholeFile(test::TestFile("payload.bin"));
  const std::optional<std::string> small =
      test::ReadWholeFile(test::TestFile("small.txt"));
  ASSERT_TRUE(payload && small);
  const struct {
    const char* input;
    bool result;
    const std::string* expected;  // Whole output, or null for a prefix.
  } kCases[] = {
      {"crc32.xz", true, &*payload},  {"crc64.xz", true, &*payload},
      {"sha256.xz", true, &*payload}, {"blocks.xz", true, &*payload},
      {"small.xz", true, &*small},    {"truncated.xz", false, nullptr},
      {"empty.xz", false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const std::string output = std::string(c.input) + ".out";
    EXPECT_EQ(DecodeXz(c.input, output.c_str()), c.result);
    const std::optional<std::string> decoded =
        test::ReadWholeFile(temp_.GetPath().AppendUTF8(output));
    ASSERT_TRUE(decoded.has_value());
    if (c.expected) {
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      // What was decoded before the input ended stays, and is right.
      EXPECT_EQ(*decoded, payload->substr(0, decoded->size()));
    }
  }
  // The truncated stream got far enough to have written something.
  EXPECT_GT(test::ReadWholeFile(temp_.GetPath().AppendUTF8("truncated.xz.out"))
                ->size(),
            0u);
}

TEST_F(UnzipperImplTest, DecodeXzOfDataThatIsNotXzFails) {
  EXPECT_FALSE(DecodeXz("nested.zip", "out"));
}

TEST_F(UnzipperImplTest, DetectEncodingOfArchiveNames) {
  EXPECT_TRUE(ted::IsShiftJisVariant(
      static_cast<ted::Encoding>(DetectEncoding("cp932.zip"))));
  EXPECT_EQ(DetectEncoding("cp866.zip"), ted::RUSSIAN_CP866);
  {
    base::test::ScopedLogCapture log;
    EXPECT_EQ(DetectEncoding("no_entries.zip"), ted::UNKNOWN_ENCODING);
    EXPECT_TRUE(
        test::LoggedError(log, "Cannot extract filenames from ZIP archive"));
  }
  {
    base::test::ScopedLogCapture log;
    EXPECT_EQ(DetectEncoding("not_a_zip.bin"), ted::UNKNOWN_ENCODING);
    EXPECT_TRUE(
        test::LoggedError(log, "Cannot decode ZIP archive from file handle"));
  }
}

TEST(CodePageForDetectedEncodingTest, OnlyShiftJisAndIbm866AreActedOn) {
  const struct {
    int32_t encoding;
    const char* code_page;
  } kCases[] = {
      {ted::JAPANESE_SHIFT_JIS, "Shift_JIS"},
      {ted::JAPANESE_CP932, "CP932"},
      {ted::RUSSIAN_CP866, "IBM866"},
      {ted::KDDI_SHIFT_JIS, "Shift_JIS"},
      {ted::DOCOMO_SHIFT_JIS, "Shift_JIS"},
      {ted::SOFTBANK_SHIFT_JIS, "Shift_JIS"},
      {ted::UTF8, ""},
      {ted::ASCII_7BIT, ""},
      {ted::UNKNOWN_ENCODING, ""},
      {ted::RUSSIAN_KOI8_R, ""},
      {-1, ""},
      {75, ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(CodePageForDetectedEncoding(c.encoding), c.code_page)
        << c.encoding;
}

TEST_F(UnzipperImplTest, GetExtractedInfoSumsTheEntries) {
  // nested.zip: top.txt (100 bytes), a/, a/b/ and a/b/c.txt (3900 bytes).
  EXPECT_EQ(GetExtractedInfo(test::OpenForRead(test::TestFile("nested.zip"))),
            (mojom::ArchiveInfo{true, 4000, false, false}));
  EXPECT_EQ(
      GetExtractedInfo(test::OpenForRead(test::TestFile("no_entries.zip"))),
      (mojom::ArchiveInfo{true, 0, false, false}));
  base::test::ScopedLogCapture log;
  EXPECT_EQ(
      GetExtractedInfo(test::OpenForRead(test::TestFile("not_a_zip.bin"))),
      (mojom::ArchiveInfo{false, 0, false, false}));
  EXPECT_TRUE(
      test::LoggedError(log, "Cannot decode ZIP archive from file handle"));
}

}  // namespace
}  // namespace unzip
