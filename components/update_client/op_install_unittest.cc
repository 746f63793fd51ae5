/*
 * Drives the real install step over fixture packages, with an in-process unzipper and an installer
 * that records what it was given. Each test places a package in a temporary directory, as a
 * download or as a cache entry, runs the step to its end and checks the result, the order of the
 * callbacks and which files remain. The fixture shares one cache object between the step and the
 * helpers that fill and list it.
 */
#include "components/update_client/op_install.h"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/operation_test_util.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

base::FilePath Fixture(const std::string& name) {
  // The empty wide literal joins with the narrow path macro, which makes the whole literal wide;
  // the macro must therefore expand to a string literal.
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

// Records what it was handed and copies one unpacked file.
class CopyingInstaller : public CrxInstaller {
 public:
  void Install(const base::FilePath& unpack_path,
               const std::string& public_key,
               std::unique_ptr<InstallParams>,
               ProgressCallback progress,
               Callback done) override {
    this->unpack_path = unpack_path;
    this->public_key = public_key;
    // Read here because the step deletes the unpack directory once done has been called; a test
    // could not read the file afterwards.
    copied = base::ReadFileContents(
        unpack_path.Append(L"bin").Append(L"app.txt"), &contents);
    progress.Run(50);
    // A default result counts as success.
    std::move(done).Run(Result());
    // Too late: dropped.
    progress.Run(99);
  }
  std::optional<base::FilePath> GetInstalledFile(const std::string&) override {
    return std::nullopt;
  }
  bool Uninstall() override { return false; }

  base::FilePath unpack_path;
  std::string public_key;
  std::string contents;
  bool copied = false;

 private:
  // Instances are reference counted, so they are deleted through their last reference.
  ~CopyingInstaller() override = default;
};

class InstallOperationTest : public testing::Test {
 protected:
  InstallOperationTest() { EXPECT_TRUE(temp_.CreateUniqueTempDir()); }

  // Lower-case hex of the file's SHA-256, the form in which the cache lists its hashes.
  static std::string HashOf(const base::FilePath& file) {
    std::string bytes;
    EXPECT_TRUE(base::ReadFileContents(file, &bytes));
    return base::HexEncodeLower(crypto::Sha256HashString(bytes));
  }

  // A downloaded copy of `fixture`, as the download step leaves it.
  base::FilePath Download(const std::string& fixture,
                          const std::wstring& name = L"download") {
    // Each download gets a directory of its own, because the step removes the parent directory
    // once it is empty. Two packages in one test need different names, or the second copy would
    // land on the first.
    const base::FilePath dir = temp_.GetPath().Append(name);
    EXPECT_TRUE(base::CreateDirectory(dir));
    const base::FilePath file = dir.Append(L"package.crx3");
    EXPECT_TRUE(base::CopyFilePath(Fixture(fixture), file));
    return file;
  }

  // The first call decides whether the cache has a directory; the argument of later calls is
  // ignored. A test that fills the cache must therefore also run the step with a cache.
  base::SharedRef<CrxCache> Cache(bool with_cache) {
    if (!cache_) {
      cache_ = base::MakeSharedRef<CrxCache>(
          with_cache ? std::optional(temp_.GetPath().Append(L"cache"))
                     : std::nullopt);
    }
    return cache_;
  }

  // Puts `file` into the cache for `app_id`; the cached path.
  base::FilePath PutInCache(const base::FilePath& file,
                            const std::string& app_id = "appid") {
    CrxCacheResult cached;
    base::RunLoop loop;
    // The hash is taken from the file itself and the package is not verified, so a package with a
    // bad signature can be placed in the cache too.
    Cache(true)->Put(file, app_id, HashOf(file),
                     base::BindOnce(
                         [](CrxCacheResult* out, base::OnceClosure quit,
                            const CrxCacheResult& result) {
                           *out = result;
                           std::move(quit).Run();
                         },
                         &cached, loop.MakeQuitCallback()));
    // Blocks until the cache has answered; the pointers bound above stay valid because this frame
    // is still active.
    loop.Run();
    EXPECT_TRUE(cached.ok());
    return cached.path;
  }

  // Lists the cache's content as pairs of application id and hash, waiting for the asynchronous
  // answer.
  std::multimap<std::string, std::string> CachedHashes() {
    std::multimap<std::string, std::string> hashes;
    base::RunLoop loop;
    Cache(true)->ListHashesByAppId(base::BindOnce(
        [](std::multimap<std::string, std::string>* out, base::OnceClosure quit,
           const std::multimap<std::string, std::string>& result) {
          *out = result;
          std::move(quit).Run();
        },
        &hashes, loop.MakeQuitCallback()));
    loop.Run();
    return hashes;
  }

  OperationResult Run(const std::string& fixture, bool with_cache) {
    return RunOn(Download(fixture), with_cache);
  }

  OperationResult RunOn(const base::FilePath& input,
                        bool with_cache,
                        const std::string& app_id = "appid") {
    // Kept so that a test can check the path after the step has finished and perhaps deleted the
    // file.
    input_ = input;
    // Computed from the file, so it fits the package: a failure in these tests does not come from
    // a wrong expected hash.
    const std::string hash = HashOf(input_);
    return test::RunOperation(base::BindOnce(
        &InstallOperation, Cache(with_cache),
        base::MakeSharedRef<test::InProcessUnzipperFactory>()->Create(),
        VerifierFormat::kCrx3, app_id, "InstallTest", hash,
        std::vector<uint8_t>(), installer_, std::nullopt, false,
        record_.EventRecorder(), record_.StateRecorder(),
        base::BindRepeating(
            [](std::vector<std::string>* order, std::vector<int>* progress,
               int percent) {
              // Progress and installer results go into one shared list, which makes their relative
              // order testable.
              progress->push_back(percent);
              order->push_back("progress");
            },
            &order_, &progress_),
        base::BindRepeating(
            [](std::vector<std::string>* order,
               const CrxInstaller::Result& result) {
              order->push_back(result.result.category == ErrorCategory::kNone
                                   ? "installer ok"
                                   : "installer failed");
            },
            &order_),
        input_));
  }

  // The executor and the pool come first, so they are destroyed after the members that depend on
  // them.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  base::FilePath input_;
  base::SharedRef<CrxCache> cache_;
  base::SharedRef<CopyingInstaller> installer_ =
      base::MakeSharedRef<CopyingInstaller>();
  test::OperationRecord record_;
  std::vector<std::string> order_;
  std::vector<int> progress_;
};

TEST_F(InstallOperationTest, InstallsFromCache) {
  const OperationResult result = Run("rsa.crx3", /*with_cache=*/true);
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  // The step passes on the path it was given, not the path of the cached copy.
  EXPECT_EQ(std::get<base::FilePath>(result), input_);
  EXPECT_TRUE(installer_->copied);
  EXPECT_EQ(installer_->contents, "application 1.0\n");
  EXPECT_FALSE(installer_->public_key.empty());
  // The unpack directory is gone after the installer ran.
  EXPECT_FALSE(base::PathExists(installer_->unpack_path));
  // The installer also reports 99 after calling done. That task is queued behind the completion,
  // finds install_done set and is dropped, so 50 is left alone.
  EXPECT_EQ(progress_, std::vector<int>{50});
  EXPECT_EQ(order_, (std::vector<std::string>{"progress", "installer ok"}));
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventtype"), 63);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 1);
  EXPECT_EQ(record_.states,
            std::vector<ComponentState>{ComponentState::kUpdating});
}

TEST_F(InstallOperationTest, UncachedPackageIsInstalledAndDeleted) {
  // Without a cache directory Put fails, yet the install goes on from the files already unpacked.
  const OperationResult result = Run("rsa.crx3", /*with_cache=*/false);
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  EXPECT_TRUE(installer_->copied);
  // The download's directory goes with it.
  EXPECT_FALSE(base::PathExists(input_.DirName()));
}

TEST_F(InstallOperationTest, UnpackFailureIsReported) {
  const OperationResult result =
      Run("bad_signature.crx3", /*with_cache=*/false);
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  // The unpacker's error and its extended error travel unchanged through the installer result into
  // the step's result, and into the event as errorcode and extracode1 further down.
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kUnpack, 2, 7}));
  EXPECT_FALSE(installer_->copied);
  EXPECT_FALSE(base::PathExists(input_.DirName()));
  // The result callback runs although the installer was not called, as the copied flag above
  // shows.
  EXPECT_EQ(order_, std::vector<std::string>{"installer failed"});
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 0);
  EXPECT_EQ(record_.events[0].FindInt("errorcode"), 2);
  EXPECT_EQ(record_.events[0].FindInt("extracode1"), 7);
}

