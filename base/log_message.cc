// The line writer of logging: the settings, the line's header and where
// finished lines go.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "allocator/last_error_saver.h"
#include "base/daily_log_throttle.h"
#include "base/debug/alias.h"
#include "base/debug/crash_logging.h"
#include "base/immediate_crash.h"
#include "base/logging.h"
#include "base/logging_internal.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/trace_event/trace_event.h"

namespace logging {

namespace internal {

LogSeverity g_min_log_level = LOGGING_INFO;
// A set of flags, tested bit by bit in `Flush`.
LoggingDestination g_logging_destination = LOG_TO_FILE;
// Null until a name is set or `OpenLogFile` picks the default. `CloseLogFile` takes an open file
// without a name to be a handle supplied by the caller.
std::wstring* g_log_file_name = nullptr;
void* g_log_file = nullptr;

}  // namespace internal

namespace {

using internal::g_log_file;
using internal::g_log_file_name;
using internal::g_logging_destination;
using internal::g_min_log_level;
using partition_alloc::LastErrorSaver;

// Read while a message is being constructed, so a change affects later headers only. With these
// defaults a header looks like "[0102/030405.006:INFO:base/x.cc:12] ".
bool g_log_process_id = false;
bool g_log_thread_id = false;
bool g_log_timestamp = true;
bool g_log_tickcount = false;

// Returns true to consume a line, which keeps it from the other destinations.
LogMessageHandlerFunction g_log_message_handler = nullptr;

// Indexed by severity in `LogSeverityName`, so the order must follow the severity values.
constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr char kFerrowPrefix[] = "FERROW_";
constexpr size_t kMaxCrashStringLength = 1024;
constexpr size_t kTypicalLineLength = 256;

// Set while a FATAL message writes its crash key, so a FATAL raised there
// does not recurse.
thread_local bool t_in_fatal_crash_key = false;

void WriteToStderr(const std::string& str) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE)
    return;
  const char* data = str.data();
  size_t left = str.size();
  // `WriteFile` may take less than it was offered, so the loop goes on from where it stopped. It
  // gives up on an error or when nothing was written, which would otherwise repeat forever.
  while (left > 0) {
    DWORD written = 0;
    // The API takes a 32-bit length, so a longer string goes out in pieces.
    const DWORD chunk =
        left > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
    if (!::WriteFile(err, data, chunk, &written, nullptr) || written == 0)
      return;
    data += written;
    left -= written;
  }
}

// With append access alone, each write lands at the current end of the file, so processes sharing
// it do not overwrite one another. Failure is turned into null, the value that `g_log_file` uses
// for "not open".
HANDLE OpenForAppend(const std::wstring& name) {
  HANDLE file = ::CreateFileW(name.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

std::wstring GetDefaultLogFile() {
  wchar_t module_name[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, module_name, MAX_PATH);
  // On truncation the call returns the full buffer size, so the length is capped at the buffer.
  std::wstring name(module_name, length < MAX_PATH ? length : MAX_PATH);
  const size_t last_backslash = name.rfind(L'\\');
  // Keeps the backslash: "C:\app\x.exe" becomes "C:\app\" and then "C:\app\debug.log". Without a
  // backslash nothing is left and the log name is relative to the current directory.
  name.erase(last_backslash == std::wstring::npos ? 0 : last_backslash + 1);
  return name + L"debug.log";
}

// "<last path component>:<line>: <text without header>", for crash keys.
std::string MakeCrashString(const char* file,
                            int line,
                            std::string_view message) {
  std::string_view path(file ? file : "");
  // Call sites may separate with either slash.
  const size_t last_separator = path.find_last_of("\\/");
  if (last_separator != std::string_view::npos)
    path.remove_prefix(last_separator + 1);
  std::string result(path);
  result += ':';
  result += base::NumberToString(line);
  result += ": ";
  result += message;
  return result;
}

}  // namespace

namespace internal {

// True means that nothing stands in the way of logging: the file is open, or the settings do not
// ask for one. A default name is chosen even in the second case.
bool OpenLogFile() {
  if (g_log_file)
    return true;
  if (!g_log_file_name)
    g_log_file_name = new std::wstring(GetDefaultLogFile());
  if (!(g_logging_destination & LOG_TO_FILE))
    return true;

  g_log_file = OpenForAppend(*g_log_file_name);
  if (g_log_file)
    return true;

  // The program's directory may not be writable; try the current one.
  wchar_t current_dir[MAX_PATH];
  // For a buffer that is too small the call returns the size needed, which is above MAX_PATH, and
  // the buffer then holds no usable path.
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current_dir);
  if (length == 0 || length > MAX_PATH)
    return false;
  std::wstring name(current_dir, length);
  // A drive root such as "C:\" already ends in a backslash.
  if (!name.ends_with(L'\\'))
    name += L'\\';
  name += L"debug.log";
  *g_log_file_name = name;
  // The stored name was replaced first, so later attempts also use the current directory, even if
  // this one fails.
  g_log_file = OpenForAppend(name);
  return g_log_file != nullptr;
}

void CloseLogFile() {
  if (!g_log_file)
    return;
  ::CloseHandle(g_log_file);
  // Null lets the next `OpenLogFile` open the file again by its name.
  g_log_file = nullptr;
  // A handle given by the caller has no name to be reopened by.
  if (!g_log_file_name)
    g_logging_destination &= ~LOG_TO_FILE;
}

}  // namespace internal

