// A preference dictionary in memory, loaded from one JSON file and written
// back atomically. Changes within one commit interval share one write, and
// the text is made on the file sequence from a copy, so the owning sequence
// pays only for the copy. A file that is not valid JSON is moved aside to
// the ".bad" file beside it; a file that could not be read, or that holds
// something other than a dictionary, is never overwritten.
#ifndef COMPONENTS_PREFS_JSON_PREF_STORE_H_
#define COMPONENTS_PREFS_JSON_PREF_STORE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/important_file_writer.h"
#include "base/memory/ref_counted.h"
#include "base/observer_list.h"
#include "base/threading/sequence_checker.h"
#include "base/values.h"
#include "components/prefs/mutable_pref_store.h"

namespace base {
class SequenceTaskRunner;
}

namespace prefs {

class JsonPrefStore final
    : public MutablePrefStore,
      public base::ImportantFileWriter::DataSerializer,
      public base::ImportantFileWriter::BackgroundDataSerializer {
 public:
  // What one read of the file found.
  struct ReadResult {
    ReadResult();
    ReadResult(ReadResult&&);
    ReadResult& operator=(ReadResult&&);
    ~ReadResult();

    std::unique_ptr<base::Value> value;
    StoreReadError error = StoreReadError::kNone;
    bool no_dir = false;
  };

  // Reads nothing yet. File work runs on `file_task_runner`, which may block.
  JsonPrefStore(const base::FilePath& path,
                base::SharedRef<base::SequenceTaskRunner> file_task_runner,
                bool read_only = false);

  // PrefStore:
  void AddObserver(PrefStore::Observer* observer) override;
  void RemoveObserver(PrefStore::Observer* observer) override;
  bool HasObservers() const override;
  bool IsInitialized() const override;
  bool GetValue(std::string_view path,
                const base::Value** result) const override;
  base::Value::Dict CopyAllValues() const override;

  // MutablePrefStore:
  void SetPrefValue(std::string_view path,
                    base::Value value,
                    uint32_t flags) override;
  void RemoveValue(std::string_view path, uint32_t flags) override;
  bool GetMutableValue(std::string_view path, base::Value** result) override;
  void ReportValueChanged(std::string_view path, uint32_t flags) override;
  void ReportNestedChange(
      std::string_view path,
      const std::set<std::vector<std::string>>& changed_sub_paths,
      uint32_t flags) override;
  void SetValueQuietly(std::string_view path,
                       base::Value value,
                       uint32_t flags) override;
  void RemovePathQuietly(std::string_view path) override;
  bool IsReadOnly() const override;
  StoreReadError GetReadError() const override;
  StoreReadError ReadPrefs() override;
  void CommitPendingWrite(base::OnceClosure reply,
                          base::OnceClosure done) override;
  void FlushLossyWrites() override;

  // ImportantFileWriter::DataSerializer: the text of the live dictionary.
  std::optional<std::string> SerializeData() override;
  // ImportantFileWriter::BackgroundDataSerializer: the text of a copy, made
  // on the file sequence.
  base::ImportantFileWriter::BackgroundDataProducerCallback
  GetSerializedDataProducerForBackgroundSequence() override;

  // Reads and parses the file; a file that is not valid JSON is moved to
  // the side file. Blocks.
  static ReadResult ReadPrefsFromFile(const base::FilePath& path);
  // The file content for `prefs`: compact JSON, sealed when the installed
  // PrefEncryptionHook marks `path`; nothing when it cannot be written as
  // JSON (nesting too deep, binary data). Nothing is moved or deleted then:
  // the file on disk stays as it is.
  static std::optional<std::string> SerializePrefs(
      const base::Value::Dict& prefs,
      const base::FilePath& path);
  // The name the writer's histograms carry for `path`.
  static std::string GetHistogramSuffix(const base::FilePath& path);
  // The side file that takes a file which is not valid JSON.
  static base::FilePath GetBadFilePath(const base::FilePath& path);

  const base::FilePath& path() const { return path_; }
  bool HasPendingWriteForTesting() const { return writer_.HasPendingWrite(); }

 private:
  ~JsonPrefStore() override;

  void ApplyReadResult(ReadResult result);
  void FinishLoad(bool succeeded, base::Value::Dict prefs);
  void ScheduleWrite(uint32_t flags);
  void NotifyValueChanged(std::string_view path);
  // Stores without telling anyone; false when nothing changed.
  bool StoreValue(std::string_view path, base::Value value);

  const base::FilePath path_;
  const base::SharedRef<base::SequenceTaskRunner> file_task_runner_;
  base::Value::Dict prefs_;
  bool read_only_;
  base::ImportantFileWriter writer_;
  base::ObserverList<PrefStore::Observer> observers_;
  bool initialized_ = false;
  bool pending_lossy_write_ = false;
  StoreReadError read_error_ = StoreReadError::kNone;
  mutable base::SequenceChecker sequence_checker_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_JSON_PREF_STORE_H_
