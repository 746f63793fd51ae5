/*
 * Runs the unpacker on prepared CRX packages and checks both the result and the files on disk. The
 * test class turns the asynchronous unpack into a blocking call, with a thread pool and an
 * in-process unzipper behind it. Each test object has its own directory prefix, by which it finds
 * its unpack directories in the temporary directory, to check for leftovers and to delete them at
 * the end.
 */
#include "components/update_client/unpacker.h"

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/winhttp/test/test_server.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// The empty wide literal makes the whole path literal wide, since adjacent string literals take
// the prefix of the one that has it.
base::FilePath Fixture(const std::string& name) {
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

// A failed read is recorded as a test failure but does not stop the test; the caller goes on with
// whatever text there is.
std::string Read(const base::FilePath& path) {
  std::string text;
  EXPECT_TRUE(base::ReadFileContents(path, &text)) << path;
  return text;
}

// The hash is taken over the key's DER bytes, the form in which StartUnpack expects `pk_hash`.
std::vector<uint8_t> KeyHash(const std::string& key) {
  const std::string der = Read(Fixture(key + ".der"));
  const auto hash = crypto::Sha256HashString(der);
  return std::vector<uint8_t>(hash.begin(), hash.end());
}

class UnpackerTest : public testing::Test {
 protected:
  UnpackerTest() : prefix_("UnpackTest" + winhttp::test::UniqueToken()) {}

  // A successful unpack leaves its directory to the caller, so it is deleted here.
  ~UnpackerTest() override {
    for (const base::FilePath& dir : Directories()) {
      base::DeletePathRecursively(dir);
    }
  }

  std::vector<base::FilePath> Directories() const {
    base::FilePath temp;
    EXPECT_TRUE(base::GetSecureTempDirectory(&temp));
    std::vector<base::FilePath> dirs;
    // Looks at the top level only; the star matches whatever follows the prefix in the name.
    base::FileEnumerator it(temp, false, base::FileEnumerator::kDirectories,
                            base::ConvertUTF8ToWide(prefix_) + L"*");
    for (base::FilePath path = it.Next(); !path.empty(); path = it.Next()) {
      dirs.push_back(path);
    }
    return dirs;
  }

  Unpacker::Result Unpack(const base::FilePath& path,
                          const std::vector<uint8_t>& pk_hash = {}) {
    // The callback may write to these locals through pointers because the loop below keeps this
    // frame alive until it has run.
    Unpacker::Result out;
    int calls = 0;
    base::RunLoop run_loop;
    Unpacker::StartUnpack(
        "appid", prefix_, pk_hash, path,
        base::MakeSharedRef<test::InProcessUnzipperFactory>()->Create(),
        VerifierFormat::kCrx3, /*foreground=*/false,
        base::BindOnce(
            [](Unpacker::Result* out, int* calls, base::RepeatingClosure quit,
               const Unpacker::Result& result) {
              *out = result;
              ++*calls;
              quit.Run();
            },
            &out, &calls, run_loop.MakeQuitCallback()));
    run_loop.Run();
    // Waits for work left on the pool before the caller examines the directories or starts the
    // next unpack.
    base::ThreadPool::Get()->FlushForTesting();
    EXPECT_EQ(calls, 1);
    return out;
  }

  // The executor gives the test thread the task runner on which the unpacker posts its result; the
  // pool runs the gunzip step.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  const std::string prefix_;
};

TEST_F(UnpackerTest, UnpacksVerifiedPackage) {
  const Unpacker::Result result = Unpack(Fixture("rsa.crx3"), KeyHash("rsa"));
  ASSERT_EQ(result.error, UnpackerError::kNone);
  EXPECT_EQ(result.extended_error, 0);
  EXPECT_EQ(Read(result.unpack_path.Append(L"bin").Append(L"app.txt")),
            "application 1.0\n");
  EXPECT_FALSE(base::PathExists(result.unpack_path.Append(L"_metadata")));
  EXPECT_EQ(result.public_key, base::Base64Encode(Read(Fixture("rsa.der"))));
  EXPECT_TRUE(result.unpack_path.BaseName().value().starts_with(
      base::ConvertUTF8ToWide(prefix_) + kUnpackDirectoryMarker));
}

TEST_F(UnpackerTest, Failures) {
  // For kInvalidFile the extended value is the verifier's result as a number. The unzipper reports
  // only success or failure, hence the 0 for a damaged archive.
  struct Case {
    std::string file;
    std::vector<uint8_t> pk_hash;
    UnpackerError error;
    int extended;
  } cases[] = {
      {"", {}, UnpackerError::kInvalidParams, 0},
      {"missing.crx3", {}, UnpackerError::kInvalidFile, 2},
      {"rsa.crx3", KeyHash("other"), UnpackerError::kInvalidFile, 8},
      {"delta.crx3", {}, UnpackerError::kInvalidFile, 1},
      {"bad_signature.crx3", {}, UnpackerError::kInvalidFile, 7},
      {"bad_archive.crx3", {}, UnpackerError::kUnzipFailed, 0},
  };
  for (const Case& c : cases) {
    // The empty name becomes an empty path, which Verify refuses before it looks at a file.
    const Unpacker::Result result =
        Unpack(c.file.empty() ? base::FilePath() : Fixture(c.file), c.pk_hash);
    EXPECT_EQ(result.error, c.error) << c.file;
    EXPECT_EQ(result.extended_error, c.extended) << c.file;
    EXPECT_TRUE(result.unpack_path.empty());
    EXPECT_TRUE(result.public_key.empty());
    // No directory is left behind.
    EXPECT_TRUE(Directories().empty()) << c.file;
  }
}

TEST_F(UnpackerTest, VerifiedContents) {
  // The three outcomes of the metadata step: contents taken from the header, a file from the
  // archive kept, and a header that fails to decompress, which leaves no file yet still counts as
  // success.
  struct Case {
    const char* file;
    const char* contents;  // null: no file
  } cases[] = {
      {"verified_contents.crx3", "[{\"verified\": \"contents\"}]"},
      {"own_metadata.crx3", "package's own\n"},
      {"corrupt_verified_contents.crx3", nullptr},
  };
  for (const Case& c : cases) {
    const Unpacker::Result result = Unpack(Fixture(c.file));
    ASSERT_EQ(result.error, UnpackerError::kNone) << c.file;
    const base::FilePath file = result.unpack_path.Append(L"_metadata")
                                    .Append(L"verified_contents.json");
    if (c.contents) {
      EXPECT_EQ(Read(file), c.contents) << c.file;
    } else {
      EXPECT_FALSE(base::PathExists(file)) << c.file;
    }
  }
}

}  // namespace
}  // namespace update_client
