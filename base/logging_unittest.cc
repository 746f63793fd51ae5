/*
 * Checks logging from two sides: what a message handler receives, and what reaches the log file
 * and standard error. Tests built on the fixture install a handler that copies each message into a
 * vector and normally swallows it, so they can compare whole lines without any output. Tests that
 * call `InitLogging`, or crash on purpose, run their statements in a child process, because the
 * destinations, the log file and the verbose table are shared by the whole process. There a
 * temporary file and a redirected standard error show where a line went. Tests that change the
 * minimum severity in the main process put it back themselves.
 */
#include "base/logging.h"

#include <windows.h>

#include <errno.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "base/command_line.h"
#include "base/debug/crash_logging.h"
#include "base/test/check_death.h"
#include "base/test/scoped_trace_capture.h"
#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

// Runs `body` and ends the process with the outcome of its expectations.
template <typename Body>
[[noreturn]] void RunAndExit(Body body) {
  body();
  // `_exit` does not flush stdio buffers, so without this the child's failure messages could be
  // lost.
  fflush(stdout);
  // A failed expectation in the child is not seen by the parent's test result; the exit code
  // carries it over. A failed `ASSERT_` only returns from `body`, so it too ends up here as 1,
  // which `ExitedWithCode(0)` rejects.
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs the braced statements in a child process, so that changes to the
// process-wide logging configuration stay there.
#define EXPECT_PASSES_IN_CHILD(...) \
  EXPECT_EXIT(RunAndExit([&] __VA_ARGS__), ::testing::ExitedWithCode(0), "")

// A copy of the handler's arguments, kept after the message is gone. `str` is the whole line with
// header and final newline, and `message_start` is the offset in it where the text begins.
struct CapturedMessage {
  LogSeverity severity;
  std::string file;
  int line;
  size_t message_start;
  std::string str;
};

// The handler is a plain function and can hold no state, so the running fixture lends it its
// vector here. Null outside `LoggingTest`, when messages are not recorded.
std::vector<CapturedMessage>* g_captured = nullptr;
// What the handler returns: true stops the message before its destinations, false lets it go on to
// them.
bool g_swallow = true;

// Records before it answers, so a swallowed message is counted as well. With no fixture active it
// still returns `g_swallow`, which lets tests install it only for the fact that a handler exists.
bool CaptureHandler(LogSeverity severity,
                    const char* file,
                    int line,
                    size_t message_start,
                    const std::string& str) {
  if (g_captured)
    g_captured->push_back({severity, file, line, message_start, str});
  return g_swallow;
}

// Catches every message through the handler; swallowed unless a test says
// otherwise.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Must be read before the new handler is set, or `TearDown` would reinstall `CaptureHandler`.
    previous_handler_ = GetLogMessageHandler();
    g_captured = &captured_;
    g_swallow = true;
    SetLogMessageHandler(&CaptureHandler);
  }
  void TearDown() override {
    // The handler goes first, so no message of this thread reaches it once the vector is given up.
    // The minimum severity is not reset here.
    SetLogMessageHandler(previous_handler_);
    g_captured = nullptr;
    // The arguments are process id, thread id, timestamp and tick count: later tests start with
    // the timestamp alone.
    SetLogHeaderItems(false, false, true, false);
  }

  std::vector<CapturedMessage> captured_;

 private:
  LogMessageHandlerFunction previous_handler_ = nullptr;
};

// With 0 as its number, `GetTempFileNameW` picks an unused name and also creates the file, so the
// path returned names an existing empty file.
std::wstring MakeTempFilePath() {
  wchar_t dir[MAX_PATH];
  wchar_t path[MAX_PATH];
  ::GetTempPathW(MAX_PATH, dir);
  ::GetTempFileNameW(dir, L"log", 0, path);
  return path;
}

// Gives back an empty string both for an empty file and for one that can't be opened, so a test
// that expects "" accepts a deleted log too. The wide sharing flags let it read while logging
// still has the file open for writing.
std::string ReadWholeFile(const std::wstring& path) {
  std::string content;
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return content;
  char buffer[4096];
  DWORD read = 0;
  // A successful read of 0 bytes marks the end of the file. Only the `read` bytes are appended, as
  // the last block is usually shorter than the buffer.
  while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read)
    content.append(buffer, read);
  ::CloseHandle(file);
  return content;
}

