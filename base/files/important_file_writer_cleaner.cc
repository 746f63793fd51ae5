/*
 * Finds and deletes stale temporary files by the shape of their name and their age. Registration
 * enters the directory in a process-wide set under a lock, and just the call that adds it goes on
 * to post a sweep to the given runner, with the process's creation time as the cutoff. The sweep
 * lists the names ending in the extension, checks each against the GUID pattern and the cutoff,
 * and counts what it could delete.
 */
#include "base/files/important_file_writer_cleaner.h"

#include <windows.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

constexpr std::wstring_view kTemporaryExtension = L".tmp";
constexpr size_t kGuidLength = 36;

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') ||
         (c >= L'A' && c <= L'F');
}

// A name, a GUID and ".tmp": what the atomic write names its temporary file.
bool IsWriterTemporaryName(std::wstring_view name) {
  // The name must be longer than 36 + 4 = 40 characters, so at least one character of a target
  // name stands before the GUID and the offset below cannot wrap around.
  if (name.size() <= kGuidLength + kTemporaryExtension.size() ||
      !name.ends_with(kTemporaryExtension)) {
    return false;
  }
  const std::wstring_view guid = name.substr(
      name.size() - kTemporaryExtension.size() - kGuidLength, kGuidLength);
  for (size_t i = 0; i < guid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? guid[i] != L'-' : !IsHexDigit(guid[i])) {
      return false;
    }
  }
  return true;
}

// Directories registered in this process, under their lock.
struct Registered {
  Lock lock;
  std::set<std::wstring> directories;
};

Registered& GetRegistered() {
  // Allocated once and not destroyed, so no destructor at exit can run while another thread still
  // registers.
  static Registered* const registered = new Registered();
  return *registered;
}

// Null when it cannot be read.
Time ProcessStartTime() {
  static const Time start = [] {
    FILETIME creation = {};
    FILETIME exit = {};
    FILETIME kernel = {};
    FILETIME user = {};
    return ::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel,
                             &user)
               ? Time::FromFileTime(creation)
               : Time();
  }();
  return start;
}

}  // namespace

// static
void ImportantFileWriterCleaner::AddDirectory(
    const FilePath& directory,
    SharedRef<SequenceTaskRunner> task_runner) {
  Registered& registered = GetRegistered();
  {
    AutoLock lock(registered.lock);
    // The directory counts as registered from here on, even if no cutoff can be read below, so a
    // later call does not try again.
    if (!registered.directories.insert(directory.value()).second) {
      return;
    }
  }
  const Time cutoff = ProcessStartTime();
  if (cutoff.is_null()) {
    return;
  }
  // A runner that no longer takes tasks only means no sweep this time.
  task_runner->PostTask(
      FROM_HERE,
      BindOnce([](const FilePath& directory,
                  Time cutoff) { CleanDirectory(directory, cutoff); },
               directory, cutoff));
}

// static
int ImportantFileWriterCleaner::CleanDirectory(const FilePath& directory,
                                               Time cutoff) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  int deleted = 0;
  FileEnumerator enumerator(directory, false, FileEnumerator::kFiles,
                            L"*" + std::wstring(kTemporaryExtension));
  for (FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    if (!IsWriterTemporaryName(path.BaseName().value()) ||
        enumerator.GetInfo().GetLastModifiedTime() >= cutoff) {
      continue;
    }
    // A file that cannot be deleted is left and not counted; the sweep goes on.
    deleted += DeleteFile(path) ? 1 : 0;
  }
  return deleted;
}

}  // namespace base