// A package that fails its verification never enters the cache, and the
// package the application had stays there for the next differential update.
TEST_F(InstallOperationTest, UnverifiedPackageLeavesTheCacheAsItWas) {
  // The good package goes into its own directory, leaving the default one free for the failing
  // download that Run makes.
  const base::FilePath installed = Download("rsa.crx3", L"installed");
  const std::string installed_hash = HashOf(installed);
  const base::FilePath cached_installed = PutInCache(installed);

  const OperationResult result = Run("bad_signature.crx3", /*with_cache=*/true);
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  EXPECT_EQ(std::get<CategorizedError>(result).category,
            ErrorCategory::kUnpack);
  EXPECT_FALSE(installer_->copied);
  // The entry is kept because its hash differs from that of the failed package; a removal by
  // application id alone would have emptied the cache.
  EXPECT_EQ(
      CachedHashes(),
      (std::multimap<std::string, std::string>{{"appid", installed_hash}}));
  EXPECT_TRUE(base::PathExists(cached_installed));
  // Neither the download (with its directory) nor a cached copy of it is
  // left.
  EXPECT_FALSE(base::PathExists(input_.DirName()));
  // Looks beside the good package, under the failed package's hash, where a cached copy of it
  // would be.
  EXPECT_FALSE(base::PathExists(cached_installed.DirName().AppendUTF8(
      HashOf(Fixture("bad_signature.crx3")))));
}