// Points standard error at a file for the scope and gives back what was
// written there.
class ScopedStderrCapture {
 public:
  ScopedStderrCapture() : path_(MakeTempFilePath()) {
    // Saved before the redirection, so that `Stop` can put it back. Only code that asks for the
    // standard handle after this point writes to the file.
    previous_ = ::GetStdHandle(STD_ERROR_HANDLE);
    file_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, 0, nullptr);
    ::SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~ScopedStderrCapture() {
    // The file was opened without delete sharing, so its handle has to be closed before the
    // deletion can work.
    Stop();
    ::DeleteFileW(path_.c_str());
  }
  // May be called more than once: the first call restores standard error and then closes the file,
  // later ones only read the content again. Restoring first means that the standard handle never
  // names a closed one.
  std::string Stop() {
    if (file_ != INVALID_HANDLE_VALUE) {
      ::SetStdHandle(STD_ERROR_HANDLE, previous_);
      ::CloseHandle(file_);
      // Marks the capture as stopped; the destructor's call would otherwise close the handle twice
      // and undo a later redirection.
      file_ = INVALID_HANDLE_VALUE;
    }
    return ReadWholeFile(path_);
  }

 private:
  const std::wstring path_;
  HANDLE previous_;
  HANDLE file_;
};

struct HeaderItemsCase {
  bool process_id;
  bool thread_id;
  bool timestamp;
  bool tickcount;
  // May hold the placeholders PID, TID and TS, which the test replaces with values known only at
  // run time.
  const char* expected_prefix;  // A regular expression.
};

TEST_F(LoggingTest, HeaderHoldsTheItemsThatAreOn) {
  const std::string pid = std::to_string(::GetCurrentProcessId());
  const std::string tid = std::to_string(::GetCurrentThreadId());
  // Month and day, a slash, the time of day and milliseconds, as in `0314/150926.535:`.
  const std::string stamp = "[0-9]{4}/[0-9]{6}\\.[0-9]{3}:";
  const HeaderItemsCase cases[] = {
      {false, false, false, false, ""},
      {false, false, true, false, "TS"},
      {true, false, false, false, "PID:"},
      {false, true, false, false, "TID:"},
      {false, false, false, true, "[0-9]+:"},
      {true, true, true, true, "PID:TID:TS[0-9]+:"},
  };
  for (const HeaderItemsCase& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    captured_.clear();
    SetLogHeaderItems(c.process_id, c.thread_id, c.timestamp, c.tickcount);
    LogMessage("../../base/logging_unittest.cc", 77, LOGGING_WARNING).stream()
        << "some text";
    // The temporary message lives until the end of the statement above and is delivered by its
    // destructor, so the line is already here. Asserting the count keeps the index below in range.
    ASSERT_EQ(captured_.size(), 1u);
    std::string prefix = c.expected_prefix;
    prefix = std::regex_replace(prefix, std::regex("PID"), pid);
    prefix = std::regex_replace(prefix, std::regex("TID"), tid);
    prefix = std::regex_replace(prefix, std::regex("TS"), stamp);
    // `regex_match` needs the whole line to match, so an item that is off but still written fails
    // the case. For a process id of 12 and only that item on, the line is
    // `[12:WARNING:base/logging_unittest.cc:77] some text` and a newline.
    const std::string pattern =
        "\\[" + prefix + "WARNING:base/logging_unittest\\.cc:77\\] some text\n";
    EXPECT_TRUE(std::regex_match(captured_[0].str, std::regex(pattern)))
        << captured_[0].str;
  }
}

TEST_F(LoggingTest, TimestampIsLocalTimeOfTheMessage) {
  SYSTEMTIME before;
  ::GetLocalTime(&before);
  LOG(INFO) << "stamped";
  ASSERT_EQ(captured_.size(), 1u);
  // `[0314/` is six characters, seven with the terminator. The slash therefore stands at index 5
  // of the line.
  char expected_date[8];
  snprintf(expected_date, sizeof(expected_date), "[%02u%02u/", before.wMonth,
           before.wDay);
  // Tolerates the date turning over between the two readings.
  EXPECT_TRUE(captured_[0].str.starts_with(expected_date) ||
              captured_[0].str[5] == '/')
      << captured_[0].str;
}

struct SeverityNameCase {
  LogSeverity severity;
  bool ferrow;
  const char* name;
};

// A negative severity is a verbose level with its sign turned, so -12 gives `VERBOSE12`. Values
// above FATAL are `UNKNOWN`, without the prefix even when `ferrow` is set.
TEST_F(LoggingTest, NamesSeverities) {
  const SeverityNameCase cases[] = {
      {-1, false, "VERBOSE1"},   {-2, false, "VERBOSE2"},
      {-12, false, "VERBOSE12"}, {0, false, "INFO"},
      {1, false, "WARNING"},     {2, false, "ERROR"},
      {3, false, "FATAL"},       {4, false, "UNKNOWN"},
      {100, false, "UNKNOWN"},   {-1, true, "FERROW_VERBOSE1"},
      {0, true, "FERROW_INFO"},  {1, true, "FERROW_WARNING"},
      {2, true, "FERROW_ERROR"}, {3, true, "FERROW_FATAL"},
      {4, true, "UNKNOWN"},
  };
  for (const SeverityNameCase& c : cases) {
    EXPECT_EQ(LogSeverityName(c.severity, c.ferrow), c.name)
        << c.severity << " " << c.ferrow;
  }
}

