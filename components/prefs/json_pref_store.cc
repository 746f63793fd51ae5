/*
 * Loads a dictionary of preferences from disk, serves it from memory and writes it back whole
 * after changes. A load runs from ReadPrefsFromFile, which touches no store state, through
 * ApplyReadResult to FinishLoad, which installs the values and tells observers. A change goes
 * through ScheduleWrite to the writer, which later calls back for the content; both ways of
 * producing it end in SerializePrefs. The flag read_only_ is checked when a write is scheduled and
 * again when content is asked for, because a load in between can set it.
 */
#include "components/prefs/json_pref_store.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/files/path_for_log.h"
#include "base/functional/bind.h"
#include "base/json/json_file_value_serializer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/task_runner.h"
#include "components/prefs/pref_encryption_hook.h"
#include "ferrow/components/ferrow_crypt/encrypted_json_value_serializer.h"

namespace prefs {

namespace {

StoreReadError FileErrorToReadError(int error_code) {
  switch (error_code) {
    case base::JsonFileDeserializer::kJsonAccessDenied:
      return StoreReadError::kAccessDenied;
    case base::JsonFileDeserializer::kJsonFileLocked:
      return StoreReadError::kFileLocked;
    case base::JsonFileDeserializer::kJsonNoSuchFile:
      return StoreReadError::kFileMissing;
    default:
      return StoreReadError::kCannotRead;
  }
}

// A range test, so it relies on the deserializer numbering its file errors in one run from
// kJsonAccessDenied to kJsonNoSuchFile. A code outside the run is taken by ReadPrefsFromFile as
// bad content, and the file is moved aside.
bool IsFileError(int error_code) {
  return error_code >= base::JsonFileDeserializer::kJsonAccessDenied &&
         error_code <= base::JsonFileDeserializer::kJsonNoSuchFile;
}

// Moves a file that is not valid JSON out of the way, so the store can
// start afresh and the content stays for inspection.
StoreReadError MoveAsideCorruptFile(const base::FilePath& path) {
  const base::FilePath bad = JsonPrefStore::GetBadFilePath(path);
  // Looked up before the move, which itself creates the bad file; afterwards a first corruption
  // could not be told from a repeated one.
  const bool bad_existed = base::PathExists(bad);
  base::MovePath(path, bad);
  return bad_existed ? StoreReadError::kParseErrorAgain
                     : StoreReadError::kParseError;
}

// The store's file reader: sealed content for a file the encryption hook
// marks, JSON text for any other.
class PrefFileDeserializer : public base::JsonFileDeserializer {
 public:
  PrefFileDeserializer(const base::FilePath& path, bool encrypted)
      : JsonFileDeserializer(path, /*options=*/0), encrypted_(encrypted) {}

 protected:
  std::unique_ptr<base::Value> DeserializeContent(
      std::string_view content,
      int options,
      int* error_code,
      std::string* error_message) override {
    if (!encrypted_) {
      return JsonFileDeserializer::DeserializeContent(
          content, options, error_code, error_message);
    }
    ferrow::crypt::EncryptedJsonValueDeserializer deserializer(content,
                                                               options);
    return deserializer.ReadEncryptedJson(error_code, error_message);
  }

