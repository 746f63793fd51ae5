/*
 * Helpers for the preference tests: an environment that runs store and file tasks by hand,
 * observers that write down what they hear, file and permission functions, and a store held in
 * memory. The environment has one task sequence for the store and one for files, and nothing on
 * them runs until a test asks. The store in memory tells its observers synchronously, so its tests
 * need no environment.
 */
#include "components/prefs/test/pref_test_util.h"

#include <aclapi.h>

#include <span>
#include <utility>

#include "base/files/file_util.h"

namespace prefs::test {

// Takes the runner from the store's sequence, so that member has to be constructed before the
// scope.
ManualStoreEnvironment::ManualStoreEnvironment()
    : scope_(store_sequence_.runner()) {}

ManualStoreEnvironment::~ManualStoreEnvironment() {
  // Runs what is left while the sequences and the clock still exist.
  RunUntilIdle();
}

base::SharedRef<base::SequenceTaskRunner>
ManualStoreEnvironment::file_runner() {
  return file_sequence_.runner();
}

int ManualStoreEnvironment::RunStoreSequence() {
  return store_sequence_.RunUntilIdle();
}

int ManualStoreEnvironment::RunFileSequence() {
  return file_sequence_.RunUntilIdle();
}

void ManualStoreEnvironment::RunUntilIdle() {
  // A task on one sequence may post to the other, so one pass is not enough. Counts of 2 and 0
  // lead to another pass; the loop ends when both are 0.
  while (RunStoreSequence() + RunFileSequence() > 0) {
  }
}

void ManualStoreEnvironment::Advance(base::TimeDelta delta) {
  // The clock moves first, so the tasks run at the new time.
  clock_.Advance(delta);
  RunUntilIdle();
}

void RecordingStoreObserver::OnValueChanged(std::string_view path) {
  changed.emplace_back(path);
}

void RecordingStoreObserver::OnStoreLoaded(bool succeeded) {
  loaded.push_back(succeeded);
}

RecordingPrefObserver::RecordingPrefObserver(std::string name,
                                             std::vector<std::string>* log)
    : name_(std::move(name)), log_(log) {}

void RecordingPrefObserver::OnPrefChanged(PrefService* service,
                                          std::string_view path) {
  log_->push_back(name_ + ":changed:" + std::string(path));
}

void RecordingPrefObserver::OnServiceDestroyed(PrefService* service) {
  log_->push_back(name_ + ":destroyed");
}

bool LogHas(const base::test::ScopedLogCapture& log,
            logging::LogSeverity severity,
            std::string_view text) {
  for (const auto& [line_severity, line] : log.lines) {
    // Both must hold for the same line, and the severity must be equal, not merely as high.
    if (line_severity == severity && line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string FileContents(const base::FilePath& path) {
  std::string contents;
  if (!base::ReadFileContents(path, &contents)) {
    // Tells a file that cannot be read from an empty one, which gives an empty string.
    return "<missing>";
  }
  return contents;
}

bool WriteText(const base::FilePath& path, std::string_view text) {
  return base::WriteFile(
      path,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace prefs::test

namespace prefs::test {

namespace {

bool SetDacl(const base::FilePath& path, bool allow_everyone) {
  // An ACL needs stricter alignment than a byte array has. The buffer is ample: the header takes 8
  // bytes and the one entry 20.
  alignas(ACL) BYTE acl_buffer[256];
  ACL* acl = reinterpret_cast<ACL*>(acl_buffer);
  if (!::InitializeAcl(acl, sizeof(acl_buffer), ACL_REVISION)) {
    return false;
  }
  // Without an entry the list stays empty, and an empty list grants nothing. A null list would do
  // the opposite and allow everyone.
  if (allow_everyone) {
    BYTE sid_buffer[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof(sid_buffer);
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid_buffer, &sid_size) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_buffer)) {
      return false;
    }
  }
  // The function takes a non-const string, hence the copy. The protected flag keeps out entries
  // inherited from the directory, which could grant access again.
  std::wstring name = path.value();
  return ::SetNamedSecurityInfoW(
             name.data(), SE_FILE_OBJECT,
             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
             nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

}  // namespace

bool DenyReadToEveryone(const base::FilePath& path) {
  return SetDacl(path, /*allow_everyone=*/false);
}

// Works after DenyReadToEveryone() too, because Windows lets a file's owner change its permissions
// even when the list grants nothing.
bool AllowEverything(const base::FilePath& path) {
  return SetDacl(path, /*allow_everyone=*/true);
}

std::string PayloadFor(int64_t counter) {
  const std::string digits = std::to_string(counter);
  std::string payload;
  // The length jumps with the counter, which must not be negative: 6 gives 4250 characters, 7
  // gives 50 and 13 gives 4250 times two digits, 8500.
  const size_t repeats = 50 + static_cast<size_t>(counter % 7) * 700;
  payload.reserve(repeats * digits.size());
  for (size_t i = 0; i < repeats; ++i) {
    payload += digits;
  }
  return payload;
}

}  // namespace prefs::test

namespace prefs::test {

TestPrefStore::TestPrefStore(bool initialized) : initialized_(initialized) {}

TestPrefStore::~TestPrefStore() = default;

void TestPrefStore::AddObserver(Observer* observer) {
  observers_.AddObserver(observer);
}

void TestPrefStore::RemoveObserver(Observer* observer) {
  observers_.RemoveObserver(observer);
}

bool TestPrefStore::HasObservers() const {
  return !observers_.empty();
}

bool TestPrefStore::IsInitialized() const {
  return initialized_;
}

bool TestPrefStore::GetValue(std::string_view path,
                             const base::Value** result) const {
  const base::Value* value = values_.FindByDottedPath(path);
  // A null result asks for presence only. When the path is missing, the caller's pointer is left
  // as it was.
  if (value && result) {
    *result = value;
  }
  return value != nullptr;
}

base::Value::Dict TestPrefStore::CopyAllValues() const {
  return values_.Clone();
}

void TestPrefStore::Set(std::string_view path, base::Value value) {
  // Stored before the observers are told, so one that reads the path at once gets the new value.
  // An equal value is told as well.
  values_.SetByDottedPath(path, std::move(value));
  for (Observer& observer : observers_) {
    observer.OnValueChanged(path);
  }
}

void TestPrefStore::FinishLoading(bool succeeded) {
  // Set before the observers are told: the value store asks IsInitialized() from within the call,
  // and with the old flag it would take this store as still loading.
  initialized_ = succeeded;
  for (Observer& observer : observers_) {
    observer.OnStoreLoaded(succeeded);
  }
}

}  // namespace prefs::test
