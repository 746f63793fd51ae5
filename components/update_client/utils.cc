/*
 * Gives the update client its helpers for component ids, for checking brands and installer
 * attributes, for platform names and for deleting files and directories. Deletions go through
 * RetryFileOperation, which blocks the calling thread between tries. Its waits go through Pause,
 * which only counts them while a ScopedRetrySleepForTesting exists.
 */
#include "components/update_client/utils.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/system/sys_info.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/windows_version.h"
#include "components/update_client/crx_component.h"

namespace update_client {
namespace {

constexpr size_t kCrxIdBytes = 16;
constexpr size_t kMaxAttributeLength = 256;

// Set only by ScopedRetrySleepForTesting.
std::atomic<bool> g_fake_sleep{false};
// Atomic because retries can run on pool threads while a test reads the counts.
std::atomic<int> g_fake_sleeps{0};
std::atomic<int64_t> g_fake_sleep_us{0};

void Pause(base::TimeDelta pause) {
  if (g_fake_sleep.load()) {
    ++g_fake_sleeps;
    g_fake_sleep_us += pause.InMicroseconds();
    return;
  }
  base::PlatformThread::Sleep(pause);
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Each byte gives two letters from a to p, high half first, so 0x1f becomes "bp" and 16 bytes
// become 32 letters. A longer hash is cut; a shorter one fails the CHECK.
std::string CrxIdFromHash(std::span<const uint8_t> hash) {
  CHECK_GE(hash.size(), kCrxIdBytes);
  std::string id;
  id.reserve(2 * kCrxIdBytes);
  for (uint8_t byte : hash.first(kCrxIdBytes)) {
    id.push_back(static_cast<char>('a' + (byte >> 4)));
    id.push_back(static_cast<char>('a' + (byte & 0x0f)));
  }
  return id;
}

// Maps each hex digit to the letter CrxIdFromHash would use, so "1f" gives "bp". The length is
// kept, and a character that is no hex digit becomes 'a', just as '0' does.
std::string CrxIdFromHexString(std::string_view text) {
  std::string id;
  id.reserve(text.size());
  for (char c : text) {
    int value = 0;
    if (IsAsciiDigit(c)) {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    }
    id.push_back(static_cast<char>('a' + value));
  }
  return id;
}

// An explicit app_id wins. Without one, pk_hash must hold at least 16 bytes or the CHECK in
// CrxIdFromHash fails.
std::string GetCrxComponentId(const CrxComponent& component) {
  if (!component.app_id.empty()) {
    return component.app_id;
  }
  return CrxIdFromHash(component.pk_hash);
}

// No brand at all is valid; otherwise it takes exactly four ASCII letters of either case.
bool IsValidBrand(std::string_view brand) {
  constexpr size_t kBrandLength = 4;
  if (brand.empty()) {
    return true;
  }
  if (brand.size() != kBrandLength) {
    return false;
  }
  for (char c : brand) {
    if (!IsAsciiLetter(c)) {
      return false;
    }
  }
  return true;
}

// The name must not be empty but the value may be. Both end at 256 characters, and the value
// allows more punctuation than the name; a space is refused in either.
bool IsValidInstallerAttribute(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > kMaxAttributeLength ||
      value.size() > kMaxAttributeLength) {
    return false;
  }
  for (char c : name) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '-' && c != '_') {
      return false;
    }
  }
  constexpr std::string_view kValuePunctuation = "-.,;+_=$";
  for (char c : value) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) &&
        kValuePunctuation.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string GetOSShortName() {
  return "win";
}

// Fixed for the build, while GetArchitecture asks the running system, so the two can differ.
std::string GetBuildArch() {
  return "x64";
}

std::string GetArchitecture() {
  const base::win::WindowsVersionInfo& info =
      base::win::WindowsVersionInfo::Get();
  if (info.WowStatusFirstOnly() || info.WowStatusNeither()) {
    return "arm64";
  }
  return base::OperatingSystemArchitecture();
}

// The first try is made at once, and each later one follows a pause. Five tries with one second
// make at most four seconds of waiting, with none after the last failure; a count of 1 or less
// still gives one try.
bool RetryFileOperation(const FileOperation& operation,
                        const base::FilePath& path,
                        int tries,
                        base::TimeDelta pause) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  if (operation.Run(path)) {
    return true;
  }
  for (; tries > 1; --tries) {
    Pause(pause);
    if (operation.Run(path)) {
      return true;
    }
  }
  return false;
}

bool DeleteFileAndEmptyParentDirectory(const base::FilePath& path) {
  constexpr int kTries = 5;
  constexpr base::TimeDelta kPause = base::Seconds(1);
  if (!RetryFileOperation(base::BindRepeating(&base::DeleteFile), path, kTries,
                          kPause)) {
    // The directory is not touched while the file is still there.
    return false;
  }
  const base::FilePath dir = path.DirName();
  if (!base::IsDirectoryEmpty(dir)) {
    // Other files in the directory are no failure: the file is gone, which is what the caller
    // asked for.
    return true;
  }
  return RetryFileOperation(base::BindRepeating(&base::DeletePathRecursively),
                            dir, kTries, kPause);
}

bool IsStepInputPath(const base::FilePath& path) {
  // The DirName test rules out a root such as a bare drive, which is its own parent. Only the text
  // of the path is checked, not whether it exists.
  return !path.empty() && path.IsAbsolute() && path.DirName() != path &&
         !path.BaseName().empty();
}

void DeleteStaleDirectories(const base::FilePath& root,
                            const std::wstring& pattern,
                            base::Time created_before) {
  constexpr int kTries = 5;
  constexpr base::TimeDelta kPause = base::Seconds(1);
  base::FileEnumerator directories(root, /*recursive=*/false,
                                   base::FileEnumerator::kDirectories, pattern);
  for (base::FilePath path = directories.Next(); !path.empty();
       path = directories.Next()) {
    base::FileInfo info;
    if (!base::GetFileInfo(path, &info)) {
      // A directory whose age cannot be read is kept.
      continue;
    }
    // One created exactly at the limit stays. A failed deletion does not end the loop, but can add
    // about four seconds to it.
    if (info.creation_time < created_before) {
      RetryFileOperation(base::BindRepeating(&base::DeletePathRecursively),
                         path, kTries, kPause);
    }
  }
}

ScopedRetrySleepForTesting::ScopedRetrySleepForTesting() {
  // The fake sleep is one global switch, so a second instance at the same time fails the CHECK
  // instead of mixing its counts with the first.
  CHECK(!g_fake_sleep.exchange(true));
  g_fake_sleeps = 0;
  g_fake_sleep_us = 0;
}

ScopedRetrySleepForTesting::~ScopedRetrySleepForTesting() {
  g_fake_sleep = false;
}

int ScopedRetrySleepForTesting::sleeps() const {
  return g_fake_sleeps.load();
}

base::TimeDelta ScopedRetrySleepForTesting::total_sleep() const {
  return base::Microseconds(g_fake_sleep_us.load());
}

}  // namespace update_client
