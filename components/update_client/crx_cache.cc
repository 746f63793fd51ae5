/*
 * Keeps downloaded packages as files named by hash, next to a JSON record of which application
 * owns each. CrxCache is the front: each call is posted to one sequence, where a Holder owns the
 * backend, and the answer is posted back. CrxCacheBackend loads the record first, brings record
 * and directory into agreement, and only then serves lookups and changes. Changes are ordered
 * around Persist, which waits for a second sequence to write the record, so that a process ending
 * midway leaves a state the next load can repair.
 */
#include "components/update_client/crx_cache.h"

#include <atomic>
#include <memory>
#include <set>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "base/values.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/mutable_pref_store.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

constexpr char kMetadataFileName[] = "metadata.json";
constexpr char kHashes[] = "hashes";
constexpr char kAppId[] = "appid";
constexpr int kDeleteTries = 5;
// A small file: far longer than any write of it takes on a live disk.
constexpr base::TimeDelta kPersistTimeout = base::Seconds(60);

// Shared by the whole process and null unless a test sets it; Put calls it on the cache's
// sequence.
void (*g_after_put_recorded_for_testing)() = nullptr;

bool DeleteWithRetry(const base::FilePath& path) {
  return RetryFileOperation(base::BindRepeating(&base::DeleteFile), path,
                            kDeleteTries, base::Seconds(1));
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// A read that failed for a reason that may pass (a lock, a sharing
// violation, an I/O error): the file may well be fine.
bool IsTransientReadError(prefs::StoreReadError error) {
  return error == prefs::StoreReadError::kAccessDenied ||
         error == prefs::StoreReadError::kCannotRead ||
         error == prefs::StoreReadError::kFileLocked;
}

}  // namespace

