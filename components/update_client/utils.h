// Small helpers the update client's parts share: application and package
// ids, the checks on what may be sent to the server, the platform texts of
// the update request, bounded retries of file operations and the removal of
// old temporary directories.
#ifndef COMPONENTS_UPDATE_CLIENT_UTILS_H_
#define COMPONENTS_UPDATE_CLIENT_UTILS_H_

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/task/task_traits.h"
#include "base/time/time.h"

namespace update_client {

struct CrxComponent;

// The 32-letter id ("a" to "p", one letter per hexadecimal digit) of the
// first 16 bytes of `hash`, which must hold at least 16.
std::string CrxIdFromHash(std::span<const uint8_t> hash);

// The id of a package signed with `public_key` (DER SubjectPublicKeyInfo).
std::string CrxIdFromPublicKey(std::span<const uint8_t> public_key);

// Each hexadecimal digit becomes "a" + its value; anything else becomes "a".
std::string CrxIdFromHexString(std::string_view text);

// The component's `app_id`, or the id of its key hash when that is empty.
std::string GetCrxComponentId(const CrxComponent& component);

// Empty, or exactly four ASCII letters.
bool IsValidBrand(std::string_view brand);

// A name of 1 to 256 characters from letters, digits, "-" and "_", and a
// value of up to 256 characters from letters, digits and "-.,;+_=$".
bool IsValidInstallerAttribute(std::string_view name, std::string_view value);

// "win".
std::string GetOSShortName();
// The architecture this program is built for: "x64".
std::string GetBuildArch();
// "arm64" for an x86 or native process on ARM64 Windows (an emulated x64
// process counts as native there), else the machine's own architecture.
std::string GetArchitecture();

using FileOperation = base::RepeatingCallback<bool(const base::FilePath&)>;

// Calls `operation` up to `tries` times, sleeping `pause` between calls;
// true as soon as one call succeeds. May block.
bool RetryFileOperation(const FileOperation& operation,
                        const base::FilePath& path,
                        int tries,
                        base::TimeDelta pause);

// Deletes `path` with RetryFileOperation (5 tries, 1 second apart) and,
// when that worked and its directory is then empty, the directory the same
// way. False when the file stayed; else whether the directory went (true
// when it is not empty). May block.
bool DeleteFileAndEmptyParentDirectory(const base::FilePath& path);

// Whether `path` can be the input of a step that reads the previous step's
// file and writes beside it: an absolute path of a file in a directory. The
// first step of a pipeline gets an empty path, which would resolve against
// the process's current directory.
bool IsStepInputPath(const base::FilePath& path);

// Whether `expected_hash` (hexadecimal in either case) decodes to 32 bytes
// that equal the SHA-256 of the contents of `path`. May block.
bool VerifyFileHash256(const base::FilePath& path,
                       const std::string& expected_hash);

// The attributes of the update client's blocking pool work: user-visible,
// may block, skipped at shutdown.
constexpr base::TaskAttributes UpdateClientPoolAttributes() {
  return base::TaskAttributes()
      .WithPriority(base::TaskPriority::kUserVisible)
      .MayBlock()
      .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown);
}

// Deletes, with retries, the directories directly under `root` whose names
// match `pattern` and that were created before `created_before`. May block.
void DeleteStaleDirectories(const base::FilePath& root,
                            const std::wstring& pattern,
                            base::Time created_before);

// Replaces the pause of RetryFileOperation while it lives, so that tests of
// stuck files do not wait; the sleeps it is asked for are counted. Not
// nested; the pause may be taken on any thread.
class ScopedRetrySleepForTesting {
 public:
  ScopedRetrySleepForTesting();
  ScopedRetrySleepForTesting(const ScopedRetrySleepForTesting&) = delete;
  ScopedRetrySleepForTesting& operator=(const ScopedRetrySleepForTesting&) =
      delete;
  ~ScopedRetrySleepForTesting();

  int sleeps() const;
  base::TimeDelta total_sleep() const;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UTILS_H_
