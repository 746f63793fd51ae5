#include "ferrow/updater/offline/offline_crx_installer.h"

#include <windows.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/transient_start.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app/update_service_impl_impl.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/win/installer_api.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/unpacker.h"
#include "crypto/hash.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using Result = updater::UpdateService::Result;
using State = updater::UpdateState::State;

constexpr char kAppId[] = "{6b0c64a1-0f4e-4b8e-9d57-0ff1ce0ff11e}";
// The unpacker's directories of these tests start with it.
constexpr char kProductId[] = "FerrowOfflineTest";

base::FilePath TestData(const wchar_t* name) {
  return base::FilePath(L"" OFFLINE_TEST_DATA_DIR).Append(name);
}

// The hex SHA-256 of the package inside the xz file, decoded here.
std::string PackageHash(const base::FilePath& xz_file) {
  base::TempDirScope dir;
  EXPECT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath crx = dir.GetPath().Append(L"package.crx3");
  EXPECT_TRUE(update_client::test::DecodeXzFile(xz_file, crx));
  base::File file(crx, base::File::kOpenExisting | base::File::kRead);
  std::array<uint8_t, crypto::kSha256Length> digest{};
  EXPECT_TRUE(
      crypto::HashFileContents(crypto::DigestKind::kSha256, file, digest));
  return base::HexEncodeLower(digest);
}

// The entries of the secure temp directory that an install leaves when it
// does not clean up: its scratch directory and the unpacker's.
std::vector<std::wstring> ScratchLeft() {
  base::FilePath temp;
  EXPECT_TRUE(base::GetSecureTempDirectory(&temp));
  const std::wstring unpack_prefix = base::ConvertUTF8ToWide(kProductId);
  std::vector<std::wstring> left;
  base::FileEnumerator entries(temp, /*recursive=*/false,
                               base::FileEnumerator::kDirectories);
  for (base::FilePath entry = entries.Next(); !entry.empty();
       entry = entries.Next()) {
    const std::wstring name = entry.BaseName().value();
    if (name.starts_with(kOfflineCrxTempDirPrefix) ||
        name.starts_with(unpack_prefix)) {
      left.push_back(name);
    }
  }
  return left;
}

bool HasLine(const base::test::ScopedLogCapture& capture,
             logging::LogSeverity severity,
             const std::string& start) {
  for (const auto& [line_severity, text] : capture.lines) {
    if (line_severity == severity && text.starts_with(start)) {
      return true;
    }
  }
  return false;
}

// What the raw-installer callback saw.
struct RawRun {
  bool ran = false;
  base::FilePath path;
  std::string content;
};

class OfflineCrxInstallerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cache_dir_.CreateUniqueTempDir());
    cache_ = base::MakeSharedRef<update_client::CrxCache>(
        cache_dir_.GetPath().Append(L"crx_cache"));
    ASSERT_TRUE(ScratchLeft().empty());
  }

  void TearDown() override {
    cache_.reset();
    base::ThreadPool::Get()->FlushForTesting();
  }

  struct Outcome {
    std::optional<Result> result;
    bool on_origin_thread = false;
    RawRun raw;
  };

  // Installs `file`; a raw installer found answers `raw_result`. Returns once
  // the completion ran and the install's state is gone.
  Outcome Install(const base::FilePath& file,
                  Result raw_result = Result::kSuccess,
                  std::vector<uint8_t> pk_hash = {},
                  bool with_unzipper = true,
                  bool with_cache = true) {
    Outcome outcome;
    base::RunLoop run_loop;
    const DWORD origin_thread = ::GetCurrentThreadId();
    RunOfflineCrxXzInstaller(
        file, kAppId, kProductId, pk_hash, /*crx_verifier_format=*/0,
        with_unzipper ? base::MakeSharedRef<
                            update_client::test::InProcessUnzipperFactory>()
                      : nullptr,
        with_cache ? cache_ : nullptr,
        base::BindOnce(
            [](Outcome* outcome, DWORD origin_thread, base::OnceClosure quit,
               Result result) {
              outcome->result = result;
              outcome->on_origin_thread =
                  ::GetCurrentThreadId() == origin_thread;
              std::move(quit).Run();
            },
            &outcome, origin_thread, run_loop.MakeQuitCallback()),
        base::BindOnce(
            [](RawRun* raw, Result raw_result, const base::FilePath& path,
               updater::OfflineInstallCompletion completion) {
              raw->ran = true;
              raw->path = path;
              EXPECT_TRUE(base::ReadFileContents(path, &raw->content));
              std::move(completion).Run(raw_result);
            },
            &outcome.raw, raw_result));
    run_loop.Run();
    // The state goes on the blocking sequence after the result is posted.
    base::ThreadPool::Get()->FlushForTesting();
    return outcome;
  }

  std::multimap<std::string, std::string> CachedHashes() {
    std::multimap<std::string, std::string> hashes;
    base::RunLoop run_loop;
    cache_->ListHashesByAppId(base::BindOnce(
        [](std::multimap<std::string, std::string>* out, base::OnceClosure quit,
           const std::multimap<std::string, std::string>& answer) {
          *out = answer;
          std::move(quit).Run();
        },
        &hashes, run_loop.MakeQuitCallback()));
    run_loop.Run();
    return hashes;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope cache_dir_;
  base::SharedRef<update_client::CrxCache> cache_;
};