bool AppIdsMatch(std::string_view a, std::string_view b) {
  return base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

// A default result has kNone and an empty path, so ok() is true for it.
CrxCacheResult::CrxCacheResult() = default;
CrxCacheResult::CrxCacheResult(base::FilePath path) : path(std::move(path)) {}
CrxCacheResult::CrxCacheResult(UnpackerError error) : error(error) {}
CrxCacheResult::CrxCacheResult(const CrxCacheResult&) = default;
CrxCacheResult& CrxCacheResult::operator=(const CrxCacheResult&) = default;
CrxCacheResult::~CrxCacheResult() = default;

std::optional<std::string> NormalizeCrxHash(std::string_view hash) {
  if (hash.size() != 64) {
    return std::nullopt;
  }
  std::string normalized(hash);
  for (char& c : normalized) {
    if (!IsHexDigit(c)) {
      return std::nullopt;
    }
    // Only A to F change: 'C' is 67 - 65 + 97 = 99, which is 'c'. Digits and lower-case letters
    // pass through, so both spellings of a hash lead to one file name and one key.
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return normalized;
}

// NullCrxCacheBackend --------------------------------------------------------

std::multimap<std::string, std::string>
NullCrxCacheBackend::ListHashesByAppId() {
  return {};
}

CrxCacheResult NullCrxCacheBackend::GetByHash(const std::string&) {
  return CrxCacheResult(UnpackerError::kCrxCacheNotProvided);
}

// The error is returned without touching the file, so it stays where the caller had it.
CrxCacheResult NullCrxCacheBackend::Put(const base::FilePath&,
                                        const std::string&,
                                        const std::string&) {
  return CrxCacheResult(UnpackerError::kCrxCacheNotProvided);
}

void NullCrxCacheBackend::RemoveAll(const std::string&) {}

void NullCrxCacheBackend::RemoveIfNot(const std::vector<std::string>&) {}

// CrxCacheBackend ------------------------------------------------------------

// Signalled once the metadata write posted with it has run, or was dropped
// (a pool that no longer runs tasks): the wait never outlasts the task.
struct CrxCacheBackend::WriteDone
    : public base::ThreadSafeRefCounted<CrxCacheBackend::WriteDone> {
  class Signal {
   public:
    explicit Signal(base::SharedRef<WriteDone> done) : done_(std::move(done)) {}
    // Runs when the callback that owns the Signal is destroyed, whether it was run or dropped.
    // Ran() sets the flag before this, so a waiter woken here sees the final value of `ran`.
    ~Signal() { done_->event.Signal(); }
    void Ran() { done_->ran = true; }

   private:
    base::SharedRef<WriteDone> done_;
  };

  base::WaitableEvent event;
  std::atomic<bool> ran{false};

 private:
  friend class base::ThreadSafeRefCounted<WriteDone>;
  ~WriteDone() = default;
};

void CrxCacheBackend::SetAfterPutRecordedHookForTesting(void (*hook)()) {
  g_after_put_recorded_for_testing = hook;
}

// Metadata writes get a sequence of their own because Persist blocks the calling sequence until
// the write has run; on the same sequence it would wait for itself. Blocking shutdown lets a write
// that has started or been posted finish before the pool goes away.
CrxCacheBackend::CrxCacheBackend(const base::FilePath& dir)
    : dir_(dir),
      write_task_runner_(base::CreateSequenceTaskRunner(
          base::TaskAttributes()
              .WithPriority(base::TaskPriority::kUserVisible)
              .WithShutdownBehaviour(
                  base::TaskShutdownBehaviour::kBlockShutdown)
              .MayBlock())) {
  base::CreateDirectory(dir_);
  // A first attempt only. If the metadata cannot be read now, each later operation that needs it
  // tries again.
  EnsureLoaded();
}

CrxCacheBackend::~CrxCacheBackend() = default;

bool CrxCacheBackend::EnsureLoaded() {
  if (loaded_) {
    return true;
  }
  const base::FilePath path = dir_.AppendUTF8(kMetadataFileName);
  // The store stays local until it is accepted, so an early return leaves metadata_ unset and
  // loaded_ false, and the next call starts afresh.
  auto store =
      base::MakeSharedRef<prefs::JsonPrefStore>(path, write_task_runner_);
  prefs::StoreReadError error = store->ReadPrefs();
  if (IsTransientReadError(error)) {
    LOG(ERROR) << "The CRX cache metadata cannot be read now (error "
               << static_cast<int>(error) << "); the cache is left as it is.";
    return false;
  }
  if (error == prefs::StoreReadError::kNotDictionary) {
    // Valid JSON of another shape: the store would keep it read-only, so
    // every later change would be lost. It is not ours to understand;
    // start over with an empty file.
    if (!DeleteWithRetry(path)) {
      return false;
    }
    // A new store is needed because the first one has already taken in the file of the wrong
    // shape. After the deletion a missing file is the expected answer.
    store = base::MakeSharedRef<prefs::JsonPrefStore>(path, write_task_runner_);
    error = store->ReadPrefs();
    if (error != prefs::StoreReadError::kFileMissing &&
        error != prefs::StoreReadError::kNone) {
      return false;
    }
  }
  // metadata_ must be set before Reconcile, which dereferences it, as do RemoveEntry and Persist
  // below it.
  metadata_ = std::move(store);
  loaded_ = true;
  Reconcile();
  return true;
}

// Makes directory and record name the same packages. If the record has A and B while the disk has
// A and C, C is deleted as a stray and the entry for B is removed, leaving A on both sides. Runs
// once, when the metadata has loaded.
void CrxCacheBackend::Reconcile() {
  prefs::JsonPrefStore& metadata = *metadata_->get();
  // The metadata file starts out as known so that the scan below does not delete it as a stray.
  std::set<std::string> known = {kMetadataFileName};
  base::Value::Dict hashes;
  const base::Value* value = nullptr;
  if (metadata.GetValue(kHashes, &value) && value->is_dict()) {
    // Keys that are not a hash name no file of ours and are dropped, so
    // that no later path or dotted key is made from them.
    for (const auto [key, entry] : value->GetDict()) {
      const std::optional<std::string> hash = NormalizeCrxHash(key);
      // The key must already be in canonical form. An upper-case key is dropped even though it
      // would normalize, and a file that no remaining key names then counts as a stray.
      if (hash && *hash == key) {
        hashes.Set(key, entry.Clone());
        known.insert(key);
      }
    }
  }
  // Stored even when nothing was found, so that "hashes" exists as a dictionary and GetByHash can
  // report a missing package rather than invalid metadata. The entries were cloned because this
  // replaces the value they were read from.
  metadata.SetPrefValue(kHashes, base::Value(std::move(hashes)),
                        prefs::kNoWriteFlags);

  std::set<std::string> present;
  // The scan is not recursive and lists files only, so subdirectories are left alone.
  base::FileEnumerator files(dir_, false, base::FileEnumerator::kFiles);
  for (base::FilePath file = files.Next(); !file.empty(); file = files.Next()) {
    const std::string name = file.BaseName().ToUTF8();
    if (known.contains(name)) {
      present.insert(name);
    } else {
      DeleteWithRetry(file);
    }
  }
  // Walks the local set rather than the stored dictionary, since RemoveEntry changes the
  // dictionary.
  for (const std::string& name : known) {
    if (!present.contains(name) && name != kMetadataFileName) {
      RemoveEntry(name);
    }
  }
  // Needed even when no entry was removed, because the dictionary rebuilt above may differ from
  // the one on disk.
  Persist();
}

bool CrxCacheBackend::Persist() {
  // The write is done, not only posted, when this returns: the callers
  // delete files the metadata stops naming right after, and a process
  // killed in between would otherwise leave metadata without the package it
  // put (which the next start deletes as a stray) or with one it removed.
  auto written = base::MakeSharedRef<WriteDone>();
  (*metadata_)
      ->CommitPendingWrite(
          base::OnceClosure(),
          base::BindOnce(
              [](std::unique_ptr<WriteDone::Signal> signal) { signal->Ran(); },
              std::make_unique<WriteDone::Signal>(written)));
  base::ScopedBlockingCallWithBaseSyncPrimitives blocking(
      FROM_HERE, base::BlockingType::kWillBlock);
  // On a timeout the write may still happen later; false means only that it was not confirmed in
  // time.
  if (!written->event.TimedWait(kPersistTimeout, FROM_HERE)) {
    LOG(ERROR) << "The CRX cache metadata was not written within "
               << kPersistTimeout.InSeconds() << " s.";
    return false;
  }
  if (!written->ran) {
    LOG(ERROR) << "The CRX cache metadata could not be written now.";
  }
  return written->ran;
}

// The file goes first and the entry after it. If the process ends in between, the record names a
// file that is gone, and the next Reconcile drops that entry. If the deletion fails, the file is
// left without an entry and the next Reconcile tries it again as a stray.
void CrxCacheBackend::RemoveEntry(const std::string& hash) {
  DeleteWithRetry(dir_.AppendUTF8(hash));
  prefs::JsonPrefStore& metadata = *metadata_->get();
  // The dot makes this a path into the "hashes" dictionary. It works because a hash has only
  // hexadecimal digits and so adds no further level.
  metadata.RemoveValue(std::string(kHashes) + "." + hash, prefs::kNoWriteFlags);
  // The store drops a dictionary that became empty; an empty cache still
  // has valid metadata.
  const base::Value* hashes = nullptr;
  if (!metadata.GetValue(kHashes, &hashes)) {
    metadata.SetPrefValue(kHashes, base::Value(base::Value::Dict()),
                          prefs::kNoWriteFlags);
  }
  Persist();
}

// Returns a copy, so callers may remove entries while they walk it. Keys keep the spelling stored
// by Put, so two spellings of one application are separate keys, and callers compare with
// AppIdsMatch instead of looking an id up. While the metadata cannot be read the list is empty,
// which makes the removals do nothing.
std::multimap<std::string, std::string> CrxCacheBackend::ListHashesByAppId() {
  std::multimap<std::string, std::string> result;
  if (!EnsureLoaded()) {
    return result;
  }
  const base::Value* value = nullptr;
  if (!(*metadata_)->GetValue(kHashes, &value) || !value->is_dict()) {
    return result;
  }
  for (const auto [hash, entry] : value->GetDict()) {
    // An entry without a string application id has no owner to list it under and is passed over.
    if (!entry.is_dict()) {
      continue;
    }
    const std::string* app_id = entry.GetDict().FindString(kAppId);
    if (app_id) {
      result.emplace(*app_id, hash);
    }
  }
  return result;
}

CrxCacheResult CrxCacheBackend::GetByHash(const std::string& hash_in) {
  const std::optional<std::string> hash = NormalizeCrxHash(hash_in);
  if (!hash) {
    return CrxCacheResult(UnpackerError::kInvalidParams);
  }
  if (!EnsureLoaded()) {
    return CrxCacheResult(UnpackerError::kCrxCacheMetadataInvalid);
  }
  const base::Value* value = nullptr;
  if (!(*metadata_)->GetValue(kHashes, &value) || !value->is_dict()) {
    return CrxCacheResult(UnpackerError::kCrxCacheMetadataInvalid);
  }
  // The answer comes from the record, not from the disk: Reconcile matched the two at load time,
  // and later changes go through Put and RemoveEntry.
  if (!value->GetDict().contains(*hash)) {
    return CrxCacheResult(UnpackerError::kCrxCacheFileNotFound);
  }
  return CrxCacheResult(dir_.AppendUTF8(*hash));
}

// Takes the file over by moving it into the cache, then retires the application's other packages
// and the directory the file came from. Once the move has succeeded the result is the cached path,
// even if recording or cleanup fails. On an error result the file has not been moved.
CrxCacheResult CrxCacheBackend::Put(const base::FilePath& file,
                                    const std::string& app_id,
                                    const std::string& hash_in) {
  const std::optional<std::string> hash = NormalizeCrxHash(hash_in);
  if (!hash) {
    return CrxCacheResult(UnpackerError::kInvalidParams);
  }
  // Without the metadata the new file could not be recorded and would be
  // deleted as a stray later; the caller keeps it instead.
  if (!EnsureLoaded()) {
    return CrxCacheResult(UnpackerError::kFailedToAddToCache);
  }
  const base::FilePath target = dir_.AppendUTF8(*hash);
  // The file is already in its place, so there is nothing to move, and the cleanup at the end must
  // not run on the cache's own directory.
  if (file == target) {
    return CrxCacheResult(target);
  }
  // The constructor did not check its attempt to create the directory, and it may have been
  // removed since, so it is ensured again here.
  if (!base::CreateDirectory(dir_)) {
    return CrxCacheResult(UnpackerError::kFailedToCreateCacheDir);
  }
  // The new package goes in, and is recorded, before the application's old
  // ones leave: a failed move keeps the package the application had, and a
  // process killed during the removals keeps the new one.
  if (!base::MoveUnsafe(file, target)) {
    return CrxCacheResult(UnpackerError::kFailedToAddToCache);
  }
  base::Value::Dict entry;
  // The id is stored exactly as given; differences in case are dealt with when ids are compared.
  entry.Set(kAppId, app_id);
  (*metadata_)
      ->SetPrefValue(std::string(kHashes) + "." + *hash,
                     base::Value(std::move(entry)), prefs::kNoWriteFlags);
  if (!Persist()) {
    // The old packages stay until the new one is on record; the next
    // reconcile or put removes them.
    return CrxCacheResult(target);
  }
  if (g_after_put_recorded_for_testing) {
    g_after_put_recorded_for_testing();
  }

  std::multimap<std::string, std::string> hashes = ListHashesByAppId();
  std::vector<std::string> old;
  for (const auto& [id, cached] : hashes) {
    // With X recorded for "App" and Y just put for "app", X is collected because the ids match
    // without regard to case, and Y is skipped because it is the new hash. Packages of other
    // applications stay.
    if (cached != *hash && AppIdsMatch(id, app_id)) {
      old.push_back(cached);
    }
  }
  for (const std::string& cached : old) {
    RemoveEntry(cached);
  }

  const base::FilePath former_dir = file.DirName();
  // Only an empty directory is deleted, so other files beside the package survive. Failures here
  // are logged and do not change the result, as the package is already cached.
  if (!base::IsDirectoryEmpty(former_dir)) {
    LOG(ERROR) << "Unexpected, directory not empty: " << former_dir;
  } else if (!DeleteWithRetry(former_dir)) {
    // Read before the log statement, since logging may itself change the system's last error.
    const logging::SystemErrorCode error = logging::GetLastSystemErrorCode();
    LOG(ERROR) << "Error deleting directory: " << former_dir << " "
               << logging::WindowsErrorToString(error);
  }
  return CrxCacheResult(target);
}

void CrxCacheBackend::RemoveAll(const std::string& app_id) {
  std::vector<std::string> matching;
  for (const auto& [id, hash] : ListHashesByAppId()) {
    if (AppIdsMatch(id, app_id)) {
      matching.push_back(hash);
    }
  }
  for (const std::string& hash : matching) {
    RemoveEntry(hash);
  }
}

// An empty list of ids removes every package that has a listed owner. The list being walked is a
// copy, so RemoveAll can change the record meanwhile.
void CrxCacheBackend::RemoveIfNot(const std::vector<std::string>& app_ids) {
  std::set<std::string> removed;
  for (const auto& [id, hash] : ListHashesByAppId()) {
    bool keep = false;
    for (const std::string& wanted : app_ids) {
      keep = keep || AppIdsMatch(id, wanted);
    }
    // Calls RemoveAll once per stored spelling. With "abc" and "ABC" both unwanted, the first call
    // removes the packages of both, and the second finds nothing left to do.
    if (!keep && removed.insert(id).second) {
      RemoveAll(id);
    }
  }
}

// CrxCache -------------------------------------------------------------------

struct CrxCache::Holder {
  std::unique_ptr<CrxCacheBackendBase> backend;
};

CrxCache::CrxCache(std::optional<base::FilePath> dir)
    : task_runner_(
          base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())),
      holder_(new Holder) {
  // Posted from the constructor, so it runs ahead of any other call on the sequence and later
  // tasks find `backend` set. It also keeps the backend's loading and reconciling off the
  // constructing thread.
  task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](Holder* holder, std::optional<base::FilePath> dir) {
            if (dir) {
              holder->backend = std::make_unique<CrxCacheBackend>(*dir);
            } else {
              holder->backend = std::make_unique<NullCrxCacheBackend>();
            }
          },
          base::Unretained(holder_), std::move(dir)));
}