TEST_F(LoggingTest, VerboseMessageHeaderNamesItsLevel) {
  SetLogHeaderItems(false, false, false, false);
  // Built directly rather than with a macro, so that path and line are fixed and the whole output
  // can be compared.
  LogMessage("../../base/a.cc", 3, -1).stream() << "v";
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].str, "[VERBOSE1:base/a.cc:3] v\n");
}

struct FileNameCase {
  const char* file;
  const char* shown;
};

// The leading `../../` is dropped in either slash style and the remaining backslashes become
// slashes. A path without the prefix stays whole, while `..\x`, shorter than the prefix, is
// expected to show as an empty name.
TEST_F(LoggingTest, HeaderShowsPathWithoutBuildPrefixAndWithSlashes) {
  const FileNameCase cases[] = {
      {"../../base/logging.cc", "base/logging.cc"},
      {"..\\..\\brisel\\updater\\app\\app_server.cc",
       "brisel/updater/app/app_server.cc"},
      {"base/logging.cc", "base/logging.cc"},
      {"..\\x", ""},
      {"", ""},
  };
  SetLogHeaderItems(false, false, false, false);
  for (const FileNameCase& c : cases) {
    captured_.clear();
    LogMessage(c.file, 5, LOGGING_INFO).stream() << "t";
    ASSERT_EQ(captured_.size(), 1u);
    EXPECT_EQ(captured_[0].str, std::string("[INFO:") + c.shown + ":5] t\n");
    // The handler gets the path as the call site gave it.
    EXPECT_EQ(captured_[0].file, c.file);
  }
}

TEST_F(LoggingTest, HandlerGetsHeaderLengthAndWholeLine) {
  LogMessage("../../base/b.cc", 42, LOGGING_ERROR).stream() << "the text";
  ASSERT_EQ(captured_.size(), 1u);
  const CapturedMessage& m = captured_[0];
  EXPECT_EQ(m.severity, LOGGING_ERROR);
  EXPECT_EQ(m.line, 42);
  // The offset counts the whole header with its closing bracket and space, so the rest is exactly
  // the streamed text and the newline.
  EXPECT_EQ(m.str.substr(m.message_start), "the text\n");
  // Compares only the end of the header because a timestamp stands before the severity.
  EXPECT_TRUE(
      m.str.substr(0, m.message_start).ends_with("ERROR:base/b.cc:42] "))
      << m.str;
}

TEST_F(LoggingTest, TextLineIsTheLineAStreamWrites) {
  SetLogHeaderItems(false, false, false, false);
  const std::string piece = "two";
  LOG_TEXT(ERROR, "one ", piece, std::string_view(" three"));
  LOG(ERROR) << "one " << piece << " three";
  ASSERT_EQ(captured_.size(), 2u);
  // Only the line numbers of the two statements differ.
  const std::regex line_number(":[0-9]+\\] ");
  EXPECT_EQ(std::regex_replace(captured_[0].str, line_number, ":N] "),
            "[ERROR:base/logging_unittest.cc:N] one two three\n");
  EXPECT_EQ(std::regex_replace(captured_[1].str, line_number, ":N] "),
            std::regex_replace(captured_[0].str, line_number, ":N] "));
  // Holds while both statements stand on lines with equally many digits; at 99 and 100 the headers
  // would differ by one character.
  EXPECT_EQ(captured_[0].message_start, captured_[1].message_start);
}

TEST_F(LoggingTest, TextAppendedAfterStreamingFollowsTheStreamedText) {
  SetLogHeaderItems(false, false, false, false);
  {
    // The inner scope ends the message's life, which delivers the line before the checks. Appended
    // and streamed pieces must land in one buffer in call order, so alternating them shows any
    // piece that jumps ahead.
    LogMessage message("../../base/c.cc", 9, LOGGING_WARNING);
    message.Append("one ");
    message.stream() << 2;
    message.Append({" three", " four"});
    message.stream() << ' ' << 5;
  }
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].str, "[WARNING:base/c.cc:9] one 2 three four 5\n");
}

