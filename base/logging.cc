#include "base/logging.h"

#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/immediate_crash.h"

namespace logging {

namespace {

// Saves the thread's C-library error number and Windows last error and puts
// them back, so logging never disturbs a caller that reads them afterwards.
class ScopedErrorRestorer {
 public:
  ScopedErrorRestorer() : errno_(errno), last_error_(::GetLastError()) {}
  ~ScopedErrorRestorer() {
    ::SetLastError(last_error_);
    errno = errno_;
  }

 private:
  const int errno_;
  const DWORD last_error_;
};

LogSeverity g_min_log_level = LOGGING_INFO;
LoggingDestination g_logging_destination = LOG_TO_FILE;

bool g_log_process_id = false;
bool g_log_thread_id = false;
bool g_log_timestamp = true;
bool g_log_tickcount = false;

LogMessageHandlerFunction g_log_message_handler = nullptr;

// Created on first use and never destroyed: logging may run during exit.
std::wstring* g_log_file_name = nullptr;
HANDLE g_log_file = nullptr;

constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

void WriteToStderr(const std::string& str) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE)
    return;
  const char* data = str.data();
  size_t left = str.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = left > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
    if (!::WriteFile(err, data, chunk, &written, nullptr) || written == 0)
      return;
    data += written;
    left -= written;
  }
}

// Opens the log file for appending when file logging is on; a failure is
// silent and the next write tries again.
bool OpenLogFile() {
  if (g_log_file)
    return true;
  if (!g_log_file_name) {
    wchar_t module_name[MAX_PATH];
    DWORD len = ::GetModuleFileNameW(nullptr, module_name, MAX_PATH);
    std::wstring dir(module_name, len < MAX_PATH ? len : MAX_PATH);
    size_t last_backslash = dir.rfind(L'\\');
    dir.erase(last_backslash == std::wstring::npos ? 0 : last_backslash + 1);
    g_log_file_name = new std::wstring(dir + L"debug.log");
  }
  if (!(g_logging_destination & LOG_TO_FILE))
    return true;
  auto open = [](const std::wstring& name) {
    HANDLE file = ::CreateFileW(name.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
  };
  g_log_file = open(*g_log_file_name);
  if (g_log_file)
    return true;

  wchar_t current_dir[MAX_PATH];
  DWORD len = ::GetCurrentDirectoryW(MAX_PATH, current_dir);
  if (len == 0 || len > MAX_PATH)
    return false;
  std::wstring name(current_dir, len);
  if (!name.ends_with(L'\\'))
    name += L'\\';
  name += L"debug.log";
  *g_log_file_name = name;
  g_log_file = open(name);
  return g_log_file != nullptr;
}

void CloseLogFile() {
  if (!g_log_file)
    return;
  ::CloseHandle(g_log_file);
  g_log_file = nullptr;
}

}  // namespace

bool InitLogging(const LogSettings& settings) {
  g_logging_destination = settings.logging_dest;
  if (!(g_logging_destination & LOG_TO_FILE))
    return true;

  // A handle given earlier cannot be reopened by name.
  CloseLogFile();
  if (!g_log_file_name)
    g_logging_destination &= ~LOG_TO_FILE;

  if (settings.log_file) {
    CHECK(settings.log_file_path.empty());
    g_log_file = settings.log_file;
    return true;
  }
  CHECK(!settings.log_file_path.empty());
  if (!g_log_file_name)
    g_log_file_name = new std::wstring();
  *g_log_file_name = settings.log_file_path;
  g_logging_destination |= LOG_TO_FILE & settings.logging_dest;

  if (!settings.append_to_log) {
    ::DeleteFileW(g_log_file_name->c_str());
  } else if (settings.max_log_file_size_in_mb != 0) {
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (::GetFileAttributesExW(g_log_file_name->c_str(), GetFileExInfoStandard,
                               &attributes)) {
      uint64_t size = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) |
                      attributes.nFileSizeLow;
      if (size / (1024 * 1024) > settings.max_log_file_size_in_mb)
        ::DeleteFileW(g_log_file_name->c_str());
    }
  }
  return OpenLogFile();
}

void SetMinLogLevel(LogSeverity level) {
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

bool ShouldLog(LogSeverity severity) {
  if (severity < g_min_log_level)
    return false;
  return severity >= LOGGING_ERROR || g_log_message_handler != nullptr ||
         g_logging_destination != LOG_NONE;
}

int GetVerboseLevelForFile(const char* file, size_t N) {
  int level = -g_min_log_level;
  return level > -1 ? level : -1;
}

bool IsFerrowLogLevelEnabled(LogSeverity severity) {
  return g_min_log_level < LOGGING_NUM_SEVERITIES + 0 &&
         severity >= kFerrowLogThreshold;
}

bool HasFerrowLogPrefix(std::string_view file) {
  return file.starts_with("FERROW_");
}

std::string LogSeverityName(LogSeverity severity, bool ferrow) {
  if (severity >= LOGGING_NUM_SEVERITIES)
    return "UNKNOWN";
  std::string name = ferrow ? "FERROW_" : "";
  if (severity < 0) {
    name += "VERBOSE";
    name += std::to_string(-static_cast<int64_t>(severity));
  } else {
    name += kSeverityNames[severity];
  }
  return name;
}

SystemErrorCode GetLastSystemErrorCode() {
  return ::GetLastError();
}

std::string WindowsErrorToString(SystemErrorCode error_code) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "Error (0x%lX)",
           static_cast<unsigned long>(error_code));
  return buffer;
}

