// The machine's cloud-management enrollment: the device id, the enrollment
// token an administrator sets by policy and the device-management (DM)
// token the service issued, kept in the machine's registry, and the cloud
// policies last fetched, one response file per policy type under the policy
// cache root. Machine-wide whatever the caller's scope; every call reads
// the registry or the files.
#ifndef BRISEL_ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_DM_STORAGE_H_
#define BRISEL_ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_DM_STORAGE_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "brisel/enterprise_companion/proto/enterprise_management.pb.h"

namespace device_management_storage {

// The DM token of a device the service deregistered.
inline constexpr char kInvalidDmToken[] = "INVALID_DM_TOKEN";
// Longer tokens are refused on reading and writing.
inline constexpr size_t kMaxTokenBytes = 4096;
// The policy type of the updater's own settings.
inline constexpr char kTarqaPolicyType[] = "zembla/machine-level-tarqa";
// A larger cached policy file is not read.
inline constexpr size_t kMaxPolicyFileBytes = 16 * 1024 * 1024;

// The policy-signing key of the last response that rotated it.
struct CachedPolicyInfo {
  // From a serialized PolicyFetchResponse carrying policy data with a time
  // stamp and a key verification record; false (and nothing changed)
  // otherwise.
  bool Populate(const std::string& response);

  std::string public_key;
  int32_t key_version = -1;
  int64_t timestamp = 0;
};

// Policy type to serialized PolicyFetchResponse.
using DMPolicyMap = std::map<std::string, std::string>;

// The registry places of the identifiers; tokens are never logged.
class TokenService {
 public:
  TokenService() = default;
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;
  virtual ~TokenService() = default;

  // Empty when unknown.
  virtual std::string GetDeviceID() const;
  virtual bool IsEnrollmentMandatory() const;
  virtual bool StoreEnrollmentToken(const std::string& token);
  virtual bool DeleteEnrollmentToken();
  // The first of the four places that holds one; empty when none does.
  virtual std::string GetEnrollmentToken() const;
  // Both copies, the second only when the first was written.
  virtual bool StoreDmToken(const std::string& token);
  virtual bool DeleteDmToken();
  // Empty when neither copy reads.
  virtual std::string GetDmToken() const;
};

class DMStorage : public base::ThreadSafeRefCounted<DMStorage> {
 public:
  // `token_service` must be set.
  DMStorage(base::FilePath policy_cache_root,
            std::unique_ptr<TokenService> token_service);
  DMStorage(const DMStorage&) = delete;
  DMStorage& operator=(const DMStorage&) = delete;

  virtual std::string GetDeviceID() const;
  virtual bool IsEnrollmentMandatory() const;
  virtual bool StoreEnrollmentToken(const std::string& token);
  virtual bool DeleteEnrollmentToken();
  virtual std::string GetEnrollmentToken() const;
  virtual bool StoreDmToken(const std::string& token);
  virtual std::string GetDmToken() const;
  // Marks the device as deregistered.
  virtual bool InvalidateDMToken();
  virtual bool DeleteDMToken();
  // A token other than the deregistration marker.
  virtual bool IsValidDMToken() const;
  virtual bool IsDeviceDeregistered() const;
  // Whether the policy cache can be written (creates the root).
  virtual bool CanPersistPolicies() const;
  // Writes each response into its policy type's directory, records a
  // rotated signing key, and removes the directories of other types.
  virtual bool PersistPolicies(const DMPolicyMap& policies) const;
  virtual bool RemoveAllPolicies() const;
  // Empty unless a valid DM token and a readable key record exist.
  virtual std::unique_ptr<CachedPolicyInfo> GetCachedPolicyInfo() const;
  // The cached policy data of `policy_type`; none without a valid DM token
  // or a readable, parsable cached response.
  virtual std::optional<enterprise_management::PolicyData> ReadPolicyData(
      const std::string& policy_type) const;
  virtual base::FilePath GetPolicyCacheRoot() const;

 protected:
  friend class base::ThreadSafeRefCounted<DMStorage>;
  virtual ~DMStorage();

 private:
  bool RemoveStaleDirectories(const std::vector<std::string>& keep) const;

  const base::FilePath policy_cache_root_;
  const base::FilePath cached_policy_info_path_;
  const std::unique_ptr<TokenService> token_service_;
};

base::SharedRef<DMStorage> CreateDMStorage(
    const base::FilePath& policy_cache_root,
    std::unique_ptr<TokenService> token_service);

// Over "Brackenfold\Policies" in the 32-bit Program Files folder; none
// when that folder is unknown.
base::SharedRef<DMStorage> GetDefaultDMStorage();

namespace internal {

// The token of a "dmtoken" value: REG_BINARY of 1 to kMaxTokenBytes bytes.
std::optional<std::string> TokenFromBinaryValue(DWORD type,
                                                std::span<const uint8_t> data);

}  // namespace internal

}  // namespace device_management_storage

#endif  // BRISEL_ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_DM_STORAGE_H_
