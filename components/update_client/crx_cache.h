// The cache of the last downloaded package of each application: one file
// per package, named by its SHA-256, and "metadata.json", which records the
// application each file belongs to. All file and metadata work runs on the
// cache's own sequence; answers come back on the caller's sequence.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/update_client_errors.h"

namespace base {
class SequenceTaskRunner;
}

namespace prefs {
class JsonPrefStore;
}

namespace update_client {

// The cached file's path, or why there is none.
struct CrxCacheResult {
  CrxCacheResult();
  explicit CrxCacheResult(base::FilePath path);
  explicit CrxCacheResult(UnpackerError error);
  CrxCacheResult(const CrxCacheResult&);
  CrxCacheResult& operator=(const CrxCacheResult&);
  ~CrxCacheResult();

  bool ok() const { return error == UnpackerError::kNone; }

  base::FilePath path;
  UnpackerError error = UnpackerError::kNone;
};

// The canonical form of a package hash: exactly 64 hexadecimal digits,
// lower-cased; nothing for any other text. Hashes come from the server and
// become file names and metadata keys, so nothing else may be let through.
std::optional<std::string> NormalizeCrxHash(std::string_view hash);

// Whether two application ids name one application as the cache sees it:
// without regard to ASCII case, as the persisted data keeps them lower-cased.
bool AppIdsMatch(std::string_view a, std::string_view b);

class CrxCacheBackendBase {
 public:
  virtual ~CrxCacheBackendBase() = default;
  virtual std::multimap<std::string, std::string> ListHashesByAppId() = 0;
  virtual CrxCacheResult GetByHash(const std::string& hash) = 0;
  virtual CrxCacheResult Put(const base::FilePath& file,
                             const std::string& app_id,
                             const std::string& hash) = 0;
  virtual void RemoveAll(const std::string& app_id) = 0;
  virtual void RemoveIfNot(const std::vector<std::string>& app_ids) = 0;
};

// Used when no directory is configured.
class NullCrxCacheBackend final : public CrxCacheBackendBase {
 public:
  std::multimap<std::string, std::string> ListHashesByAppId() override;
  CrxCacheResult GetByHash(const std::string& hash) override;
  CrxCacheResult Put(const base::FilePath& file,
                     const std::string& app_id,
                     const std::string& hash) override;
  void RemoveAll(const std::string& app_id) override;
  void RemoveIfNot(const std::vector<std::string>& app_ids) override;
};

// The cache over one directory. Lives on one sequence that may block.
class CrxCacheBackend final : public CrxCacheBackendBase {
 public:
  explicit CrxCacheBackend(const base::FilePath& dir);
  ~CrxCacheBackend() override;

  std::multimap<std::string, std::string> ListHashesByAppId() override;
  CrxCacheResult GetByHash(const std::string& hash) override;
  CrxCacheResult Put(const base::FilePath& file,
                     const std::string& app_id,
                     const std::string& hash) override;
  void RemoveAll(const std::string& app_id) override;
  void RemoveIfNot(const std::vector<std::string>& app_ids) override;

  // True once the metadata has been read and the directory reconciled.
  bool metadata_loaded() const { return loaded_; }

  // Runs `hook` in Put right after the new entry is on disk, before any old
  // package goes (a test ends the process there); null removes it.
  static void SetAfterPutRecordedHookForTesting(void (*hook)());

 private:
  // Reads the metadata when it could not be read before; false while it
  // still cannot be. A locked or unreadable file keeps every cached file
  // where it is: it may hold the only record of them.
  bool EnsureLoaded();
  void Reconcile();
  struct WriteDone;
  // Writes the metadata to disk now; false when the write did not run.
  bool Persist();
  void RemoveEntry(const std::string& hash);

  const base::FilePath dir_;
  const base::SharedRef<base::SequenceTaskRunner> write_task_runner_;
  std::optional<base::SharedRef<prefs::JsonPrefStore>> metadata_;
  bool loaded_ = false;
};

class CrxCache : public base::ThreadSafeRefCounted<CrxCache> {
 public:
  using HashesCallback =
      base::OnceCallback<void(const std::multimap<std::string, std::string>&)>;
  using ResultCallback = base::OnceCallback<void(const CrxCacheResult&)>;

  // With a directory the cache keeps its files there; without one nothing
  // is ever cached.
  explicit CrxCache(std::optional<base::FilePath> dir);

  void ListHashesByAppId(HashesCallback callback);
  void GetByHash(const std::string& hash, ResultCallback callback);
  void Put(const base::FilePath& file,
           const std::string& app_id,
           const std::string& hash,
           ResultCallback callback);
  void RemoveAll(const std::string& app_id, base::OnceClosure callback);
  void RemoveIfNot(const std::vector<std::string>& app_ids,
                   base::OnceClosure callback);

 private:
  friend class base::ThreadSafeRefCounted<CrxCache>;
  struct Holder;
  ~CrxCache();

  const base::SharedRef<base::SequenceTaskRunner> task_runner_;
  // Lives on `task_runner_`; deleted there after the last posted call.
  Holder* const holder_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_