void SetMinLogLevel(LogSeverity level) {
  // Capped at FATAL so that no setting can filter out fatal messages. There is no lower bound,
  // since verbose levels are negative.
  g_min_log_level = level < LOGGING_FATAL ? level : LOGGING_FATAL;
}

LogSeverity GetMinLogLevel() {
  return g_min_log_level;
}

void SetLogHeaderItems(bool enable_process_id,
                       bool enable_thread_id,
                       bool enable_timestamp,
                       bool enable_tickcount) {
  g_log_process_id = enable_process_id;
  g_log_thread_id = enable_thread_id;
  g_log_timestamp = enable_timestamp;
  g_log_tickcount = enable_tickcount;
}

void SetLogMessageHandler(LogMessageHandlerFunction handler) {
  g_log_message_handler = handler;
}

LogMessageHandlerFunction GetLogMessageHandler() {
  return g_log_message_handler;
}

// Errors pass even with no handler and no destination, because `Flush` then sends them to standard
// error.
bool ShouldLog(LogSeverity severity) {
  if (severity < g_min_log_level)
    return false;
  return severity >= LOGGING_ERROR || g_log_message_handler != nullptr ||
         g_logging_destination != LOG_NONE;
}

bool IsFerrowLogLevelEnabled(LogSeverity severity) {
  return g_min_log_level < 4 && severity >= kFerrowLogThreshold;
}

bool HasFerrowLogPrefix(std::string_view file) {
  return file.starts_with(kFerrowPrefix);
}

std::string LogSeverityName(LogSeverity severity, bool ferrow) {
  if (severity >= LOGGING_NUM_SEVERITIES)
    return "UNKNOWN";
  std::string name = ferrow ? kFerrowPrefix : "";
  if (severity < 0) {
    name += "VERBOSE";
    // Widened before the sign change, as negating the lowest 32-bit value would overflow. Severity
    // -2 gives "VERBOSE2".
    name += base::NumberToString(-static_cast<int64_t>(severity));
  } else {
    name += kSeverityNames[severity];
  }
  return name;
}

SystemErrorCode GetLastSystemErrorCode() {
  return ::GetLastError();
}