CrxCache::~CrxCache() {
  // No call can follow the last reference, so this deletion queues behind all posted work. That is
  // why the tasks may hold the holder with Unretained.
  task_runner_->DeleteSoon(FROM_HERE, holder_);
}

void CrxCache::ListHashesByAppId(HashesCallback callback) {
  task_runner_->PostTaskAndReplyWithResult(
      base::Location("ListHashesByAppId", __FILE__, __LINE__),
      base::BindOnce(
          [](Holder* holder) { return holder->backend->ListHashesByAppId(); },
          base::Unretained(holder_)),
      std::move(callback));
}

void CrxCache::GetByHash(const std::string& hash, ResultCallback callback) {
  task_runner_->PostTaskAndReplyWithResult(
      base::Location("GetByHash", __FILE__, __LINE__),
      base::BindOnce(
          [](Holder* holder, const std::string& hash) {
            return holder->backend->GetByHash(hash);
          },
          base::Unretained(holder_), hash),
      std::move(callback));
}

void CrxCache::Put(const base::FilePath& file,
                   const std::string& app_id,
                   const std::string& hash,
                   ResultCallback callback) {
  task_runner_->PostTaskAndReplyWithResult(
      base::Location("Put", __FILE__, __LINE__),
      base::BindOnce(
          [](Holder* holder, const base::FilePath& file,
             const std::string& app_id, const std::string& hash) {
            return holder->backend->Put(file, app_id, hash);
          },
          base::Unretained(holder_), file, app_id, hash),
      std::move(callback));
}

// The reply carries no result: it says that the removal has run, not that each file could be
// deleted.
void CrxCache::RemoveAll(const std::string& app_id,
                         base::OnceClosure callback) {
  task_runner_->PostTaskAndReply(
      base::Location("RemoveAll", __FILE__, __LINE__),
      base::BindOnce(
          [](Holder* holder, const std::string& app_id) {
            holder->backend->RemoveAll(app_id);
          },
          base::Unretained(holder_), app_id),
      std::move(callback));
}

void CrxCache::RemoveIfNot(const std::vector<std::string>& app_ids,
                           base::OnceClosure callback) {
  task_runner_->PostTaskAndReply(
      base::Location("RemoveIfNot", __FILE__, __LINE__),
      base::BindOnce(
          [](Holder* holder, const std::vector<std::string>& app_ids) {
            holder->backend->RemoveIfNot(app_ids);
          },
          base::Unretained(holder_), app_ids),
      std::move(callback));
}

}  // namespace update_client