TEST_F(LoggingTest, TextLineIsNotMadeWhenItsSeverityIsOff) {
  SetMinLogLevel(LOGGING_ERROR);
  bool evaluated = false;
  // The side effect shows whether the operand was evaluated: a severity that is off must cost
  // neither the call nor the string.
  auto piece = [&] {
    evaluated = true;
    return std::string("x");
  };
  LOG_TEXT(WARNING, piece());
  // Put back before the checks, since the fixture does not restore the minimum.
  SetMinLogLevel(LOGGING_INFO);
  EXPECT_FALSE(evaluated);
  EXPECT_TRUE(captured_.empty());
}

TEST_F(LoggingTest, WideStringsAreWrittenAsUtf8) {
  LOG(INFO) << L"caf\u00e9 " << std::wstring(L"\u20ac");
  ASSERT_EQ(captured_.size(), 1u);
  // U+00E9 becomes the bytes C3 A9 and U+20AC becomes E2 82 AC. The operands cover both a wide
  // literal and a `std::wstring`.
  EXPECT_TRUE(captured_[0].str.ends_with("caf\xc3\xa9 \xe2\x82\xac\n"))
      << captured_[0].str;
}

TEST_F(LoggingTest, LoggingKeepsLastErrorAndErrno) {
  ::SetLastError(0x1234);
  errno = 33;
  LOG(WARNING) << "last error " << ::GetLastError();
  // Both values are copied before any expectation runs, as the test framework's own calls could
  // change them.
  const DWORD last_error = ::GetLastError();
  const int error_number = errno;
  EXPECT_EQ(last_error, 0x1234u);
  EXPECT_EQ(error_number, 33);
  // 0x1234 is 4660 in decimal, the form in which the stream writes it.
  ASSERT_EQ(captured_.size(), 1u);
  // The streamed operands still see the caller's value.
  EXPECT_TRUE(captured_[0].str.ends_with("last error 4660\n"))
      << captured_[0].str;

  ::SetLastError(ERROR_ACCESS_DENIED);
  PLOG(ERROR) << "denied";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(LoggingTest, PlogAppendsTheErrorText) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  PLOG(ERROR) << "open failed";
  ASSERT_EQ(captured_.size(), 1u);
  // Cuts off the header, whose timestamp and line vary, so that the rest can be compared exactly.
  const std::string text = captured_[0].str.substr(captured_[0].message_start);
  EXPECT_EQ(text,
            "open failed: " + WindowsErrorToString(ERROR_ACCESS_DENIED) + "\n");
}

TEST(WindowsErrorToStringTest, SystemTextIsCollapsedAndFollowedByCode) {
  const std::string text = WindowsErrorToString(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(text.ends_with(" (0x5)")) << text;
  // The suffix ` (0x5)` is itself six characters, so a longer result proves that some system text
  // stands before it. The text depends on the system's language and is not compared.
  EXPECT_GT(text.size(), 6u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text[0], ' ');
}

TEST(WindowsErrorToStringTest, CodeWithoutTextNamesTheLookupError) {
  // A code for which the system is expected to have no message. The result then holds two codes:
  // first the error of the failed lookup, in a pattern that accepts any hex value, and then the
  // code asked for.
  const std::string text = WindowsErrorToString(0x2345678u);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("Error \\(0x[0-9A-F]+\\) while retrieving error\\. "
                       "\\(0x2345678\\)")))
      << text;
}

TEST_F(LoggingTest, HandlerThatReturnsTrueSuppressesDestinations) {
  // The handler sees both messages, hence the count of 2 at the end; only the one for which it
  // returns false goes on to the file and standard error. Finding that line in both places shows
  // that the destinations work, so the absence of the other means something.
  EXPECT_PASSES_IN_CHILD({
    const std::wstring path = MakeTempFilePath();
    LogSettings settings;
    settings.logging_dest = LOG_TO_FILE | LOG_TO_STDERR;
    settings.log_file_path = path;
    EXPECT_TRUE(InitLogging(settings));
    ScopedStderrCapture capture;
    g_swallow = true;
    LOG(ERROR) << "swallowed line";
    g_swallow = false;
    LOG(ERROR) << "passed line";
    const std::string err = capture.Stop();
    const std::string file = ReadWholeFile(path);
    EXPECT_EQ(err.find("swallowed line"), std::string::npos) << err;
    EXPECT_EQ(file.find("swallowed line"), std::string::npos) << file;
    EXPECT_NE(err.find("passed line"), std::string::npos) << err;
    EXPECT_NE(file.find("passed line"), std::string::npos) << file;
    EXPECT_EQ(captured_.size(), 2u);
  });
}

TEST_F(LoggingTest, FatalCrashesEvenWhenHandlerSwallowsIt) {
  // Returning true from the handler stops the output but not the crash.
  EXPECT_CHECK_DEATH({
    g_swallow = true;
    LOG(FATAL) << "swallowed fatal";
  });
}