// Gives the system's text followed by the code in hex, as in "Access is denied. (0x5)" for error 5
// on an English system.
std::string WindowsErrorToString(SystemErrorCode error_code) {
  wchar_t* text = nullptr;
  // With the allocate flag the system creates the buffer and stores its address through the
  // pointer argument, hence the cast of `&text` and the `LocalFree` below.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  char code[64];
  if (length == 0) {
    // The first number is the failure of `FormatMessageW` itself, the second the code that was
    // asked about.
    snprintf(code, sizeof(code),
             "Error (0x%lX) while retrieving error. (0x%lX)",
             static_cast<unsigned long>(::GetLastError()),
             static_cast<unsigned long>(error_code));
    return code;
  }
  // System messages usually end in a line break, which would split the log line.
  std::string result = base::ConvertWideToUTF8(
      base::CollapseWhitespace(std::wstring_view(text, length), true));
  ::LocalFree(text);
  snprintf(code, sizeof(code), " (0x%lX)",
           static_cast<unsigned long>(error_code));
  return result + code;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : LogMessage(file, line, severity, false, std::nullopt) {}

LogMessage::LogMessage(const char* file,
                       int line,
                       LogSeverity severity,
                       bool ferrow,
                       std::optional<std::string> throttle_key)
    : severity_(severity),
      file_(file),
      line_(line),
      ferrow_(ferrow),
      throttle_key_(std::move(throttle_key)) {
  Init();
}

LogMessage::~LogMessage() {
  Flush();
}

void LogMessage::Append(std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces)
    Append(piece);
}

std::string LogMessage::BuildCrashString() const {
  // `message_start_` is the header's length, so the header is left out.
  return MakeCrashString(
      file_, line_, std::string_view(stream_.text()).substr(message_start_));
}

void LogMessage::Init() {
  // Building the header makes system calls that may change the thread's last error, which the code
  // being logged may still want to read.
  LastErrorSaver last_error_saver;

  std::string filename(file_ ? file_ : "");
  // Backslashes are turned first, so a name with either kind of slash is printed the same way.
  for (char& c : filename) {
    if (c == '\\')
      c = '/';
  }
  // The build-relative prefix "../../".
  if (filename.starts_with("."))
    filename.erase(0, filename.size() < 6 ? filename.size() : 6);

  // Room for the header and a typical line, so it grows once at most.
  std::string& text = stream_.text();
  text.reserve(kTypicalLineLength);
  text += '[';
  if (g_log_process_id) {
    text += base::NumberToString(::GetCurrentProcessId());
    text += ':';
  }
  if (g_log_thread_id) {
    text += base::NumberToString(::GetCurrentThreadId());
    text += ':';
  }
  if (g_log_timestamp) {
    SYSTEMTIME local;
    ::GetLocalTime(&local);
    char stamp[32];
    // 2 January, 03:04:05.006 gives "0102/030405.006:".
    snprintf(stamp, sizeof(stamp), "%02u%02u/%02u%02u%02u.%03u:", local.wMonth,
             local.wDay, local.wHour, local.wMinute, local.wSecond,
             local.wMilliseconds);
    text += stamp;
  }
  if (g_log_tickcount) {
    text += base::NumberToString(::GetTickCount());
    text += ':';
  }
  text += LogSeverityName(severity_, ferrow_);
  text += ':';
  text += filename;
  text += ':';
  text += base::NumberToString(line_);
  text += "] ";
  // Marks the end of the header. `Flush`, `BuildCrashString` and the message handler use it to
  // tell the header from the message.
  message_start_ = text.size();
}