TEST_F(OfflineCrxInstallerTest, RunsThePackagedInstallerAndCachesThePackage) {
  base::test::ScopedLogCapture capture;
  // The completion carries whatever the raw installer's run answered.
  for (const Result raw_result :
       {Result::kSuccess, Result::kInstallFailed, Result::kServiceFailed}) {
    SCOPED_TRACE(static_cast<int>(raw_result));
    const Outcome outcome = Install(TestData(L"setup.exe.crx3.xz"), raw_result);
    EXPECT_EQ(outcome.result, raw_result);
    EXPECT_TRUE(outcome.on_origin_thread);
    ASSERT_TRUE(outcome.raw.ran);
    EXPECT_EQ(outcome.raw.path.BaseName().value(), L"setup.exe");
    std::string payload;
    for (int i = 0; i < 64; ++i) {
      payload += "setup payload\r\n";
    }
    EXPECT_EQ(outcome.raw.content, payload);
    // The unpacked installer is gone with the scratch directory.
    EXPECT_FALSE(base::PathExists(outcome.raw.path));
    EXPECT_TRUE(ScratchLeft().empty());
    const auto hashes = CachedHashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes.begin()->first, kAppId);
    EXPECT_EQ(hashes.begin()->second,
              PackageHash(TestData(L"setup.exe.crx3.xz")));
  }
  for (const char* line :
       {"Running offline CRX XZ installer: ", "Uncompressing CRX XZ file: ",
        "Calculating file hash: ",
        "Putting CRX file in crx_cache for future deltas with hash: ",
        "Running raw installer: "}) {
    EXPECT_TRUE(HasLine(capture, logging::LOGGING_INFO, line)) << line;
  }
}

// A package that fails is never put in the cache: the application keeps the
// package it had there, the base of its later differential updates.
TEST_F(OfflineCrxInstallerTest, FailuresKeepTheCachedPackage) {
  const std::vector<uint8_t> other_key_hash(32, 0x5a);
  const struct {
    const char* name;
    const wchar_t* file;
    std::vector<uint8_t> pk_hash;
    std::string error_line;
  } kCases[] = {
      {"no xz stream",
       L"garbage.exe.crx3.xz",
       {},
       "Failed to uncompress CRX XZ file"},
      {"damaged signature",
       L"damaged.exe.crx3.xz",
       {},
       "Failed to unpack CRX file: " +
           base::NumberToString(
               static_cast<int>(update_client::UnpackerError::kInvalidFile))},
      {"another publisher's key", L"setup.exe.crx3.xz", other_key_hash,
       "Failed to unpack CRX file: " +
           base::NumberToString(
               static_cast<int>(update_client::UnpackerError::kInvalidFile))},
      {"no raw installer",
       L"other.exe.crx3.xz",
       {},
       "Raw installer not found in unpacked CRX directory: `other.exe` "
       "(expected); found: "},
  };
  ASSERT_EQ(Install(TestData(L"second.exe.crx3.xz")).result, Result::kSuccess);
  const std::string kept = PackageHash(TestData(L"second.exe.crx3.xz"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture capture;
    const Outcome outcome =
        Install(TestData(c.file), Result::kSuccess, c.pk_hash);
    EXPECT_EQ(outcome.result, Result::kInstallFailed);
    EXPECT_TRUE(outcome.on_origin_thread);
    EXPECT_FALSE(outcome.raw.ran);
    EXPECT_TRUE(HasLine(capture, logging::LOGGING_ERROR, c.error_line));
    EXPECT_TRUE(ScratchLeft().empty());
    const auto hashes = CachedHashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes.begin()->second, kept);
  }
}

TEST_F(OfflineCrxInstallerTest, MissingPackageInstallerNamesWhatWasFound) {
  base::test::ScopedLogCapture capture;
  EXPECT_EQ(Install(TestData(L"other.exe.crx3.xz")).result,
            Result::kInstallFailed);
  std::string found;
  for (const auto& [severity, text] : capture.lines) {
    if (text.starts_with("Raw installer not found")) {
      found = text.substr(text.find("found: ") + 7);
    }
  }
  // Top-level entries only, each between grave accents and followed by a
  // comma and a blank, in the directory's order.
  EXPECT_TRUE(found == "`bin`, `setup.msi`, " ||
              found == "`setup.msi`, `bin`, ")
      << found;
}