 private:
  const bool encrypted_;
};

// Takes the dictionary by value so that the bound callback owns its data and can run on the file
// sequence without touching the store, even after the store is gone.
std::optional<std::string> SerializeCopy(const base::FilePath& path,
                                         base::Value::Dict prefs) {
  return JsonPrefStore::SerializePrefs(prefs, path);
}

}  // namespace

JsonPrefStore::ReadResult::ReadResult() = default;
JsonPrefStore::ReadResult::ReadResult(ReadResult&&) = default;
JsonPrefStore::ReadResult& JsonPrefStore::ReadResult::operator=(ReadResult&&) =
    default;
JsonPrefStore::ReadResult::~ReadResult() = default;

// The task runner is copied into file_task_runner_ before the parameter is moved into writer_.
// Members are initialized in the order the class declares them, so declaring writer_ first would
// leave a moved-from runner to copy.
JsonPrefStore::JsonPrefStore(
    const base::FilePath& path,
    base::SharedRef<base::SequenceTaskRunner> file_task_runner,
    bool read_only)
    : path_(path),
      file_task_runner_(file_task_runner),
      read_only_(read_only),
      writer_(path, std::move(file_task_runner), GetHistogramSuffix(path)) {}

JsonPrefStore::~JsonPrefStore() {
  // A pending write is posted before the store goes; it owns its data.
  CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
}

// static
std::string JsonPrefStore::GetHistogramSuffix(const base::FilePath& path) {
  // Spaces become underscores before the comparison: "Local State" matches as "Local_State". A
  // name outside the list gives an empty string.
  std::string name = path.BaseName().ToUTF8();
  std::replace(name.begin(), name.end(), ' ', '_');
  static constexpr std::string_view kKnownNames[] = {
      "Secure_Preferences", "Preferences", "Local_State", "AccountPreferences"};
  for (std::string_view known : kKnownNames) {
    if (name == known) {
      return name;
    }
  }
  return std::string();
}

// static
base::FilePath JsonPrefStore::GetBadFilePath(const base::FilePath& path) {
  return path.ChangeExtension(L"bad");
}

void JsonPrefStore::AddObserver(PrefStore::Observer* observer) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  observers_.AddObserver(observer);
}

void JsonPrefStore::RemoveObserver(PrefStore::Observer* observer) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  observers_.RemoveObserver(observer);
}

bool JsonPrefStore::HasObservers() const {
  return !observers_.empty();
}

bool JsonPrefStore::IsInitialized() const {
  return initialized_;
}

// The pointer handed out refers into prefs_ and is not a copy, so it must not be kept across a
// change to the store or a load. A null `result` only asks whether the path exists.
bool JsonPrefStore::GetValue(std::string_view path,
                             const base::Value** result) const {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  const base::Value* value = prefs_.FindByDottedPath(path);
  if (!value) {
    return false;
  }
  if (result) {
    *result = value;
  }
  return true;
}

base::Value::Dict JsonPrefStore::CopyAllValues() const {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  return prefs_.Clone();
}

// Edits made through this pointer bypass StoreValue: nobody is notified and no write is scheduled
// until the caller follows up with ReportValueChanged.
bool JsonPrefStore::GetMutableValue(std::string_view path,
                                    base::Value** result) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  base::Value* value = prefs_.FindByDottedPath(path);
  if (!value) {
    return false;
  }
  if (result) {
    *result = value;
  }
  return true;
}

bool JsonPrefStore::StoreValue(std::string_view path, base::Value value) {
  const base::Value* old_value = prefs_.FindByDottedPath(path);
  // Value equality is by type and content, so 1 and 1.0 differ.
  if (old_value && *old_value == value) {
    return false;
  }
  // Leaves the dictionary as it was when a segment on the way is not a
  // dictionary; the change is still reported.
  prefs_.SetByDottedPath(path, std::move(value));
  return true;
}

// Storing an equal value ends early, with no notification and no write. Otherwise observers run
// after the new value is in place, so they can read it back.
void JsonPrefStore::SetPrefValue(std::string_view path,
                                 base::Value value,
                                 uint32_t flags) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  if (!StoreValue(path, std::move(value))) {
    return;
  }
  NotifyValueChanged(path);
  ScheduleWrite(flags);
}

void JsonPrefStore::SetValueQuietly(std::string_view path,
                                    base::Value value,
                                    uint32_t flags) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  if (!StoreValue(path, std::move(value))) {
    return;
  }
  ScheduleWrite(flags);
}

void JsonPrefStore::RemoveValue(std::string_view path, uint32_t flags) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  if (!prefs_.RemoveByDottedPath(path)) {
    return;
  }
  NotifyValueChanged(path);
  ScheduleWrite(flags);
}