// Sends out the finished line in a fixed order: trace, crash key for FATAL, then the handler, then
// the destinations, and at last the crash for FATAL. The crash has to stay last, since nothing
// after it runs.
void LogMessage::Flush() {
  LastErrorSaver last_error_saver;

  // The message ends here: its text becomes the line.
  std::string str_newline = stream_.TakeText();
  str_newline += '\n';
  // Points into `str_newline`, which must not change while this view is in use.
  const std::string_view text =
      std::string_view(str_newline).substr(message_start_);

  base::trace_event::TraceLogMessage(file_, line_, text);

  if (severity_ == LOGGING_FATAL && !t_in_fatal_crash_key) {
    t_in_fatal_crash_key = true;
    // Static, so the key is allocated once, at the first FATAL message, and reused after that.
    static base::debug::CrashKeyString* const crash_key =
        base::debug::AllocateCrashKey("LOG_FATAL", base::debug::Size1024);
    base::debug::SetCrashKey(crash_key, MakeCrashString(file_, line_, text));
    t_in_fatal_crash_key = false;
  }

  // The prefix lets a handler recognize these messages with `HasFerrowLogPrefix`.
  std::string file_string = ferrow_ ? kFerrowPrefix : "";
  file_string += file_ ? file_ : "";

  // The throttle is asked only for messages that are marked `ferrow_` and carry a key, so others
  // do not count against it. A throttled line misses the handler and the destinations, but it has
  // already been traced, and a FATAL one still crashes.
  const bool throttled = ferrow_ && throttle_key_ &&
                         !DailyLogThrottle::GetInstance()->ShouldEmit(
                             file_, line_, *throttle_key_);
  if (!throttled) {
    const bool consumed =
        g_log_message_handler &&
        g_log_message_handler(severity_, file_string.c_str(), line_,
                              message_start_, str_newline);
    if (!consumed) {
      if (g_logging_destination & LOG_TO_SYSTEM_DEBUG_LOG)
        ::OutputDebugStringA(str_newline.c_str());
      // Errors reach standard error unless they have a destination other
      // than the file and standard error.
      if ((g_logging_destination & LOG_TO_STDERR) ||
          (severity_ >= LOGGING_ERROR &&
           (g_logging_destination & ~(LOG_TO_FILE | LOG_TO_STDERR)) == 0)) {
        // With the file as the only destination, an ERROR goes to both standard error and the
        // file. Once the system debug log is enabled as well, it comes here only if LOG_TO_STDERR
        // is set.
        WriteToStderr(str_newline);
      }
      // The file is opened by the first line that needs it.
      if ((g_logging_destination & LOG_TO_FILE) && internal::OpenLogFile()) {
        DWORD written = 0;
        ::WriteFile(g_log_file, str_newline.data(),
                    static_cast<DWORD>(str_newline.size()), &written, nullptr);
      }
    }
  }

  if (severity_ == LOGGING_FATAL) {
    // On the stack, so the crash dump holds the line.
    char str_stack[kMaxCrashStringLength];
    // Cuts a longer line to 1023 characters plus the terminator. `Alias` then keeps the optimizer
    // from dropping an array that nothing else reads.
    base::StrLCopy(str_stack, str_newline.c_str(), sizeof(str_stack));
    base::debug::Alias(str_stack);
    base::ImmediateCrash();
  }
}

WindowsErrorLogMessage::WindowsErrorLogMessage(const char* file,
                                               int line,
                                               LogSeverity severity,
                                               SystemErrorCode err)
    : LogMessage(file, line, severity), err_(err) {}

// Adds the error text at most once, since both this class's destructor and the fatal subclass's
// call it.
void WindowsErrorLogMessage::AppendError() {
  if (appended_)
    return;
  appended_ = true;
  LastErrorSaver last_error_saver;
  // The temporary string lives until the end of the statement, so the view of it stays valid
  // during the call.
  Append({": ", WindowsErrorToString(err_)});
}

// Runs before the base destructor, whose `Flush` sends the line, so the error text is still part
// of it.
WindowsErrorLogMessage::~WindowsErrorLogMessage() {
  AppendError();
}

FatalLogMessage::FatalLogMessage(const char* file, int line)
    : LogMessage(file, line, LOGGING_FATAL) {}

FatalLogMessage::~FatalLogMessage() {
  Flush();
  // `Flush` already crashes for FATAL; this call makes sure that the destructor does not return.
  base::ImmediateCrash();
}

FatalWindowsErrorLogMessage::FatalWindowsErrorLogMessage(const char* file,
                                                         int line,
                                                         SystemErrorCode err)
    : WindowsErrorLogMessage(file, line, LOGGING_FATAL, err) {}

FatalWindowsErrorLogMessage::~FatalWindowsErrorLogMessage() {
  // The text must be added before `Flush`, as the base destructors that would otherwise add it are
  // not reached after the crash.
  AppendError();
  Flush();
  base::ImmediateCrash();
}

}  // namespace logging
