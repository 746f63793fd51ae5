// A preference store that can be written and that persists: changes by
// path, the outcome of loading its backing file, and flushing of what is
// not yet written.
#ifndef COMPONENTS_PREFS_MUTABLE_PREF_STORE_H_
#define COMPONENTS_PREFS_MUTABLE_PREF_STORE_H_

#include <stdint.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/functional/callback.h"
#include "base/values.h"
#include "components/prefs/pref_store.h"

namespace prefs {

// Write flags: a lossy change waits for a flush or commit instead of
// scheduling a write of its own.
inline constexpr uint32_t kNoWriteFlags = 0;
inline constexpr uint32_t kWriteLossy = 2;

// The outcome of loading a store's file.
enum class StoreReadError : int {
  kNone = 0,
  kParseError = 1,
  kNotDictionary = 2,
  kAccessDenied = 3,
  kCannotRead = 4,
  kFileLocked = 5,
  kFileMissing = 6,
  kParseErrorAgain = 7,
  kNoPath = 9,
  kReadPending = 10,
};

class MutablePrefStore : public PrefStore {
 public:
  // Stores `value` at `path`, tells the observers and schedules a write.
  virtual void SetPrefValue(std::string_view path,
                            base::Value value,
                            uint32_t flags) = 0;
  virtual void RemoveValue(std::string_view path, uint32_t flags) = 0;
  virtual bool GetMutableValue(std::string_view path, base::Value** result) = 0;
  // For changes made in place through GetMutableValue.
  virtual void ReportValueChanged(std::string_view path, uint32_t flags) = 0;
  virtual void ReportNestedChange(
      std::string_view path,
      const std::set<std::vector<std::string>>& changed_sub_paths,
      uint32_t flags) = 0;
  // As SetPrefValue and RemoveValue, with no observer told.
  virtual void SetValueQuietly(std::string_view path,
                               base::Value value,
                               uint32_t flags) = 0;
  virtual void RemovePathQuietly(std::string_view path) = 0;
  virtual bool IsReadOnly() const = 0;
  virtual StoreReadError GetReadError() const = 0;
  // Loads the backing file; blocks the calling sequence.
  virtual StoreReadError ReadPrefs() = 0;
  // Writes what is pending now. `done` (may be empty) runs on the file
  // sequence after the writes already posted; `reply` (may be empty) runs
  // on the calling sequence after that.
  virtual void CommitPendingWrite(base::OnceClosure reply,
                                  base::OnceClosure done) = 0;
  virtual void FlushLossyWrites() = 0;

 protected:
  ~MutablePrefStore() override = default;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_MUTABLE_PREF_STORE_H_
