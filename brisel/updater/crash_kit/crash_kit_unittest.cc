#include <windows.h>

#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/check_death.h"
#include "base/test/launch_with_retry.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/crash_kit/crash_kit_client.h"
#include "brisel/updater/crash_kit/crash_report_database.h"
#include "brisel/updater/test/python3_script.h"
#include "gtest/gtest.h"

namespace crash_kit {
namespace {

// A test client ends within this: its handler's start, then its own three
// minutes at most for a dump.
constexpr DWORD kClientWaitMilliseconds = 240 * 1000;
// The host's python3 writes the crash server's port within this.
constexpr DWORD kServerStartMilliseconds = 60 * 1000;
// The handler tries the upload within this once the client has its dump.
constexpr ULONGLONG kUploadWaitMilliseconds = 90 * 1000;

base::FilePath BesideTest(const wchar_t* name) {
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return base::FilePath(exe).DirName().Append(name);
}

// Runs the test client to its end; its exit code.
DWORD RunClient(const base::FilePath& database,
                const std::string& url,
                const wchar_t* action) {
  std::wstring command_line =
      L"\"" + BesideTest(L"crash_test_client.exe").value() + L"\" \"" +
      BesideTest(L"crash_test_handler.exe").value() + L"\" \"" +
      database.value() + L"\" \"" + base::ConvertUTF8ToWide(url) + L"\" " +
      action;
  PROCESS_INFORMATION info = {};
  const testing::AssertionResult started = base::test::CreateProcessWithRetry(
      L"crash_kit_unittest", command_line, 0, info);
  if (!started) {
    ADD_FAILURE() << "cannot start the client: " << started.message();
    return 0xFFFFFFFF;
  }
  ::CloseHandle(info.hThread);
  base::win::ScopedHandle process(info.hProcess);
  // The client ends by itself: its handler's start, then at most its own
  // three minutes for the dump.
  if (::WaitForSingleObject(process.Get(), kClientWaitMilliseconds) !=
      WAIT_OBJECT_0) {
    ADD_FAILURE() << "the client did not end within "
                  << kClientWaitMilliseconds / 1000 << " s";
    ::TerminateProcess(process.Get(), 0xFFFFFFFF);
    ::WaitForSingleObject(process.Get(), kClientWaitMilliseconds);
    return 0xFFFFFFFF;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.Get(), &code);
  return code;
}

// The reports once `count` of them are there (the handler writes each
// report's metadata after the dump), or what there is after two minutes.
std::vector<CrashReport> WaitForReports(CrashReportDatabase& database,
                                        size_t count) {
  std::vector<CrashReport> reports;
  for (int i = 0; i < 2400; ++i) {
    reports = database.GetPendingReports();
    if (reports.size() >= count) {
      break;
    }
    ::Sleep(50);
  }
  return reports;
}

// The completed reports once the handler has tried its upload; nothing when
// the try failed or did not come, with `why` telling which. A failed try
// ends the wait at once: the report stays pending with its attempt counted.
std::vector<CrashReport> WaitForUpload(CrashReportDatabase& database,
                                       std::string& why) {
  const ULONGLONG deadline = ::GetTickCount64() + kUploadWaitMilliseconds;
  while (true) {
    std::vector<CrashReport> completed = database.GetCompletedReports();
    const std::vector<CrashReport> pending = database.GetPendingReports();
    // The handler writes the completed record before it deletes the
    // pending one: the upload's record has ended once both have moved.
    if (!completed.empty() &&
        (pending.empty() || ::GetTickCount64() > deadline)) {
      return completed;
    }
    for (const CrashReport& report : pending) {
      if (report.upload_attempts > 0) {
        why = "the upload was tried " +
              base::NumberToString(report.upload_attempts) +
              " time(s) and failed: see the handler's log line";
        return {};
      }
    }
    if (::GetTickCount64() > deadline) {
      why = base::NumberToString(pending.size()) +
            " pending report(s) and no upload tried within " +
            base::NumberToString(kUploadWaitMilliseconds / 1000) + " s";
      return {};
    }
    ::Sleep(50);
  }
}

std::string DescribeMinidump(const base::FilePath& minidump,
                             const base::FilePath& temp) {
  const std::optional<std::string> host = updater::test::HostPath(minidump);
  if (!host) {
    return "no host path";
  }
  return updater::test::RunPython3Script("check_minidump.py", {*host},
                                         temp.Append(L"described.txt"))
      .value_or("python3 gave no answer");
}

class CrashKitTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    database_path_ = temp_.GetPath().Append(L"Crashpad");
  }