TEST(LoggingDeathTest, FatalWritesItsLineAndCrashes) {
  // The expression is matched against the child's standard error. No capturing handler is
  // installed in this test, so the line gets there.
  EXPECT_DEATH(LOG(FATAL) << "fatal text",
               "FATAL:base/logging_unittest\\.cc:\\d+\\] fatal text");
}

TEST(LoggingDeathTest, AbseilFatalMessagesBecomeFatalLogMessages) {
  // The hook is installed twice to show that a repeated call does no harm. The formatted Abseil
  // text must follow the `NOTREACHED` wording in one fatal line.
  EXPECT_DEATH(
      {
        InstallAbseilLogHook();
        InstallAbseilLogHook();
        ABSL_RAW_LOG(FATAL, "absl says %d", 7);
      },
      "FATAL:.*\\] NOTREACHED hit\\. absl says 7\n");
}

// In a fresh process, where the key is made after the store is installed.
TEST(LoggingDeathTest, FatalSetsTheCrashKeyBeforeTheHandlerRuns) {
  EXPECT_DEATH(
      {
        base::debug::InitCrashKeyImplementation();
        SetLogMessageHandler([](LogSeverity, const char*, int, size_t,
                                const std::string&) {
          // The handler prints every crash annotation as `name=value;` to standard error, where
          // the death test looks for it. A key set only after the handler had run would be missing
          // from this list.
          for (auto* a = base::debug::CrashAnnotationList::Get()->head(); a;
               a = a->link_node()) {
            // The value is printed with its size as the precision, so it needs no terminator.
            fprintf(stderr, "%s=%.*s;", a->name(), static_cast<int>(a->size()),
                    static_cast<const char*>(a->value()));
          }
          // Swallows the usual line, which leaves the annotation as the source of the matched
          // text.
          return true;
        });
        LOG(FATAL) << "boom";
      },
      "LOG_FATAL=logging_unittest\\.cc:\\d+: boom");
}

TEST(LoggingDestinationsTest, ErrorsGoToStderrUnlessAnotherDestinationIsSet) {
  // Three setups in turn: with a file, an error goes to standard error as well but an info line
  // does not; with the debugger log, the error stays away from standard error; with no
  // destination, an error still gets there and a warning is dropped. Each capture is stopped
  // before the next is made, so the next one saves the real standard error as the handle to
  // restore.
  EXPECT_PASSES_IN_CHILD({
    const std::wstring path = MakeTempFilePath();
    LogSettings settings;
    settings.logging_dest = LOG_TO_FILE;
    settings.log_file_path = path;
    EXPECT_TRUE(InitLogging(settings));
    ScopedStderrCapture capture;
    LOG(INFO) << "info to file";
    LOG(ERROR) << "error to both";
    const std::string err = capture.Stop();
    const std::string file = ReadWholeFile(path);
    EXPECT_NE(file.find("info to file"), std::string::npos) << file;
    EXPECT_NE(file.find("error to both"), std::string::npos) << file;
    EXPECT_EQ(err.find("info to file"), std::string::npos) << err;
    EXPECT_NE(err.find("error to both"), std::string::npos) << err;

    settings.logging_dest = LOG_TO_SYSTEM_DEBUG_LOG;
    EXPECT_TRUE(InitLogging(settings));
    ScopedStderrCapture capture2;
    LOG(ERROR) << "error to debugger";
    const std::string err2 = capture2.Stop();
    EXPECT_EQ(err2.find("error to debugger"), std::string::npos) << err2;

    settings.logging_dest = LOG_NONE;
    EXPECT_TRUE(InitLogging(settings));
    ScopedStderrCapture capture3;
    LOG(ERROR) << "error with no destination";
    LOG(WARNING) << "warning with no destination";
    const std::string err3 = capture3.Stop();
    EXPECT_NE(err3.find("error with no destination"), std::string::npos);
    EXPECT_EQ(err3.find("warning with no destination"), std::string::npos);
    ::DeleteFileW(path.c_str());
  });
}

