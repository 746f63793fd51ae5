// What the preference tests share: a store sequence and a file sequence on
// one settable clock, run by hand on the test thread, and observers that
// record what they hear.
#ifndef COMPONENTS_PREFS_TEST_PREF_TEST_UTIL_H_
#define COMPONENTS_PREFS_TEST_PREF_TEST_UTIL_H_

#include <windows.h>

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/observer_list.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "components/prefs/pref_observer.h"
#include "components/prefs/pref_store.h"

namespace prefs::test {

// The test thread is the store's sequence; file work waits until the test
// runs the file sequence, so each step of a write can be seen.
class ManualStoreEnvironment {
 public:
  ManualStoreEnvironment();
  ManualStoreEnvironment(const ManualStoreEnvironment&) = delete;
  ManualStoreEnvironment& operator=(const ManualStoreEnvironment&) = delete;
  ~ManualStoreEnvironment();

  base::SharedRef<base::SequenceTaskRunner> file_runner();
  // Runs what is due on both sequences until neither has work.
  void RunUntilIdle();
  // Moves the clock on, then runs what became due.
  void Advance(base::TimeDelta delta);
  // Runs only the store's sequence.
  int RunStoreSequence();
  // Runs only the file sequence.
  int RunFileSequence();

 private:
  base::sequence_manager::test::TestTickClock clock_;
  base::sequence_manager::test::ManualSequence store_sequence_{&clock_};
  base::sequence_manager::test::ManualSequence file_sequence_{&clock_};
  base::SingleThreadRunnerScope scope_;
};

// A store held in memory whose loading and changes the test drives.
class TestPrefStore : public PrefStore {
 public:
  explicit TestPrefStore(bool initialized = true);

  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;
  bool HasObservers() const override;
  bool IsInitialized() const override;
  bool GetValue(std::string_view path,
                const base::Value** result) const override;
  base::Value::Dict CopyAllValues() const override;

  // Stores at the dotted path and tells the observers.
  void Set(std::string_view path, base::Value value);
  // Marks the store loaded (or failed) and tells the observers.
  void FinishLoading(bool succeeded);

 private:
  ~TestPrefStore() override;

  base::Value::Dict values_;
  bool initialized_;
  base::ObserverList<Observer> observers_;
};

class RecordingStoreObserver : public PrefStore::Observer {
 public:
  void OnValueChanged(std::string_view path) override;
  void OnStoreLoaded(bool succeeded) override;

  std::vector<std::string> changed;
  std::vector<bool> loaded;
};

// Appends "<name>:changed:<path>" and "<name>:destroyed" to a shared log.
class RecordingPrefObserver : public PrefObserver {
 public:
  RecordingPrefObserver(std::string name, std::vector<std::string>* log);
  void OnPrefChanged(PrefService* service, std::string_view path) override;
  void OnServiceDestroyed(PrefService* service) override;

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
};

// Whether a captured line of `severity` holds `text`.
bool LogHas(const base::test::ScopedLogCapture& log,
            logging::LogSeverity severity,
            std::string_view text);

// The file's bytes, or "<missing>".
std::string FileContents(const base::FilePath& path);
bool WriteText(const base::FilePath& path, std::string_view text);

// Gives a file an access list that lets nobody read it, and then back one
// that lets everyone do everything.
bool DenyReadToEveryone(const base::FilePath& path);
bool AllowEverything(const base::FilePath& path);

// The payload the writing child stores beside counter `counter`; its length
// varies so that a torn write would show.
std::string PayloadFor(int64_t counter);

// The second process of the preference tests, beside the test executable.
inline constexpr wchar_t kPrefsTestChild[] = L"prefs_test_child.exe";

}  // namespace prefs::test

#endif  // COMPONENTS_PREFS_TEST_PREF_TEST_UTIL_H_