TEST_F(OfflineCrxInstallerTest, MissingServicesFailBeforeAnyWork) {
  const struct {
    const char* name;
    bool with_unzipper;
    bool with_cache;
    const char* error_line;
  } kCases[] = {
      {"no unzipper", false, true, "Failed to create unzipper"},
      {"no cache", true, false, "Failed to create crx_cache"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture capture;
    const Outcome outcome =
        Install(TestData(L"setup.exe.crx3.xz"), Result::kSuccess, {},
                c.with_unzipper, c.with_cache);
    EXPECT_EQ(outcome.result, Result::kInstallFailed);
    EXPECT_TRUE(outcome.on_origin_thread);
    EXPECT_FALSE(outcome.raw.ran);
    EXPECT_TRUE(HasLine(capture, logging::LOGGING_ERROR, c.error_line));
    // The scratch directory made first is removed after the completion.
    EXPECT_TRUE(ScratchLeft().empty());
  }
  EXPECT_TRUE(CachedHashes().empty());
}

// The whole route: the update service hands the package to the installer in
// its slot and runs the installer inside with the call's own arguments.
class OfflineCrxInstallThroughServiceTest : public testing::Test {
 protected:
  OfflineCrxInstallThroughServiceTest() : env_(/*redirect_registry=*/false) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        env_.SetUp(updater::UpdaterScope::kUser,
                   {.crx_format_requirement = 0, .is_machine_managed = false}));
    InstallOfflineCrxXzInstaller();
  }
  void TearDown() override { updater::SetOfflineCrxXzInstaller(nullptr); }

  updater::test::ServiceTestEnvironment env_;
};

TEST_F(OfflineCrxInstallThroughServiceTest, InstallsThePackagedApplication) {
  const std::string app_id = env_.NewAppId();
  auto core =
      base::MakeSharedRef<updater::UpdateServiceImplImpl>(env_.config());
  std::vector<State> states;
  updater::UpdateState last;
  std::optional<Result> result;
  // Wine now and then fails the start of a child that has not set itself up
  // yet (ERROR_INTERNAL_ERROR), and the same start succeeds when tried
  // again: such a run of the packaged installer is run once more, as the
  // test launchers do, so that it is not taken for a result of the case.
  const std::string arguments = "--app=" + app_id + " --pv=4.5.6.7 --exit=0";
  transient_start::StartWithRetry(
      L"ferrow_updater_offline_unittests",
      base::ConvertUTF8ToWide(arguments).c_str(),
      [&] {
        states.clear();
        last = updater::UpdateState();
        result.reset();
        core->RunInstaller(
            app_id, TestData(L"app_setup.exe.crx3.xz"), arguments, "",
            R"({"installer_version": "4.5.6.7"})", "en",
            base::BindRepeating(
                [](std::vector<State>* states, updater::UpdateState* last,
                   const updater::UpdateState& state) {
                  states->push_back(state.state);
                  *last = state;
                },
                &states, &last),
            base::BindOnce(
                [](std::optional<Result>* out, Result r) { *out = r; },
                &result));
        const bool ended = env_.RunUntil([&] { return result.has_value(); });
        EXPECT_TRUE(ended) << "no result of the install";
        const bool failed_as_it_set_up =
            ended && last.state == State::kUpdateError &&
            last.error_category ==
                updater::UpdateService::ErrorCategory::kInstall &&
            last.error_code ==
                updater::kErrorApplicationInstallerLaunchFailed &&
            last.extra_code1 == HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR);
        ::SetLastError(failed_as_it_set_up ? ERROR_INTERNAL_ERROR
                                           : ERROR_SUCCESS);
        return failed_as_it_set_up ? FALSE : TRUE;
      },
      stdout);
  ASSERT_TRUE(result.has_value());
  // A failed run names its error: the category, code and extra code.
  EXPECT_EQ(result, Result::kSuccess)
      << static_cast<int>(last.error_category) << " " << last.error_code << " "
      << last.extra_code1 << " " << last.installer_text;
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), State::kDecompressing);
  EXPECT_EQ(states.back(), State::kUpdated);
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id).GetString(),
            "4.5.6.7");
  const auto hashes = [&] {
    std::multimap<std::string, std::string> out;
    bool done = false;
    env_.config()->GetCrxCache()->ListHashesByAppId(base::BindOnce(
        [](std::multimap<std::string, std::string>* out, bool* done,
           const std::multimap<std::string, std::string>& answer) {
          *out = answer;
          *done = true;
        },
        &out, &done));
    EXPECT_TRUE(env_.RunUntil([&] { return done; }));
    return out;
  }();
  EXPECT_EQ(hashes.count(app_id), 1u);
  bool removed = false;
  env_.config()->GetCrxCache()->RemoveAll(
      app_id, base::BindOnce([](bool* removed) { *removed = true; }, &removed));
  EXPECT_TRUE(env_.RunUntil([&] { return removed; }));
  base::ThreadPool::Get()->FlushForTesting();
  EXPECT_TRUE(ScratchLeft().empty());
}

}  // namespace
}  // namespace ferrow