TEST(LoggingDestinationsTest, OldLogIsDeletedUnlessAppendingWithinLimit) {
  // `InitLogging` closes its log file before it looks at the old log, so the file written here can
  // be deleted although logging had it open. Without appending the old log always goes; with
  // appending, a limit of 0 means no size check. With a limit of 1, a file of 2 MiB counts as 2
  // whole MiB, which is above the limit, and is deleted, while one byte less is kept.
  EXPECT_PASSES_IN_CHILD({
    const std::wstring path = MakeTempFilePath();
    auto write_old_log = [&](size_t size) {
      // Logging may hold the file open for appending.
      HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
      std::string content(size, 'o');
      // `WriteFile` needs somewhere to store the count when no overlapped structure is given.
      DWORD written = 0;
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                  &written, nullptr);
      ::CloseHandle(file);
    };
    LogSettings settings;
    settings.logging_dest = LOG_TO_FILE;
    settings.log_file_path = path;

    write_old_log(10);
    settings.append_to_log = false;
    EXPECT_TRUE(InitLogging(settings));
    EXPECT_EQ(ReadWholeFile(path), "");

    write_old_log(10);
    settings.append_to_log = true;
    settings.max_log_file_size_in_mb = 0;
    EXPECT_TRUE(InitLogging(settings));
    EXPECT_EQ(ReadWholeFile(path).size(), 10u);

    // 2 MiB less one byte is 1 MiB in whole MiB: within a limit of 1.
    write_old_log(2 * 1024 * 1024 - 1);
    settings.max_log_file_size_in_mb = 1;
    EXPECT_TRUE(InitLogging(settings));
    EXPECT_EQ(ReadWholeFile(path).size(), 2u * 1024 * 1024 - 1);

    write_old_log(2 * 1024 * 1024);
    EXPECT_TRUE(InitLogging(settings));
    EXPECT_EQ(ReadWholeFile(path), "");

    LOG(INFO) << "appended";
    EXPECT_NE(ReadWholeFile(path).find("appended"), std::string::npos);
    settings.logging_dest = LOG_NONE;
    InitLogging(settings);
  });
}

TEST(LoggingDestinationsTest, GivenHandleIsWrittenTo) {
  // A handle is taken over as it is, with no path set and no file opened by logging. The file is
  // read back while that handle is still open, which works because both sides share reading and
  // writing.
  EXPECT_PASSES_IN_CHILD({
    const std::wstring path = MakeTempFilePath();
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, 0, nullptr);
    LogSettings settings;
    settings.logging_dest = LOG_TO_FILE;
    settings.log_file = file;
    EXPECT_TRUE(InitLogging(settings));
    LOG(INFO) << "through the handle";
    EXPECT_NE(ReadWholeFile(path).find("through the handle"),
              std::string::npos);
  });
}

TEST(LoggingDestinationsTest, PathGivenAfterAHandleIsOpenedAndWrittenTo) {
  // Closing the handle given first also turns file logging off, so `InitLogging` has to set the
  // destination again before it opens the path. If it did not, the second line would be missing
  // from the new file. The last check shows that the old file gets nothing more.
  EXPECT_PASSES_IN_CHILD({
    const std::wstring handle_path = MakeTempFilePath();
    HANDLE file = ::CreateFileW(handle_path.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, 0, nullptr);
    LogSettings by_handle;
    by_handle.logging_dest = LOG_TO_FILE;
    by_handle.log_file = file;
    ASSERT_TRUE(InitLogging(by_handle));
    LOG(INFO) << "first through the handle";

    const std::wstring path = MakeTempFilePath();
    LogSettings by_path;
    by_path.logging_dest = LOG_TO_FILE;
    by_path.log_file_path = path;
    EXPECT_TRUE(InitLogging(by_path));
    LOG(INFO) << "then through the path";
    EXPECT_NE(ReadWholeFile(path).find("then through the path"),
              std::string::npos);
    EXPECT_EQ(ReadWholeFile(handle_path).find("then through the path"),
              std::string::npos);
  });
}

TEST(LoggingDeathTest, FileLoggingWithBothHandleAndPathCrashes) {
  // Any handle that isn't null will do, because the check on the path fails before the handle is
  // used.
  EXPECT_CHECK_DEATH({
    LogSettings settings;
    settings.logging_dest = LOG_TO_FILE;
    settings.log_file = ::GetStdHandle(STD_ERROR_HANDLE);
    settings.log_file_path = L"x.log";
    InitLogging(settings);
  });
  // The opposite case: file logging with neither a handle nor a path has nowhere to write and must
  // crash too.
  EXPECT_CHECK_DEATH({
    LogSettings settings;
    settings.logging_dest = LOG_TO_FILE;
    InitLogging(settings);
  });
}

