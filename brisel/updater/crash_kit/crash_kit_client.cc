/*
 * The client's half of the crash handshake. StartHandler creates a shared record and its events,
 * starts the handler with their handle values on its command line, and installs the
 * unhandled-exception filter only once the handler has reported ready. A crash then runs from the
 * filter into DumpForException, which fills the record, signals the handler and waits for its
 * answer; DumpWithoutCrash takes the same way with an exception record of its own making. Without
 * a running handler both dump calls return false.
 */
#include "brisel/updater/crash_kit/crash_kit_client.h"

#include <string.h>

#include <mutex>
#include <string_view>

#include "base/check.h"
#include "base/debug/crash_annotation.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/crash_kit/handshake.h"

namespace crash_kit {
namespace {

// How long a crashing process waits for its dump (a handler that dies ends
// the wait at once). Windows writes a dump in well under a second; Wine
// takes tens of seconds.
constexpr DWORD kDumpWaitMilliseconds = 180 * 1000;

// Not inheritable: the launch hands the handshake's handles to the handler
// by list, and nothing else of this process reaches it.
HANDLE MakeEvent() {
  // Auto-reset and initially unsignalled: each signal releases one wait, so nothing has to be
  // reset between two dumps.
  return ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// Written in decimal, the form the handler parses. An inherited handle has the same value in the
// child, which is why a number is enough.
std::wstring HandleText(HANDLE handle) {
  return base::NumberToWString(static_cast<unsigned long long>(
      reinterpret_cast<uintptr_t>(handle)));
}

std::wstring Quote(const std::wstring& arg) {
  // Arguments of the handler never end in a backslash before the quote
  // except paths; double every backslash run that precedes a quote.
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      quoted.push_back(c);
      continue;
    }
    if (c == L'"') {
      // The run of backslashes is already copied, so adding as many again plus one doubles it and
      // escapes the quote. One backslash and a quote become three backslashes and a quote, which
      // are read back as the original two characters.
      quoted.append(backslashes + 1, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Doubles a run at the end, as in "C:\x\", so that its last backslash does not escape the
  // closing quote.
  quoted.append(backslashes, L'\\');
  return quoted + L"\"";
}

// Copies the crash keys of the annotation list into the request: only
// what is set, as "name=value" lines, cut at the capacity.
void CopyCrashKeys(DumpRequest* request) {
  uint32_t size = 0;
  base::debug::CrashAnnotationList* list =
      base::debug::CrashAnnotationList::Get();
  for (base::debug::CrashAnnotation* annotation = list ? list->head() : nullptr;
       annotation; annotation = annotation->link_node()) {
    if (!annotation->is_set() ||
        annotation->type() != base::debug::CrashAnnotation::Type::kString) {
      continue;
    }
    const std::string_view name(annotation->name());
    const std::string_view value(static_cast<const char*>(annotation->value()),
                                 annotation->size());
    // The two extra bytes are the "=" and the line end: "switch-1" with "--wake" needs 8 + 1 + 6 +
    // 1 = 16.
    const size_t needed = name.size() + 1 + value.size() + 1;
    // An entry that does not fit is left out whole, and so is everything after it, so the handler
    // never gets half a line.
    if (size + needed > kCrashKeysCapacity) {
      break;
    }
    memcpy(request->crash_keys + size, name.data(), name.size());
    size += static_cast<uint32_t>(name.size());
    request->crash_keys[size++] = '=';
    memcpy(request->crash_keys + size, value.data(), value.size());
    size += static_cast<uint32_t>(value.size());
    request->crash_keys[size++] = '\n';
  }
  request->crash_keys_size = size;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  // The result is not looked at: the process ends whether or not a dump was made.
  CrashKitClient::Get().DumpForException(exception);
  // The dump is written: end here, with the exception code as exit code.
  ::TerminateProcess(::GetCurrentProcess(),
                     exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::mutex& RequestLock() {
  // Never freed, so that a thread crashing while the process exits still finds the lock.
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

}  // namespace

CrashKitClient::CrashKitClient() = default;

CrashKitClient::~CrashKitClient() = default;

CrashKitClient& CrashKitClient::Get() {
  // Never destroyed, for the same reason: the exception filter may need it until the very end.
  static CrashKitClient* const client = new CrashKitClient();
  return *client;
}

bool CrashKitClient::StartHandler(
    const base::FilePath& handler,
    const base::FilePath& database,
    const std::string& url,
    const std::map<std::string, std::string>& annotations,
    const std::vector<std::string>& arguments,
    const std::vector<base::FilePath>& attachments) {
  // One handler serves the process for its whole life.
  CHECK(!start_requested_);
  // Set before anything can fail, so a failed start counts too and a second attempt stops at the
  // check above.
  start_requested_ = true;
  mapping_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  0, sizeof(DumpRequest), nullptr);
  view_ = mapping_ ? ::MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0,
                                     sizeof(DumpRequest))
                   : nullptr;
  request_ = MakeEvent();
  done_ = MakeEvent();
  HANDLE ready = MakeEvent();
  // A real handle is needed, because the value GetCurrentProcess returns would mean the handler
  // itself over there. The rights cover reading this process for the dump and waiting for its end.
  HANDLE self = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(),
                    ::GetCurrentProcess(), &self,
                    PROCESS_QUERY_INFORMATION | PROCESS_VM_READ |
                        PROCESS_DUP_HANDLE | SYNCHRONIZE,
                    FALSE, 0);
  if (!view_ || !request_ || !done_ || !ready || !self) {
    PLOG(ERROR) << "Failed to prepare the crash handler's handshake";
    return false;
  }

  std::wstring command_line = Quote(handler.value());
  for (const std::string& argument : arguments) {
    command_line += L" " + Quote(base::ConvertUTF8ToWide(argument));
  }
  auto add_switch = [&](const char* name, const std::wstring& value) {
    command_line += L" " + Quote(L"--" + base::ConvertUTF8ToWide(name) + L"=" +
                                 value);
  };
  add_switch(kDatabaseSwitch, database.value());
  add_switch(kUrlSwitch, base::ConvertUTF8ToWide(url));
  for (const auto& [name, value] : annotations) {
    add_switch(kAnnotationSwitch, base::ConvertUTF8ToWide(name + "=" + value));
  }
  for (const base::FilePath& attachment : attachments) {
    add_switch(kAttachmentSwitch, attachment.value());
  }
  // The handler tells the five apart by position only, so this order must match its parser.
  add_switch(kHandshakeSwitch, HandleText(mapping_) + L"," +
                                   HandleText(request_) + L"," +
                                   HandleText(done_) + L"," +
                                   HandleText(ready) + L"," + HandleText(self));

  base::ProcessLaunchOptions options;
  // Names exactly the handles written above; one missing here would be a meaningless number in the
  // handler.
  options.inherited_handles = {mapping_, request_, done_, ready, self};
  base::Process process = base::LaunchProcess(command_line, options);
  ::CloseHandle(self);
  if (!process.IsValid()) {
    PLOG(ERROR) << "Failed to launch the crash handler";
    ::CloseHandle(ready);
    return false;
  }
  // Kept open from here on, since every dump waits on it to notice a handler that has died.
  handler_process_ = process.Release();
  // A synchronous start: the handler is ready, or it ended.
  HANDLE handles[] = {ready, handler_process_};
  // No time limit is needed: the handler either signals or ends, and both wake this wait.
  const DWORD result = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  ::CloseHandle(ready);
  if (result != WAIT_OBJECT_0) {
    LOG(ERROR) << "The crash handler ended before it was ready.";
    ::CloseHandle(handler_process_);
    // Null makes later dump calls return false at once instead of waiting for a process that is
    // gone.
    handler_process_ = nullptr;
    return false;
  }
  ::SetUnhandledExceptionFilter(&OnUnhandledException);
  return true;
}

bool CrashKitClient::DumpForException(EXCEPTION_POINTERS* exception) {
  if (!handler_process_) {
    return false;
  }
  // There is one record and one pair of events, so threads that crash at the same time take turns.
  std::lock_guard<std::mutex> lock(RequestLock());
  auto* request = static_cast<DumpRequest*>(view_);
  // Must run on the thread that raised the exception, as its own id goes into the dump.
  request->thread_id = ::GetCurrentThreadId();
  // Only the address is passed; the handler reads the data out of this process, so it has to stay
  // valid until the wait below returns.
  request->exception_pointers =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(exception));
  CopyCrashKeys(request);
  ::SetEvent(request_);
  HANDLE handles[] = {done_, handler_process_};
  // True means that the handler answered, which it also does after a failed dump. A handler that
  // ended, or 180 seconds without an answer, gives false.
  return ::WaitForMultipleObjects(2, handles, FALSE, kDumpWaitMilliseconds) ==
         WAIT_OBJECT_0;
}

bool CrashKitClient::DumpWithoutCrash() {
  CONTEXT context = {};
  ::RtlCaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kSimulatedExceptionCode;
  // Rip exists only in the x64 context, so this function builds for that architecture alone.
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  // Both structures live in this stack frame, which stays in place while DumpForException waits.
  EXCEPTION_POINTERS pointers = {&record, &context};
  return DumpForException(&pointers);
}

}  // namespace crash_kit