// Schedules a write even when nothing was found to remove, unlike RemoveValue, which returns early
// in that case.
void JsonPrefStore::RemovePathQuietly(std::string_view path) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  prefs_.RemoveByDottedPath(path);
  ScheduleWrite(kNoWriteFlags);
}

void JsonPrefStore::ReportValueChanged(std::string_view path, uint32_t flags) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  NotifyValueChanged(path);
  ScheduleWrite(flags);
}

void JsonPrefStore::ReportNestedChange(
    std::string_view path,
    const std::set<std::vector<std::string>>& changed_sub_paths,
    uint32_t flags) {
  // The whole file is rewritten either way.
  ReportValueChanged(path, flags);
}

bool JsonPrefStore::IsReadOnly() const {
  return read_only_;
}

StoreReadError JsonPrefStore::GetReadError() const {
  return read_error_;
}

void JsonPrefStore::NotifyValueChanged(std::string_view path) {
  // The view may point into a string that an observer frees or changes while reacting; the copy
  // keeps the path intact for the observers after it.
  const std::string path_copy(path);
  for (PrefStore::Observer& observer : observers_) {
    observer.OnValueChanged(path_copy);
  }
}

// static
JsonPrefStore::ReadResult JsonPrefStore::ReadPrefsFromFile(
    const base::FilePath& path) {
  ReadResult result;
  int error_code = 0;
  std::string error_message;
  // Asked once, so that the reader and the error mapping below work from the same answer.
  const bool encrypted = IsEncryptedPrefFile(path);
  PrefFileDeserializer deserializer(path, encrypted);
  result.value = deserializer.Deserialize(&error_code, &error_message);
  // A sealed file that cannot be opened reads as a missing one.
  error_code = ferrow::crypt::MapPrefReadError(result.value ? 0 : error_code,
                                               path, encrypted);
  if (result.value) {
    result.error = result.value->is_dict() ? StoreReadError::kNone
                                           : StoreReadError::kNotDictionary;
  } else if (IsFileError(error_code)) {
    result.error = FileErrorToReadError(error_code);
  } else {
    // Only a file that was read and found invalid is moved aside.
    result.error = MoveAsideCorruptFile(path);
  }
  // Tells a missing file in an existing folder, which is a normal first start, from a missing
  // folder, which ApplyReadResult treats as a failed load.
  result.no_dir = !base::DirectoryExists(path.DirName());
  return result;
}

// Reads on the calling sequence and blocks it; file_task_runner_ is not used for loading.
StoreReadError JsonPrefStore::ReadPrefs() {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  ApplyReadResult(ReadPrefsFromFile(path_));
  return read_error_;
}

// Decides what a read means for the store. With the folder present, a missing or corrupt file
// gives a successful load of an empty dictionary that can be written later, while kFileLocked also
// loads empty but turns on read_only_. Without the folder the switch is skipped, so read_only_
// keeps its value and the load is reported as failed.
void JsonPrefStore::ApplyReadResult(ReadResult result) {
  read_error_ = result.error;
  base::Value::Dict prefs;
  if (!result.no_dir) {
    switch (read_error_) {
      case StoreReadError::kNone:
        prefs = std::move(*result.value).TakeDict();
        break;
      case StoreReadError::kNotDictionary:
      case StoreReadError::kAccessDenied:
      case StoreReadError::kCannotRead:
      case StoreReadError::kFileLocked:
        // What could not be read, or is not ours to understand, is never
        // overwritten.
        read_only_ = true;
        break;
      case StoreReadError::kParseError:
      case StoreReadError::kParseErrorAgain:
      case StoreReadError::kFileMissing:
      case StoreReadError::kNoPath:
      case StoreReadError::kReadPending:
        break;
    }
  }
  FinishLoad(!result.no_dir, std::move(prefs));
}