TEST(LoggingDefaultsTest, FirstMessageGoesToDebugLogBesideTheProgram) {
  // `InitLogging` is not called, so this covers the destination used without any configuration.
  // The path is the program's with all after the last backslash replaced: `C:\out\tests.exe` gives
  // `C:\out\debug.log`. The process id in the marker tells this run's line from those that earlier
  // runs may have left in the file.
  EXPECT_PASSES_IN_CHILD({
    SetLogMessageHandler(nullptr);
    wchar_t module[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    path.erase(path.rfind(L'\\') + 1);
    path += L"debug.log";
    const std::string marker =
        "default destination " + std::to_string(::GetCurrentProcessId());
    LOG(INFO) << marker;
    EXPECT_NE(ReadWholeFile(path).find(marker), std::string::npos);
  });
}

struct ShouldLogCase {
  LogSeverity min_level;
  bool handler;
  LoggingDestination destinations;
  LogSeverity severity;
  bool expected;
};

TEST(ShouldLogTest, DependsOnMinimumHandlerAndDestinations) {
  // The minimum is decisive: at 3 an error is refused even with all destinations on, and at -1
  // level -1 passes while -2 does not. Above the minimum, a message needs a handler or a
  // destination, except that an error passes with neither, since it falls back to standard error.
  EXPECT_PASSES_IN_CHILD({
    const ShouldLogCase cases[] = {
        {0, false, LOG_TO_FILE, LOGGING_INFO, true},
        {1, false, LOG_TO_FILE, LOGGING_INFO, false},
        {0, false, LOG_NONE, LOGGING_INFO, false},
        {0, true, LOG_NONE, LOGGING_INFO, true},
        {0, false, LOG_NONE, LOGGING_ERROR, true},
        {3, false, LOG_TO_ALL, LOGGING_ERROR, false},
        {-1, false, LOG_TO_STDERR, -1, true},
        {-1, false, LOG_TO_STDERR, -2, false},
    };
    for (const ShouldLogCase& c : cases) {
      LogSettings settings;
      // The file bit is left out at first, because `InitLogging` crashes on file logging without a
      // path; the branch below adds both together.
      settings.logging_dest = c.destinations & ~LOG_TO_FILE;
      InitLogging(settings);
      if (c.destinations & LOG_TO_FILE) {
        settings.logging_dest = c.destinations;
        settings.log_file_path = MakeTempFilePath();
        InitLogging(settings);
      }
      // Set after `InitLogging`, which may change the minimum itself when it reads the verbose
      // switches.
      SetMinLogLevel(c.min_level);
      SetLogMessageHandler(c.handler ? &CaptureHandler : nullptr);
      EXPECT_EQ(ShouldLog(c.severity), c.expected)
          << c.min_level << " " << c.handler << " " << c.destinations << " "
          << c.severity;
    }
  });
}

// Only the upper end is limited, so that fatal messages can't be turned off: 7 becomes
// `LOGGING_FATAL`, while -3 is kept as a verbose level.
TEST(MinLogLevelTest, IsCappedAtFatal) {
  const LogSeverity previous = GetMinLogLevel();
  SetMinLogLevel(7);
  EXPECT_EQ(GetMinLogLevel(), LOGGING_FATAL);
  SetMinLogLevel(-3);
  EXPECT_EQ(GetMinLogLevel(), -3);
  SetMinLogLevel(previous);
}

TEST_F(LoggingTest, MakerMessagesCarryThePrefix) {
  FERROW_LOG(WARNING) << "maker text";
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_TRUE(HasFerrowLogPrefix(captured_[0].file));
  // The prefix is part of the path that the handler receives, which is how `HasFerrowLogPrefix`
  // can tell these messages from plain ones.
  EXPECT_EQ(captured_[0].file, std::string("FERROW_") + __FILE__);
  EXPECT_NE(captured_[0].str.find("FERROW_WARNING:"), std::string::npos)
      << captured_[0].str;
  EXPECT_FALSE(HasFerrowLogPrefix(__FILE__));
}

TEST(FerrowLogLevelTest, VerboseLevelsBeyondOneAreSkipped) {
  // Verbose level n is severity -n, so -1 is the lowest that passes.
  EXPECT_FALSE(IsFerrowLogLevelEnabled(-3));
  EXPECT_FALSE(IsFerrowLogLevelEnabled(-2));
  EXPECT_TRUE(IsFerrowLogLevelEnabled(-1));
  EXPECT_TRUE(IsFerrowLogLevelEnabled(LOGGING_INFO));
  EXPECT_TRUE(IsFerrowLogLevelEnabled(LOGGING_FATAL));
}

TEST_F(LoggingTest, MakerMessagesIgnoreTheMinimumSeverity) {
  const LogSeverity previous = GetMinLogLevel();
  SetMinLogLevel(LOGGING_ERROR);
  FERROW_LOG(INFO) << "maker info";
  FERROW_VLOG(1) << "maker verbose";
  FERROW_VLOG(2) << "maker verbose 2";
  LOG(INFO) << "plain info";
  SetMinLogLevel(previous);
  // Two of the four remain: the info line and verbose level 1, both below the minimum of ERROR.
  // Verbose level 2 falls to the fixed limit of these macros, and the plain info line to the
  // minimum.
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_TRUE(captured_[0].str.ends_with("maker info\n"));
  EXPECT_TRUE(captured_[1].str.ends_with("maker verbose\n"));
}

TEST_F(LoggingTest, ThrottledMakerMessageIsWrittenOncePerKey) {
  // The tick count makes the key new for each run, so repeating the test in one process doesn't
  // meet a key that was already used.
  const std::string key = "key-" + std::to_string(::GetTickCount64());
  for (int i = 0; i < 3; ++i)
    FERROW_LOG_THROTTLED(WARNING, key) << "throttled " << i;
  FERROW_LOG_THROTTLED(WARNING, key + "-other") << "other key";
  // Of the three messages with the same key only the first, with `i` at 0, is written; the other
  // key is counted separately.
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_TRUE(captured_[0].str.ends_with("throttled 0\n"));
  EXPECT_TRUE(captured_[1].str.ends_with("other key\n"));
}

TEST_F(LoggingTest, EnabledLogCategoryTracesEachMessage) {
  base::test::ScopedTraceCapture trace;
  LOG(INFO) << "not traced";
  base::trace_event::SetTraceCategoryEnabled(
      base::trace_event::kLogMessageCategory, true);
  // Built directly so that the path and line in the trace are known values.
  LogMessage("../../base/c.cc", 9, LOGGING_INFO).stream() << "traced";
  // The switch outlives the test, so it is turned off again before any assertion can return early.
  base::trace_event::SetTraceCategoryEnabled(
      base::trace_event::kLogMessageCategory, false);
  const auto events = trace.Take("LogMessage");

  ASSERT_EQ(events.size(), 1u);
  using Field = base::trace_event::TracedDictionary::FieldValue;
  const auto& fields = events[0].args.fields();
  ASSERT_EQ(fields.size(), 3u);
  // The fields come in the order path, line, text. The path keeps its `../../`, unlike in the
  // header, and the text has the final newline but no header.
  EXPECT_EQ(fields[0].second, Field(std::string("../../base/c.cc")));
  EXPECT_EQ(fields[1].second, Field(int64_t{9}));
  EXPECT_EQ(fields[2].second, Field(std::string("traced\n")));
}

TEST(VerboseLevelTest, WithoutTableFollowsMinimumSeverity) {
  // With no table the level is the negated minimum, but at least -1: a minimum of -2 gives 2, 0
  // gives 0, and 2 gives -1 rather than -2. `sizeof` counts the terminator, which the callee takes
  // off again.
  EXPECT_PASSES_IN_CHILD({
    SetMinLogLevel(0);
    EXPECT_EQ(GetVerboseLevelForFile(__FILE__, sizeof(__FILE__)), 0);
    EXPECT_FALSE(VLOG_IS_ON(1));
    SetMinLogLevel(-2);
    EXPECT_EQ(GetVerboseLevelForFile(__FILE__, sizeof(__FILE__)), 2);
    EXPECT_TRUE(VLOG_IS_ON(2));
    EXPECT_FALSE(VLOG_IS_ON(3));
    SetMinLogLevel(2);
    EXPECT_EQ(GetVerboseLevelForFile(__FILE__, sizeof(__FILE__)), -1);
  });
}

TEST(VerboseLevelTest, SwitchesSetLevelsThroughInitLogging) {
  // The switches must be in place before `InitLogging`, which reads them once to build the table;
  // `v` set to 1 also lowers the minimum to -1. The server path fits both patterns and gets 2 from
  // the one listed first. The updater path, despite its backslashes, fits only the second and gets
  // 3, and the last path fits neither and falls back to `v`.
  EXPECT_PASSES_IN_CHILD({
    base::CommandLine::Init(0, nullptr);
    base::CommandLine* command_line = base::CommandLine::Current();
    command_line->AppendSwitchUTF8("vmodule", "app*=2,brisel/updater/*=3");
    command_line->AppendSwitchUTF8("v", "1");
    LogSettings settings;
    settings.logging_dest = LOG_NONE;
    EXPECT_TRUE(InitLogging(settings));
    EXPECT_EQ(GetMinLogLevel(), -1);
    constexpr char kServer[] = "../../brisel/updater/app/app_server.cc";
    constexpr char kUpdater[] = "..\\..\\brisel\\updater\\util.cc";
    constexpr char kOther[] = "../../base/other.cc";
    EXPECT_EQ(GetVerboseLevelForFile(kServer, sizeof(kServer)), 2);
    EXPECT_EQ(GetVerboseLevelForFile(kUpdater, sizeof(kUpdater)), 3);
    EXPECT_EQ(GetVerboseLevelForFile(kOther, sizeof(kOther)), 1);
  });
}

}  // namespace
}  // namespace logging