  base::TempDirScope temp_;
  base::FilePath database_path_;
};

TEST_F(CrashKitTest, ACrashLeavesAMinidumpOfTheCrashingThread) {
  EXPECT_EQ(RunClient(database_path_, "", L"crash"),
            static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  std::unique_ptr<CrashReportDatabase> database =
      CrashReportDatabase::Initialize(database_path_);
  ASSERT_TRUE(database);
  std::vector<CrashReport> reports = WaitForReports(*database, 1);
  ASSERT_EQ(reports.size(), 1u) << "the handler left no pending report";
  EXPECT_EQ(reports[0].annotations["prod"], "Quorvia Updater");
  EXPECT_EQ(reports[0].annotations["test-key"], "test-value");
  EXPECT_FALSE(reports[0].uploaded);
  const std::string described =
      DescribeMinidump(reports[0].file_path, temp_.GetPath());
  EXPECT_NE(described.find("signature MDMP\n"), std::string::npos) << described;
  EXPECT_NE(described.find("exception_code 0xc0000005\n"), std::string::npos)
      << described;
  EXPECT_NE(described.find("exception_thread_listed yes\n"), std::string::npos)
      << described;
}

TEST(CrashKitClientDeathTest, ASecondHandlerStartIsAProgrammingError) {
  EXPECT_CHECK_DEATH({
    // The failed first start's error line would be the only output.
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    CrashKitClient& client = CrashKitClient::Get();
    const base::FilePath missing = BesideTest(L"no_such_handler.exe");
    // The first start fails (there is no such program); the second stops
    // the process all the same.
    if (!client.StartHandler(missing, missing.DirName(), "", {}, {}, {})) {
      client.StartHandler(missing, missing.DirName(), "", {}, {}, {});
    }
  });
}

// The handler gets the handshake's handles and nothing else the client
// holds open for its own children.
TEST_F(CrashKitTest, TheHandlerInheritsOnlyTheHandshake) {
  EXPECT_EQ(RunClient(database_path_, "", L"probe"), 0u);
}

// The names of the histograms a histogram file holds.
std::set<std::string> HistogramNamesIn(const base::FilePath& file) {
  std::string bytes;
  if (!base::ReadFileContents(file, &bytes))
    return {};
  std::vector<uint64_t> memory((bytes.size() + 7) / 8);
  memcpy(memory.data(), bytes.data(), bytes.size());
  base::PersistentHistogramAllocator allocator(
      std::make_unique<base::PersistentMemoryAllocator>(
          memory.data(), bytes.size() & ~size_t{7}, 0, 0, "",
          base::PersistentMemoryAllocator::kReadOnly));
  base::PersistentMemoryAllocator::Iterator iter(allocator.memory_allocator());
  std::set<std::string> names;
  while (std::unique_ptr<base::HistogramBase> histogram =
             allocator.GetNextHistogram(&iter, 0)) {
    names.insert(std::string(histogram->histogram_name()));
  }
  return names;
}

// Given a metrics directory, the handler keeps its histograms in a file
// there, with the one of its memory use among them.
TEST_F(CrashKitTest, TheHandlerKeepsItsHistogramsInTheMetricsDirectory) {
  const base::FilePath metrics = temp_.GetPath().Append(L"metrics");
  ASSERT_TRUE(base::CreateDirectory(metrics));
  const std::wstring action =
      L"probe \"--metrics-dir=" + metrics.value() + L"\"";
  EXPECT_EQ(RunClient(database_path_, "", action.c_str()), 0u);
  const base::FilePath active = metrics.Append(L"CrashpadMetrics-active.pma");
  std::string bytes;
  ASSERT_TRUE(base::ReadFileContents(active, &bytes));
  EXPECT_EQ(bytes.size(), 1u << 20);
  EXPECT_TRUE(HistogramNamesIn(active).count(
      "UMA.PersistentAllocator.CrashpadMetrics.UsedPct"));
}

// A dump asked for without a crash, uploaded while uploads are on. (One
// test for both: writing a minidump takes Wine tens of seconds.)
TEST_F(CrashKitTest, ADumpWithoutACrashReachesTheCrashService) {
  const base::FilePath port_file = temp_.GetPath().Append(L"port.txt");
  const base::FilePath record = temp_.GetPath().Append(L"record.txt");
  const std::optional<std::string> port_host =
      updater::test::HostPath(port_file);
  const std::optional<std::string> record_host =
      updater::test::HostPath(record);
  ASSERT_TRUE(port_host && record_host);
  ASSERT_TRUE(updater::test::StartPython3Script("crash_server.py",
                                                {*port_host, *record_host}));
  // The server stays up until the temporary folder, and with it the port
  // file, is gone.
  std::string port;
  const ULONGLONG deadline = ::GetTickCount64() + kServerStartMilliseconds;
  while (!base::ReadFileContents(port_file, &port) &&
         ::GetTickCount64() < deadline) {
    ::Sleep(50);
  }
  ASSERT_FALSE(port.empty()) << "the crash server wrote no port within "
                             << kServerStartMilliseconds / 1000 << " s";

  {
    std::unique_ptr<CrashReportDatabase> database =
        CrashReportDatabase::Initialize(database_path_);
    ASSERT_TRUE(database->SetUploadsEnabled(true));
  }
  const ULONGLONG client_start = ::GetTickCount64();
  EXPECT_EQ(RunClient(database_path_, "http://127.0.0.1:" + port + "/upload",
                      L"dump"),
            0u);
  const ULONGLONG client_seconds = (::GetTickCount64() - client_start) / 1000;
  std::unique_ptr<CrashReportDatabase> database =
      CrashReportDatabase::Initialize(database_path_);
  std::string why;
  std::vector<CrashReport> completed = WaitForUpload(*database, why);
  ASSERT_EQ(completed.size(), 1u)
      << why << " (the client ran " << client_seconds << " s)";
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].id, "report-7");
  EXPECT_EQ(completed[0].upload_attempts, 1);
  EXPECT_TRUE(database->GetPendingReports().empty());

  std::string posted;
  ASSERT_TRUE(base::ReadFileContents(record, &posted));
  EXPECT_EQ(posted.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(posted.find("Content-Disposition: form-data; name=\"prod\"\r\n\r\n"
                        "Quorvia Updater\r\n"),
            std::string::npos);
  EXPECT_NE(posted.find("name=\"test-key\"\r\n\r\ntest-value\r\n"),
            std::string::npos);
  EXPECT_NE(posted.find("name=\"upload_file_minidump\"; filename=\"" +
                        completed[0].uuid + ".dmp\""),
            std::string::npos);
  EXPECT_NE(posted.find("MDMP"), std::string::npos);

  const std::string described =
      DescribeMinidump(completed[0].file_path, temp_.GetPath());
  EXPECT_NE(described.find("exception_code 0x0517a7ed\n"), std::string::npos)
      << described;
  EXPECT_NE(described.find("exception_thread_listed yes\n"), std::string::npos)
      << described;
}

}  // namespace
}  // namespace crash_kit