// A successful load replaces the whole dictionary, including values set before it. A failed one
// leaves prefs_ and initialized_ alone, yet observers still hear of it. The state is updated
// first, so an observer that queries the store from OnStoreLoaded sees the loaded values.
void JsonPrefStore::FinishLoad(bool succeeded, base::Value::Dict prefs) {
  if (succeeded) {
    prefs_ = std::move(prefs);
    initialized_ = true;
  }
  for (PrefStore::Observer& observer : observers_) {
    observer.OnStoreLoaded(succeeded);
  }
}

void JsonPrefStore::ScheduleWrite(uint32_t flags) {
  if (read_only_) {
    return;
  }
  // A lossy change does not start a write by itself. It is only remembered, and goes out with the
  // next ordinary write, since that contains the whole dictionary, or when FlushLossyWrites is
  // called. For example, a lossy change to one path followed by an ordinary change to another
  // gives one write holding both.
  if (flags & kWriteLossy) {
    pending_lossy_write_ = true;
    return;
  }
  writer_.ScheduleWriteWithBackgroundDataSerializer(this);
}

void JsonPrefStore::FlushLossyWrites() {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  // The flag is not cleared here but when the writer fetches the content, because only then are
  // the lossy changes really part of a write.
  if (pending_lossy_write_) {
    writer_.ScheduleWrite(this);
  }
}

// The order matters. Flushing first turns remembered lossy changes into a pending write, and
// DoScheduledWrite then starts it at once. The closures are posted last to the same sequenced
// runner, so they run after the write's task: `done` on the file sequence, `reply` back on the
// calling sequence. Both are posted even when there was nothing to write.
void JsonPrefStore::CommitPendingWrite(base::OnceClosure reply,
                                       base::OnceClosure done) {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  FlushLossyWrites();
  if (writer_.HasPendingWrite() && !read_only_) {
    writer_.DoScheduledWrite();
  }
  if (done) {
    file_task_runner_->PostTask(FROM_HERE, std::move(done));
  }
  if (reply) {
    file_task_runner_->PostTaskAndReply(FROM_HERE, base::BindOnce([] {}),
                                        std::move(reply));
  }
}

std::optional<std::string> JsonPrefStore::SerializeData() {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  // The text made below contains the lossy changes too, so they no longer need a write of their
  // own.
  pending_lossy_write_ = false;
  // A write scheduled before the load made the store read-only: the file
  // it would replace is one the store must never overwrite.
  if (read_only_) {
    return std::nullopt;
  }
  return SerializePrefs(prefs_, path_);
}

base::ImportantFileWriter::BackgroundDataProducerCallback
JsonPrefStore::GetSerializedDataProducerForBackgroundSequence() {
  DCHECK(sequence_checker_.IsCalledOnValidSequence());
  pending_lossy_write_ = false;
  // The writer expects a callback in any case, so a read-only store hands it one that yields no
  // content.
  if (read_only_) {
    return base::BindOnce(
        []() -> std::optional<std::string> { return std::nullopt; });
  }
  // The clone is taken now, on the owning sequence, and turned into text later. Changes made after
  // this point are not in it and need the write they schedule themselves.
  return base::BindOnce(&SerializeCopy, path_, prefs_.Clone());
}

// static
std::optional<std::string> JsonPrefStore::SerializePrefs(
    const base::Value::Dict& prefs,
    const base::FilePath& path) {
  std::string text;
  ferrow::crypt::EncryptedJsonValueSerializer serializer(&text);
  serializer.set_pretty_print(false);
  // The same test on the path as in ReadPrefsFromFile, so that a file is written in the form the
  // next read will expect. If the two disagreed, sealed content would be parsed as plain JSON or
  // the reverse.
  serializer.set_encryption(IsEncryptedPrefFile(path));
  if (!serializer.Serialize(prefs)) {
    // The file on disk is still good: keep it, skip this write, and write
    // again after the next change.
    LOG(ERROR) << "Failed to serialize preferences for "
               << base::PathForLog(path) << "; the file is left as it is.";
    return std::nullopt;
  }
  return text;
}

}  // namespace prefs