void WideStringToStream(std::ostream& out, std::wstring_view wstr) {
  if (wstr.empty())
    return;
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wstr.data(),
                                   static_cast<int>(wstr.size()), nullptr, 0,
                                   nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wstr.data(), static_cast<int>(wstr.size()),
                        utf8.data(), size, nullptr, nullptr);
  out << utf8;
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

std::string LogMessage::BuildCrashString() const {
  return stream_.str().substr(message_start_);
}

void LogMessage::Init() {
  ScopedErrorRestorer restorer;
  std::string filename(file_ ? file_ : "");
  for (char& c : filename) {
    if (c == '\\')
      c = '/';
  }
  if (filename.starts_with("."))
    filename.erase(0, filename.size() < 6 ? filename.size() : 6);

  stream_ << '[';
  if (g_log_process_id)
    stream_ << ::GetCurrentProcessId() << ':';
  if (g_log_thread_id)
    stream_ << ::GetCurrentThreadId() << ':';
  if (g_log_timestamp) {
    SYSTEMTIME local;
    ::GetLocalTime(&local);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%02u%02u/%02u%02u%02u.%03u:", local.wMonth,
             local.wDay, local.wHour, local.wMinute, local.wSecond,
             local.wMilliseconds);
    stream_ << stamp;
  }
  if (g_log_tickcount)
    stream_ << ::GetTickCount() << ':';
  stream_ << LogSeverityName(severity_, ferrow_) << ':' << filename << ':'
          << line_ << "] ";
  message_start_ = static_cast<size_t>(stream_.tellp());
}

void LogMessage::Flush() {
  ScopedErrorRestorer restorer;
  stream_ << '\n';
  std::string str_newline = stream_.str();

  std::string file_string = ferrow_ ? "FERROW_" : "";
  file_string += file_ ? file_ : "";

  bool consumed = false;
  if (g_log_message_handler &&
      g_log_message_handler(severity_, file_string.c_str(), line_,
                            message_start_, str_newline)) {
    consumed = true;
  }
  if (!consumed) {
    if (g_logging_destination & LOG_TO_SYSTEM_DEBUG_LOG)
      ::OutputDebugStringA(str_newline.c_str());
    if ((g_logging_destination & LOG_TO_STDERR) ||
        (severity_ >= LOGGING_ERROR &&
         (g_logging_destination & ~(LOG_TO_FILE | LOG_TO_STDERR)) == 0)) {
      WriteToStderr(str_newline);
    }
    if ((g_logging_destination & LOG_TO_FILE) && OpenLogFile()) {
      DWORD written = 0;
      ::WriteFile(g_log_file, str_newline.data(),
                  static_cast<DWORD>(str_newline.size()), &written, nullptr);
    }
  }

  if (severity_ == LOGGING_FATAL) {
    char str_stack[1024];
    size_t n = str_newline.size() < sizeof(str_stack) - 1
                   ? str_newline.size()
                   : sizeof(str_stack) - 1;
    memcpy(str_stack, str_newline.data(), n);
    str_stack[n] = '\0';
    asm volatile("" : : "r"(str_stack) : "memory");
    base::ImmediateCrash();
  }
}

WindowsErrorLogMessage::WindowsErrorLogMessage(const char* file,
                                               int line,
                                               LogSeverity severity,
                                               SystemErrorCode err)
    : LogMessage(file, line, severity), err_(err) {}

void WindowsErrorLogMessage::AppendError() {
  if (appended_)
    return;
  appended_ = true;
  ScopedErrorRestorer restorer;
  stream() << ": " << WindowsErrorToString(err_);
}

WindowsErrorLogMessage::~WindowsErrorLogMessage() {
  AppendError();
}

FatalLogMessage::FatalLogMessage(const char* file, int line)
    : LogMessage(file, line, LOGGING_FATAL) {}

FatalLogMessage::~FatalLogMessage() {
  Flush();
  base::ImmediateCrash();
}

FatalWindowsErrorLogMessage::FatalWindowsErrorLogMessage(const char* file,
                                                         int line,
                                                         SystemErrorCode err)
    : WindowsErrorLogMessage(file, line, LOGGING_FATAL, err) {}

FatalWindowsErrorLogMessage::~FatalWindowsErrorLogMessage() {
  AppendError();
  Flush();
  base::ImmediateCrash();
}

}  // namespace logging

std::ostream& operator<<(std::ostream& out, const wchar_t* wstr) {
  logging::WideStringToStream(
      out, wstr ? std::wstring_view(wstr) : std::wstring_view());
  return out;
}

std::ostream& operator<<(std::ostream& out, std::wstring_view wstr) {
  logging::WideStringToStream(out, wstr);
  return out;
}