// One pair of application ids: the spelling used to fill the cache and the one the step is run
// with.
struct AppIdSpelling {
  const char* cached;
  const char* installed;
};

class CachedPackageFailingVerificationTest
    : public InstallOperationTest,
      public testing::WithParamInterface<AppIdSpelling> {};

// A cached package found by its hash that then fails its verification
// leaves the cache, its entry with its file, whichever case the application
// id was cached in: an entry left without its file would fail every later
// update of the application instead of downloading the package again.
TEST_P(CachedPackageFailingVerificationTest, LeavesTheCacheWithItsEntry) {
  // Puts the failing package straight into the cache; the step is then run on the cached file
  // itself, so input and cache entry are the same file.
  const base::FilePath cached =
      PutInCache(Download("bad_signature.crx3"), GetParam().cached);
  const OperationResult result =
      RunOn(cached, /*with_cache=*/true, GetParam().installed);
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  // Both checks are needed: the listing shows that the entry is gone, the path check that its file
  // is.
  EXPECT_TRUE(CachedHashes().empty());
  EXPECT_FALSE(base::PathExists(cached));
}

// The same id twice, a change from lower to upper case, and a braced GUID whose letters go from
// upper to lower case.
INSTANTIATE_TEST_SUITE_P(
    AppIdCases,
    CachedPackageFailingVerificationTest,
    testing::Values(AppIdSpelling{"appid", "appid"},
                    AppIdSpelling{"appid", "APPID"},
                    AppIdSpelling{"{0E3C1A52-7B4D-4F6A-9C21-5D8E7F304B19}",
                                  "{0e3c1a52-7b4d-4f6a-9c21-5d8e7f304b19}"}));

}  // namespace
}  // namespace update_client
