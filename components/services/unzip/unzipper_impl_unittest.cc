/*
 * Runs UnzipperImpl in the test's own process against sample archives and xz files on disk. The
 * first fixture calls the service's methods directly and turns each callback into a return value,
 * spinning a run loop only for DecodeXz. The extraction fixture connects the service to a
 * directory service on another thread and can itself play the client's filter and listener over
 * message pipes. Two tests without a fixture cover the step from a detected encoding to a code
 * page name, and check that the zip reader can convert names with each code page so chosen.
 */
#include "components/services/unzip/unzipper_impl.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "components/services/unzip/test/directory_service_thread.h"
#include "components/services/unzip/test/unzip_test_files.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "text_encoding_detection/encoding.h"
#include "third_party/zlib/zembla/zip_reader.h"

namespace unzip {
namespace {

namespace ted = text_encoding_detection;

// Wraps the service's callback methods as plain calls that return their answer. The pool and the
// executor are declared before impl_, so they exist when it is built and are still there when it
// is destroyed.
class UnzipperImplTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  // The name must be new within the test's directory, because kCreateNew opens no file that
  // already exists.
  base::File NewOutput(const char* name) {
    return base::File(temp_.GetPath().AppendUTF8(name),
                      base::File::kCreateNew | base::File::kWrite);
  }

