/*
 * Runs the crash handler process on behalf of a single client. HandlerMain turns the arguments
 * into Options, opens the database, prepares histograms, a task loop and a thread pool, and then
 * stays in Serve. There each request event makes it copy the shared record, write a minidump out
 * of the client's memory, file the report and set the done event that releases the client;
 * uploading comes after that. The client's process handle sits in the same wait, so the handler
 * ends with its client. The client blocks until the ready event, which is why that is set only
 * once the record is mapped.
 */
#include "brisel/updater/crash_kit/crash_handler.h"

#include <windows.h>

#include <dbghelp.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_histogram_file.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/crash_kit/crash_report_database.h"
#include "brisel/updater/crash_kit/crash_upload.h"
#include "brisel/updater/crash_kit/handshake.h"

namespace crash_kit {
namespace {

// The handler's histogram files: their name and size.
constexpr char kMetricsName[] = "CrashpadMetrics";
constexpr size_t kMetricsFileSize = 1 << 20;

// The handles stay null until a handshake has been parsed, and ParseOptions returns no Options
// unless all five name open handles. They are used until the process ends and are not closed here.
struct Options {
  base::FilePath database;
  base::FilePath metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<base::FilePath> attachments;
  HANDLE mapping = nullptr;
  HANDLE request = nullptr;
  HANDLE done = nullptr;
  HANDLE ready = nullptr;
  HANDLE client = nullptr;
};

// The result is a view into `arg`, so it lives no longer than that text. With the name "x", "--x="
// gives an empty value while "--x" gives none, as the "=" is part of the match.
std::optional<std::string_view> SwitchValue(std::string_view arg,
                                            std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  if (arg.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  return arg.substr(prefix.size());
}

// A handle value of the handshake, accepted only when it names an open
// handle of this process.
HANDLE ParseHandle(std::string_view text) {
  uint64_t value = 0;
  if (!base::StringToUint64(text, &value) || value == 0) {
    return nullptr;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  DWORD flags = 0;
  // Tells whether the handle is open, not what kind of object it names. The kinds follow from the
  // position in the handshake alone.
  return ::GetHandleInformation(handle, &flags) ? handle : nullptr;
}

// Entries that match no switch are passed over, such as those that select the handler mode.
// Annotations and attachments add up over repeated switches; for the others the last one counts.
std::optional<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool has_handshake = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (auto value = SwitchValue(arg, kDatabaseSwitch)) {
      options.database = base::FilePath(base::ConvertUTF8ToWide(*value));
    } else if (auto metrics = SwitchValue(arg, kMetricsDirSwitch)) {
      options.metrics_dir = base::FilePath(base::ConvertUTF8ToWide(*metrics));
    } else if (auto url = SwitchValue(arg, kUrlSwitch)) {
      options.url = std::string(*url);
    } else if (auto annotation = SwitchValue(arg, kAnnotationSwitch)) {
      // Split at the first "=", so "a=b=c" is the annotation "a" with the value "b=c".
      const size_t equals = annotation->find('=');
      if (equals == std::string_view::npos) {
        return std::nullopt;
      }
      options.annotations[std::string(annotation->substr(0, equals))] =
          std::string(annotation->substr(equals + 1));
    } else if (auto attachment = SwitchValue(arg, kAttachmentSwitch)) {
      options.attachments.emplace_back(base::ConvertUTF8ToWide(*attachment));
    } else if (auto handshake = SwitchValue(arg, kHandshakeSwitch)) {
      const std::vector<std::string> parts = base::SplitString(
          *handshake, ",", base::WhitespaceHandling::kTrimWhitespace,
          base::SplitResult::kWantAll);
      // Empty fields are kept by the split, so "8,12,,16,20" still has five parts and fails on its
      // null handle instead of shifting the later ones.
      if (parts.size() != 5) {
        return std::nullopt;
      }
      // The order is the one in which the client writes them: mapping, request, done, ready,
      // client process. Both sides must change together.
      options.mapping = ParseHandle(parts[0]);
      options.request = ParseHandle(parts[1]);
      options.done = ParseHandle(parts[2]);
      options.ready = ParseHandle(parts[3]);
      options.client = ParseHandle(parts[4]);
      has_handshake = options.mapping && options.request && options.done &&
                      options.ready && options.client;
    }
  }
  // The URL and the metrics folder may be missing: without them nothing is uploaded and the
  // histograms stay in memory.
  if (options.database.empty() || !has_handshake) {
    return std::nullopt;
  }
  return options;
}

// "name=value" lines; a line without "=" is dropped.
void AddCrashKeys(std::string_view text,
                  std::map<std::string, std::string>& annotations) {
  for (const std::string& line :
       base::SplitString(text, "\n", base::WhitespaceHandling::kKeepWhitespace,
                         base::SplitResult::kWantNonEmpty)) {
    const size_t equals = line.find('=');
    // A line that starts with "=" has no name and is dropped as well. A crash key replaces an
    // annotation of the same name.
    if (equals != std::string::npos && equals > 0) {
      annotations[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
}

bool WriteMinidump(const Options& options,
                   const DumpRequest& request,
                   const base::FilePath& path) {
  // CREATE_NEW fails when the file exists, so a dump never overwrites another one.
  base::win::ScopedHandle file(::CreateFileW(
      path.value().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!file.IsValid()) {
    PLOG(ERROR) << "Cannot create the minidump " << path;
    return false;
  }
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = request.thread_id;
  // An address in the client's memory; it must not be dereferenced in this process.
  exception.ExceptionPointers = reinterpret_cast<EXCEPTION_POINTERS*>(
      static_cast<uintptr_t>(request.exception_pointers));
  // The pointers are the client's.
  exception.ClientPointers = TRUE;
  const DWORD pid = ::GetProcessId(options.client);
  // A dump needs no symbols, but Wine's dbghelp loads every module's: its
  // DWARF, and for the CodeView record lld writes (naming no PDB file) every
  // file of the current folder and of system32 read as a PDB, which can
  // corrupt this process's heap. Public symbols only keeps it from reading
  // any debug information.
  ::SymSetOptions(::SymGetOptions() | SYMOPT_PUBLICS_ONLY);
  // Without an exception address the dump is still written, only without an exception record.
  if (!::MiniDumpWriteDump(options.client, pid, file.Get(),
                           static_cast<MINIDUMP_TYPE>(MiniDumpNormal),
                           request.exception_pointers ? &exception : nullptr,
                           nullptr, nullptr)) {
    PLOG(ERROR) << "MiniDumpWriteDump failed";
    return false;
  }
  return true;
}

void Serve(const Options& options, CrashReportDatabase& database) {
  const auto* request = static_cast<const DumpRequest*>(::MapViewOfFile(
      options.mapping, FILE_MAP_READ, 0, 0, sizeof(DumpRequest)));
  if (!request) {
    PLOG(ERROR) << "Cannot map the crash handshake";
    return;
  }
  ::SetEvent(options.ready);
  // Reports left by earlier runs. Sent after the ready event, so that the client's start does not
  // wait for the network.
  UploadPendingReports(database, options.url);
  // The request comes first because the wait reports the lowest signalled index: a request made
  // just before the client ended is still served. Any result but the first index ends the loop.
  HANDLE handles[] = {options.request, options.client};
  while (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) ==
         WAIT_OBJECT_0) {
    // The record is the client's: take a copy before reading it.
    DumpRequest copy;
    memcpy(&copy, request, sizeof(copy));
    // The size is read from the copy, where it can no longer change, and capped so that the view
    // stays inside the array.
    const std::string_view keys(
        copy.crash_keys, std::min(copy.crash_keys_size, kCrashKeysCapacity));
    std::optional<CrashReport> report = database.PrepareReport();
    // When the dump fails the report is not finished, but the done event is still set below, so
    // the client need not sit out its full wait.
    if (report && WriteMinidump(options, copy, report->file_path)) {
      report->annotations = options.annotations;
      AddCrashKeys(keys, report->annotations);
      report->attachments = options.attachments;
      database.FinishReport(*report);
    }
    ::SetEvent(options.done);
    // After the done event, so a crashed client can end while its report is being sent.
    UploadPendingReports(database, options.url);
  }
  ::UnmapViewOfFile(request);
}

}  // namespace

void UploadPendingReports(CrashReportDatabase& database,
                          const std::string& url) {
  // The consent is read once for the whole list, so this loop applies a change made meanwhile only
  // at the next call.
  if (url.empty() || !database.GetUploadsEnabled()) {
    return;
  }
  // Works on the list as fetched here: a report whose upload fails is tried once per call, not
  // over and over.
  for (const CrashReport& report : database.GetPendingReports()) {
    const std::optional<std::string> id = UploadReport(report, url);
    database.RecordUploadAttempt(report, id.has_value(), id.value_or(""));
  }
}

int HandlerMain(const std::vector<std::string>& args) {
  const std::optional<Options> options = ParseOptions(args);
  if (!options) {
    LOG(ERROR) << "The crash handler's arguments are incomplete.";
    return 1;
  }
  std::unique_ptr<CrashReportDatabase> database =
      CrashReportDatabase::Initialize(options->database);
  if (!database) {
    LOG(ERROR) << "Failed to initialize the crash database.";
    return 1;
  }
  if (!options->metrics_dir.empty()) {
    // The handler's histograms go to rotating files in the directory; when
    // that cannot be done they stay in memory.
    if (base::CreateWithActiveFileInDir(options->metrics_dir, kMetricsFileSize,
                                        0, kMetricsName)) {
      base::GlobalHistogramAllocator::Get()->CreateUsageHistogram(kMetricsName);
    } else {
      LOG(ERROR) << "Cannot keep the crash handler's histograms in "
                 << options->metrics_dir.value();
    }
  }
  // Uploads run the network fetcher, which needs a loop and the pool.
  base::SingleThreadTaskExecutor executor;
  // Only a pool created here is shut down below; one that already exists belongs to the caller.
  const bool own_pool = !base::ThreadPool::Get();
  if (own_pool) {
    base::ThreadPool::Create("crash_handler");
    base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(2));
  }
  // Blocks for as long as the client lives.
  Serve(*options, *database);
  // Shut down first, then joined, and only then taken out of its global place, so no worker is
  // left running without a pool.
  if (own_pool) {
    base::ThreadPool::Get()->Shutdown();
    base::ThreadPool::Get()->JoinAll();
    base::ThreadPool::Set(nullptr);
  }
  return 0;
}

}  // namespace crash_kit