  // Blocks until the reply arrives. The optional keeps a missing reply apart from a reply of
  // false: the first fails the expectation below, while the second is a normal answer that the
  // caller checks.
  bool DecodeXz(const char* input, const char* output) {
    std::optional<bool> result;
    base::RunLoop loop;
    impl_.DecodeXz(
        test::OpenForRead(test::TestFile(input)), NewOutput(output),
        base::BindOnce(
            [](std::optional<bool>* result, base::RunLoop* loop, bool got) {
              *result = got;
              // Ends the Run() below; the result is stored first, so it is set by the time the
              // loop returns.
              loop->Quit();
            },
            &result, &loop));
    loop.Run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

  // Spins no loop, so it counts on the reply having run before the call returns. If it had not,
  // the answer would stay at -1, which matches none of the values that the tests expect.
  int32_t DetectEncoding(const char* archive) {
    int32_t answer = -1;
    impl_.DetectEncoding(
        test::OpenForRead(test::TestFile(archive)),
        base::BindOnce([](int32_t* answer, int32_t got) { *answer = got; },
                       &answer));
    return answer;
  }

  // Like DetectEncoding, relies on a reply made during the call. If none came, the expectation
  // fails and a default ArchiveInfo is returned, so that the caller's comparison can still run.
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

// The first four inputs must decode to payload.bin and small.xz to small.txt. The two failing
// inputs have no expected text of their own and are held against the beginning of the payload.
TEST_F(UnzipperImplTest, DecodeXzOfFilesMadeByXz) {
  const std::optional<std::string> payload =
      test::ReadWholeFile(test::TestFile("payload.bin"));
  const std::optional<std::string> small =
      test::ReadWholeFile(test::TestFile("small.txt"));
  // The table takes the addresses of both contents, so they must have been read before it is
  // built.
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
    // Derived from the input so that each case gets a new file: crc32.xz writes crc32.xz.out.
    const std::string output = std::string(c.input) + ".out";
    EXPECT_EQ(DecodeXz(c.input, output.c_str()), c.result);
    const std::optional<std::string> decoded =
        test::ReadWholeFile(temp_.GetPath().AppendUTF8(output));
    // The output must be readable after a failed decode too, because NewOutput creates it before
    // decoding starts.
    ASSERT_TRUE(decoded.has_value());
    // For a prefix, the payload is cut to the decoded length. Empty output passes, and output
    // longer than the payload fails, because substr stops at the payload's end.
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

// A zip archive serves as input that exists and has content but is in another format.
TEST_F(UnzipperImplTest, DecodeXzOfDataThatIsNotXzFails) {
  EXPECT_FALSE(DecodeXz("nested.zip", "out"));
}

TEST_F(UnzipperImplTest, DetectEncodingOfArchiveNames) {
  // Any member of the Shift-JIS family is accepted here, since the detector may settle on one of
  // several close variants; for the Cyrillic archive the exact value is required.
  EXPECT_TRUE(ted::IsShiftJisVariant(
      static_cast<ted::Encoding>(DetectEncoding("cp932.zip"))));
  EXPECT_EQ(DetectEncoding("cp866.zip"), ted::RUSSIAN_CP866);
  {
    // Both bad inputs answer UNKNOWN_ENCODING, so the logged message is what tells an archive
    // without names from a file that cannot be opened as an archive. Each capture has its own
    // block and sees the lines of its own call.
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

// The carrier variants of Shift-JIS share the plain "Shift_JIS" name, while CP932 keeps its own. A
// recognized encoding outside the two families, such as KOI8-R, gives the empty name just as
// unknown does, and so does the negative number -1.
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

// Each code page the service can choose for "auto" has its converter in the
// build's ICU data, which keeps only those: a name it hands the zip reader
// decodes the names instead of failing every entry.
TEST(CodePageForDetectedEncodingTest, EveryChosenCodePageDecodesNames) {
  // One name per code page, as raw bytes and as the UTF-16 they must become. In the first row the
  // pairs 93 FA, 96 7B and 8C EA turn into U+65E5, U+672C and U+8A9E, and the ASCII extension
  // stays as it is.
  const struct {
    const char* code_page;
    std::string bytes;
    std::u16string text;
  } kSamples[] = {
      {"Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea.txt", u"\u65e5\u672c\u8a9e.txt"},
      // CP932's own row 13: a circled digit.
      {"CP932", "\x87\x40\x93\xfa.txt", u"\u2460\u65e5.txt"},
      {"IBM866", "\x8f\xe0\xae\xe7\xe2\xa8.txt",
       u"\u041f\u0440\u043e\u0447\u0442\u0438.txt"},
  };
  std::set<std::string> chosen;
  // Walks all the encoding numbers, so a mapping added later is covered without touching this
  // test. Several numbers may give one name; the set keeps it once.
  for (int32_t encoding = 0; encoding < ted::kNumEncodings; ++encoding) {
    const std::string code_page = CodePageForDetectedEncoding(encoding);
    if (code_page.empty())
      continue;
    chosen.insert(code_page);
    const auto* sample =
        std::find_if(std::begin(kSamples), std::end(kSamples),
                     [&](const auto& s) { return code_page == s.code_page; });
    // A code page that is chosen but has no sample stops the test here, before the end iterator
    // would be dereferenced.
    ASSERT_NE(sample, std::end(kSamples)) << code_page;
    std::u16string text;
    EXPECT_TRUE(zip::ConvertToUtf16(sample->bytes, code_page, &text))
        << code_page;
    EXPECT_EQ(text, sample->text) << code_page;
  }
  // Each chosen name has a sample by now, so equal sizes mean that the two sets are the same. A
  // sample whose code page is no longer chosen makes this fail.
  EXPECT_EQ(chosen.size(), std::size(kSamples));
}

// The size is the sum over the files: 100 + 3900 = 4000, with the two directories adding nothing.
// An archive without entries is still a valid one of size 0, whereas a file that is no archive
// gives false in the first field.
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

// Which clients an extraction serves.
struct Clients {
  // Both are off by default, so a plain Unzip call hands the service default-constructed endpoints
  // for them.
  bool filter = false;
  bool listener = false;
};

// Extraction through a real directory service on a thread of its own, with
// the client's filter and listener served on the test's thread.
class UnzipperImplExtractionTest : public mojo::test::BindingsTest,
                                   public mojom::UnzipFilter,
                                   public mojom::UnzipListener {
 protected:
  // Extraction goes into a subdirectory of the temporary directory, so a test can delete and
  // recreate it under the same path while the directory service keeps running.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    out_ = temp_.GetPath().AppendUTF8("out");
    ASSERT_TRUE(base::CreateDirectory(out_));
    directory_ = std::make_unique<test::DirectoryServiceThread>(out_);
  }

  // Connects the wanted clients, starts the extraction and blocks until its reply. The receivers
  // are locals that live until the function returns, so filter questions and progress can be
  // served during the whole run and the connections end with it.
  bool Unzip(const char* archive,
             mojom::UnzipOptions options,
             Clients clients = Clients()) {
    mojo::PendingRemoteEndpoint filter, listener;
    std::unique_ptr<mojo::Receiver<mojom::UnzipFilter>> filter_receiver;
    std::unique_ptr<mojo::Receiver<mojom::UnzipListener>> listener_receiver;
    if (clients.filter) {
      auto [ours, theirs] = CreatePipe();
      // This object implements both interfaces; the cast picks the base that the receiver is to
      // dispatch to.
      filter_receiver = std::make_unique<mojo::Receiver<mojom::UnzipFilter>>(
          static_cast<mojom::UnzipFilter*>(this),
          mojo::PendingReceiverEndpoint(ours));
      filter = mojo::PendingRemoteEndpoint(theirs, 0);
    }
    if (clients.listener) {
      auto [ours, theirs] = CreatePipe();
      listener_receiver =
          std::make_unique<mojo::Receiver<mojom::UnzipListener>>(
              static_cast<mojom::UnzipListener*>(this),
              mojo::PendingReceiverEndpoint(ours));
      listener = mojo::PendingRemoteEndpoint(theirs, 0);
    }
    // The loop has to run on this thread: the filter's questions are answered here, and the
    // extraction may be waiting for those answers before it can reply.
    std::optional<bool> result;
    base::RunLoop loop;
    impl_.Unzip(
        test::OpenForRead(test::TestFile(archive)), directory_->Connect(),
        std::move(options), std::move(filter), std::move(listener),
        base::BindOnce(
            [](std::optional<bool>* result, base::RunLoop* loop, bool got) {
              *result = got;
              loop->Quit();
            },
            &result, &loop));
    loop.Run();
    // Progress is one-way: let what was sent before the reply arrive.
    mojo::test::RunUntilIdle();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

  // Gives an empty optional when the file cannot be read, which a test uses to show that an entry
  // was not extracted.
  std::optional<std::string> Extracted(const char* path) {
    return test::ReadWholeFile(out_.AppendUTF8(path));
  }

  // mojom::UnzipFilter:
  void ShouldUnzipFile(const base::FilePath& path,
                       ShouldUnzipFileCallback callback) override {
    // Each question is recorded before it is answered. Paths are compared as UTF-8 text, so
    // skipped_ has to spell them exactly as the service sends them.
    asked_.push_back(path.ToUTF8());
    std::move(callback).Run(!skipped_.contains(path.ToUTF8()));
  }
  // mojom::UnzipListener:
  void OnUnzipProgress(uint64_t bytes) override { progress_ += bytes; }

  // Members are destroyed from the last to the first: the service goes before the directory
  // service it talks to, and that goes before the temporary directory that holds its files.
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  base::FilePath out_;
  std::unique_ptr<test::DirectoryServiceThread> directory_;
  UnzipperImpl impl_;
  // UTF-8 paths that the filter refuses; set it before calling Unzip.
  std::set<std::string> skipped_;
  std::vector<std::string> asked_;
  // Sum of the progress calls: each one adds its bytes to what came before.
  uint64_t progress_ = 0;
};

TEST_F(UnzipperImplExtractionTest, ExtractsThroughTheDirectory) {
  ASSERT_TRUE(Unzip("nested.zip", {}));
  std::string top;
  // Ten lines of ten bytes each, the newline included, make the 100 bytes of top.txt.
  for (int i = 0; i < 10; ++i)
    top += "top level\n";
  EXPECT_EQ(Extracted("top.txt"), top);
  EXPECT_EQ(Extracted("a\\b\\c.txt")->size(), 3900u);
  // A nested entry asks for its directory first; a top-level one does not.
  const std::vector<std::string> calls = directory_->calls();
  // The directory service logs its calls in order, so the neighbours of an "open" line show what
  // was asked just before it.
  const auto open_top = std::find(calls.begin(), calls.end(), "open top.txt");
  const auto open_nested =
      std::find(calls.begin(), calls.end(), "open a\\b\\c.txt");
  ASSERT_NE(open_top, calls.end());
  ASSERT_NE(open_nested, calls.end());
  // Looking at the entry before this one needs an entry to be there.
  ASSERT_NE(open_nested, calls.begin());
  EXPECT_EQ(*(open_nested - 1), "mkdir a\\b");
  // When top.txt was opened first of all, nothing precedes it and there is nothing to check.
  // Otherwise the first six characters of the previous call must not be "mkdir ".
  if (open_top != calls.begin()) {
    EXPECT_NE((open_top - 1)->substr(0, 6), "mkdir ");
  }
}

TEST_F(UnzipperImplExtractionTest, AnExistingFileFailsAndStaysUntouched) {
  // Puts a file where the nested entry belongs, so that creating it during extraction meets an
  // existing file.
  ASSERT_TRUE(base::CreateDirectory(out_.AppendUTF8("a\\b")));
  const std::string kept = "kept";
  ASSERT_TRUE(base::WriteFile(
      out_.AppendUTF8("a\\b\\c.txt"),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kept.data()),
                               kept.size())));
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(Unzip("nested.zip", {}));
  EXPECT_EQ(Extracted("a\\b\\c.txt"), kept);
  // One and the same line has to be an error, begin with the expected words and name the file
  // error; three separate lines that each meet one condition do not count.
  bool named = false;
  for (const auto& [severity, text] : log.lines) {
    named |= severity == logging::LOGGING_ERROR &&
             text.starts_with("Cannot create file to extract ") &&
             text.find("FILE_ERROR_EXISTS") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST_F(UnzipperImplExtractionTest, ScrambledArchivesNeedTheFlag) {
  mojom::UnzipOptions scrambled;
  scrambled.scrambled = true;
  ASSERT_TRUE(Unzip("nested.scrambled", scrambled));
  EXPECT_EQ(Extracted("a\\b\\c.txt")->size(), 3900u);
  // Empties the target first. Files left by the successful run would make the second one fail by
  // themselves, and the missing flag would not be what was tested.
  ASSERT_TRUE(base::DeletePathRecursively(out_));
  ASSERT_TRUE(base::CreateDirectory(out_));
  EXPECT_FALSE(Unzip("nested.scrambled", {}));
}

// The refused top.txt is neither written nor counted: progress reaches 3900, the size of c.txt,
// and not the 4000 bytes of the whole archive.
TEST_F(UnzipperImplExtractionTest, TheFilterChoosesAndTheListenerHears) {
  skipped_ = {"top.txt"};
  ASSERT_TRUE(Unzip("nested.zip", {}, {.filter = true, .listener = true}));
  EXPECT_FALSE(Extracted("top.txt"));
  EXPECT_EQ(Extracted("a\\b\\c.txt")->size(), 3900u);
  EXPECT_FALSE(asked_.empty());
  EXPECT_EQ(progress_, 3900u);
}

TEST_F(UnzipperImplExtractionTest, AutoDetectsTheCodePageOfTheNames) {
  const struct {
    const char* archive;
    const char* encoding;
    const char* name;  // UTF-8
    bool found;
  } kCases[] = {
      {"cp932.zip", "auto", "\xe8\xaa\xac\xe6\x98\x8e\xe6\x9b\xb8.txt", true},
      {"cp866.zip", "auto",
       "\xd0\x9f\xd1\x80\xd0\xbe\xd1\x87\xd1\x82\xd0\xb8 "
       "\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x8f.txt",
       true},
      // Only the exact "auto" detects: without it the bytes are read as
      // UTF-8, which they are not.
      {"cp866.zip", "",
       "\xd0\x9f\xd1\x80\xd0\xbe\xd1\x87\xd1\x82\xd0\xb8 "
       "\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x8f.txt",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.encoding);
    // Starts each case with an empty directory. The last two cases use the same archive and name,
    // so the file extracted by the second would otherwise be found by the third, which expects
    // none.
    ASSERT_TRUE(base::DeletePathRecursively(out_));
    ASSERT_TRUE(base::CreateDirectory(out_));
    mojom::UnzipOptions options;
    options.encoding = c.encoding;
    // The result is left unchecked, because a case is decided by whether the file exists under its
    // properly decoded name.
    Unzip(c.archive, options);
    EXPECT_EQ(base::PathExists(out_.Append(base::FilePath::FromUTF8(c.name))),
              c.found);
  }
}

}  // namespace
}  // namespace unzip
