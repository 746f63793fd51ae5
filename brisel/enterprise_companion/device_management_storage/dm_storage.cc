/*
 * Keeps the device management state of a machine: enrollment and DM tokens in the registry, policy
 * responses as files under a cache root. TokenService does the registry work; DMStorage forwards
 * token calls to it and adds the rule that kInvalidDmToken marks a deregistered device.
 * PersistPolicies() writes one directory per policy type, plus a file that holds a response with
 * public key data, then removes the directories of other types. ReadPolicyData() and
 * GetCachedPolicyInfo() give content back only while a valid DM token is stored. Registry views
 * are chosen at each call, so writers and readers have to agree on them.
 */
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"

namespace device_management_storage {
namespace {

constexpr wchar_t kDeviceIdKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\";
constexpr wchar_t kDeviceIdValue[] = L"MachineGuid";
constexpr wchar_t kCloudManagementKey[] =
    L"Software\\Policies\\Brackenfold\\CloudManagement\\";
constexpr wchar_t kEnrollmentMandatoryValue[] = L"EnrollmentMandatory";
constexpr wchar_t kEnrollmentTokenValue[] = L"EnrollmentToken";
constexpr wchar_t kBrowserPolicyKey[] =
    L"Software\\Policies\\Brackenfold\\Quorvia\\";
constexpr wchar_t kCloudManagementEnrollmentTokenValue[] =
    L"CloudManagementEnrollmentToken";
// The Clients keys of the updater's own application and of the browser.
constexpr wchar_t kUpdaterClientsKey[] =
    L"Software\\Brackenfold\\Update\\Clients\\"
    L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}";
constexpr wchar_t kBrowserClientsKey[] =
    L"Software\\Brackenfold\\Update\\Clients\\"
    L"{33DAFB9A-CE57-4AEA-8949-189DDB32AE85}";
constexpr wchar_t kEnrollmentKey[] = L"Software\\Brackenfold\\Enrollment\\";
constexpr wchar_t kBrowserEnrollmentKey[] =
    L"Software\\Brackenfold\\Quorvia\\Enrollment\\";
constexpr wchar_t kDmTokenValue[] = L"dmtoken";

std::string Narrow(const wchar_t* text) {
  return base::ConvertWideToUTF8(text);
}

// `view` picks the 32-bit or 64-bit registry view, so the result does not depend on the bitness of
// this code. A missing key, a missing value and a failed read all give nullopt; a caller cannot
// tell them apart.
std::optional<std::string> ReadRegistryString(const wchar_t* key,
                                              const wchar_t* name,
                                              REGSAM view) {
  base::win::RegistryKey registry_key;
  std::wstring value;
  if (registry_key.Open(HKEY_LOCAL_MACHINE, key, KEY_READ | view) !=
          ERROR_SUCCESS ||
      registry_key.ReadValue(name, &value) != ERROR_SUCCESS) {
    VLOG(1) << "ReadRegistryString" << ": failed to read registry: "
            << Narrow(key) << "@" << Narrow(name);
    return std::nullopt;
  }
  return base::ConvertWideToUTF8(value);
}

// Enrollment tokens are read from the 32-bit view in each place. An oversized token counts as
// absent, so GetEnrollmentToken() goes on to the next place.
std::optional<std::string> ReadTokenString(const wchar_t* key,
                                           const wchar_t* name) {
  std::optional<std::string> token =
      ReadRegistryString(key, name, KEY_WOW64_32KEY);
  if (token && token->size() > kMaxTokenBytes) {
    VLOG(1) << "The token at " << Narrow(key) << "@" << Narrow(name)
            << " is too long: " << token->size() << " bytes";
    return std::nullopt;
  }
  return token;
}

// Success means the value is gone, not that this call removed it: a missing key or a missing value
// gives true, so deleting twice succeeds both times.
bool DeleteRegistryValue(const wchar_t* key, const wchar_t* name, REGSAM view) {
  base::win::RegistryKey registry_key;
  const LONG opened =
      registry_key.Open(HKEY_LOCAL_MACHINE, key, KEY_SET_VALUE | view);
  if (opened == ERROR_FILE_NOT_FOUND) {
    return true;
  }
  if (opened != ERROR_SUCCESS) {
    return false;
  }
  const LONG deleted = registry_key.DeleteValue(name);
  if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) {
    return true;
  }
  VLOG(1) << "Failed to delete registry: " << Narrow(key) << "@"
          << Narrow(name);
  return false;
}

// A token lets its holder act as the enrolled machine: the keys that hold
// one are readable by SYSTEM and the administrators alone, whatever the
// parent key grants.
bool RestrictTokenKey(const base::win::RegistryKey& registry_key,
                      const wchar_t* key) {
  if (!base::win::RestrictRegistryKeyToSystemAndAdministrators(
          registry_key.Handle())) {
    VPLOG(1) << "Failed to restrict " << Narrow(key);
    return false;
  }
  return true;
}

bool WriteBinaryValue(const wchar_t* key,
                      const wchar_t* name,
                      REGSAM view,
                      const std::string& bytes) {
  if (bytes.size() > kMaxTokenBytes) {
    VLOG(2) << "Value is too large: " << bytes.size();
    return false;
  }
  base::win::RegistryKey registry_key;
  // WRITE_DAC is needed by RestrictTokenKey() below, which changes the access list of the key
  // through this handle; KEY_WRITE does not include it.
  LONG result = registry_key.Create(HKEY_LOCAL_MACHINE, key,
                                    KEY_WRITE | WRITE_DAC | view);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to open " << Narrow(key) << ": " << result;
    return false;
  }
  // Restricted before the write, so the token does not land in a key with wider access. If this
  // fails, nothing is written.
  if (!RestrictTokenKey(registry_key, key)) {
    return false;
  }
  result = registry_key.WriteValue(name, bytes.data(),
                                   static_cast<DWORD>(bytes.size()), REG_BINARY);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to write " << Narrow(key) << " @ " << Narrow(name)
            << " (binary): " << result;
    return false;
  }
  return true;
}

// Shared by the size query and the final conversion, so both apply the same rule: REG_BINARY, at
// least one byte, at most kMaxTokenBytes.
bool IsUsableTokenValue(DWORD type, size_t size) {
  if (size == 0) {
    VLOG(2) << "The token is empty.";
    return false;
  }
  if (size > kMaxTokenBytes) {
    VLOG(2) << "Value is too large: " << size;
    return false;
  }
  if (type != REG_BINARY) {
    VLOG(2) << "Ignored token value with incompatible type.";
    return false;
  }
  return true;
}

// Reads in two steps: the first query gets type and size without data, the second fills a buffer
// of that size. Another process can change the value in between, so the type and size of the
// second read are checked again in TokenFromBinaryValue().
std::optional<std::string> ReadBinaryValue(const wchar_t* key,
                                           const wchar_t* name,
                                           REGSAM view) {
  base::win::RegistryKey registry_key;
  if (registry_key.Open(HKEY_LOCAL_MACHINE, key, KEY_READ | view) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD size = 0;
  DWORD type = REG_NONE;
  LONG result = registry_key.QueryValueRaw(name, nullptr, &size, &type);
  if (result != ERROR_SUCCESS) {
    VLOG(2) << "ReadValue failed: " << result;
    return std::nullopt;
  }
  // The size is checked before it sizes the buffer.
  if (!IsUsableTokenValue(type, size)) {
    return std::nullopt;
  }
  std::vector<uint8_t> data(size, 0);
  result = registry_key.QueryValueRaw(name, data.data(), &size, &type);
  if (result != ERROR_SUCCESS) {
    VLOG(2) << "ReadValue failed: " << result;
    return std::nullopt;
  }
  // The value may have shrunk between the two reads.
  data.resize(std::min<size_t>(size, data.size()));
  // With 40 bytes announced and 36 read, `data` holds 36 by now; without the cut the token would
  // end in four zero bytes.
  return internal::TokenFromBinaryValue(type, data);
}

}  // namespace

namespace internal {

std::optional<std::string> TokenFromBinaryValue(
    DWORD type,
    std::span<const uint8_t> data) {
  if (!IsUsableTokenValue(type, data.size())) {
    return std::nullopt;
  }
  return std::string(data.begin(), data.end());
}

}  // namespace internal

// Unpacks two levels: the response holds serialized PolicyData and serialized key verification
// data, and each is parsed from its own bytes. The members change only after the last check, so a
// false return leaves the object as it was.
bool CachedPolicyInfo::Populate(const std::string& response_bytes) {
  enterprise_management::PolicyFetchResponse response;
  enterprise_management::PolicyData policy_data;
  enterprise_management::PublicKeyVerificationData verification;
  if (response_bytes.empty() || !response.ParseFromString(response_bytes) ||
      !policy_data.ParseFromString(response.policy_data()) ||
      !policy_data.has_timestamp() ||
      !response.has_public_key_verification_data() ||
      !verification.ParseFromString(response.public_key_verification_data())) {
    return false;
  }
  public_key = verification.public_key();
  // key_version keeps its previous value when the response names none; the object is not reset
  // first.
  if (verification.has_key_version()) {
    key_version = verification.key_version();
  }
  timestamp = policy_data.timestamp();
  return true;
}

// Read from the 64-bit view, unlike the enrollment settings. An unreadable id gives an empty
// string.
std::string TokenService::GetDeviceID() const {
  return ReadRegistryString(kDeviceIdKey, kDeviceIdValue, KEY_WOW64_64KEY)
      .value_or(std::string());
}

bool TokenService::IsEnrollmentMandatory() const {
  base::win::RegistryKey key;
  DWORD mandatory = 0;
  return key.Open(HKEY_LOCAL_MACHINE, kCloudManagementKey,
                  KEY_READ | KEY_WOW64_32KEY) == ERROR_SUCCESS &&
         key.ReadValueDW(kEnrollmentMandatoryValue, &mandatory) ==
             ERROR_SUCCESS &&
         mandatory != 0;
}

bool TokenService::StoreEnrollmentToken(const std::string& token) {
  base::win::RegistryKey key;
  // The chain fixes the order: create or open, restrict the access, then write. Each step runs
  // only if the one before succeeded, so a token is not written to a key that could not be
  // restricted.
  const bool stored =
      key.Create(HKEY_LOCAL_MACHINE, kCloudManagementKey,
                 KEY_SET_VALUE | WRITE_DAC | KEY_WOW64_32KEY) ==
          ERROR_SUCCESS &&
      RestrictTokenKey(key, kCloudManagementKey) &&
      key.WriteValueString(kEnrollmentTokenValue,
                           base::ConvertUTF8ToWide(token)) == ERROR_SUCCESS;
  VLOG(1) << "Updated the enrollment token: " << stored;
  return stored;
}

bool TokenService::DeleteEnrollmentToken() {
  VLOG(1) << "DeleteEnrollmentToken";
  // The second deletion is tried only when the first one succeeded or found nothing, so after a
  // false the browser policy value may still be there.
  return DeleteRegistryValue(kCloudManagementKey, kEnrollmentTokenValue,
                             KEY_WOW64_32KEY) &&
         DeleteRegistryValue(kBrowserPolicyKey,
                             kCloudManagementEnrollmentTokenValue,
                             KEY_WOW64_32KEY);
}

std::string TokenService::GetEnrollmentToken() const {
  // Listed by priority: the first place that yields a token wins.
  const std::pair<const wchar_t*, const wchar_t*> places[] = {
      {kCloudManagementKey, kEnrollmentTokenValue},
      {kBrowserPolicyKey, kCloudManagementEnrollmentTokenValue},
      {kUpdaterClientsKey, kCloudManagementEnrollmentTokenValue},
      {kBrowserClientsKey, kCloudManagementEnrollmentTokenValue},
  };
  for (const auto& [key, name] : places) {
    if (std::optional<std::string> token = ReadTokenString(key, name)) {
      return *std::move(token);
    }
  }
  return std::string();
}

bool TokenService::StoreDmToken(const std::string& token) {
  VLOG(1) << "StoreDmToken";
  // Two copies in different views: the enrollment key in the 32-bit view and the browser's in the
  // 64-bit one. False can mean that the first was written and the second was not; GetDmToken()
  // reads the first place first and then finds the new token.
  return WriteBinaryValue(kEnrollmentKey, kDmTokenValue, KEY_WOW64_32KEY,
                          token) &&
         WriteBinaryValue(kBrowserEnrollmentKey, kDmTokenValue,
                          KEY_WOW64_64KEY, token);
}

bool TokenService::DeleteDmToken() {
  VLOG(1) << "DeleteDmToken";
  return DeleteRegistryValue(kEnrollmentKey, kDmTokenValue, KEY_WOW64_32KEY) &&
         DeleteRegistryValue(kBrowserEnrollmentKey, kDmTokenValue,
                             KEY_WOW64_64KEY);
}

std::string TokenService::GetDmToken() const {
  std::optional<std::string> token =
      ReadBinaryValue(kEnrollmentKey, kDmTokenValue, KEY_WOW64_32KEY);
  // An empty, oversized or wrongly typed value in the first place counts as not found, so the
  // second gets its turn.
  if (!token) {
    token =
        ReadBinaryValue(kBrowserEnrollmentKey, kDmTokenValue, KEY_WOW64_64KEY);
  }
  if (!token) {
    VLOG(1) << "GetDmToken" << ": token not found.";
    return std::string();
  }
  return *std::move(token);
}

// The path is built from the member, as the parameter has been moved from by then; this needs
// policy_cache_root_ to be declared before cached_policy_info_path_.
DMStorage::DMStorage(base::FilePath policy_cache_root,
                     std::unique_ptr<TokenService> token_service)
    : policy_cache_root_(std::move(policy_cache_root)),
      cached_policy_info_path_(policy_cache_root_.Append(L"CachedPolicyInfo")),
      token_service_(std::move(token_service)) {
  // The token methods dereference token_service_ without a check, so a null one stops here.
  CHECK(token_service_);
}

DMStorage::~DMStorage() = default;

std::string DMStorage::GetDeviceID() const {
  return token_service_->GetDeviceID();
}

bool DMStorage::IsEnrollmentMandatory() const {
  return token_service_->IsEnrollmentMandatory();
}

bool DMStorage::StoreEnrollmentToken(const std::string& token) {
  return token_service_->StoreEnrollmentToken(token);
}

bool DMStorage::DeleteEnrollmentToken() {
  return token_service_->DeleteEnrollmentToken();
}

std::string DMStorage::GetEnrollmentToken() const {
  return token_service_->GetEnrollmentToken();
}

bool DMStorage::StoreDmToken(const std::string& token) {
  return token_service_->StoreDmToken(token);
}

std::string DMStorage::GetDmToken() const {
  return token_service_->GetDmToken();
}

// Overwrites the token with the marker instead of deleting it. No token at all and the marker are
// different states, and IsDeviceDeregistered() is true for the marker alone.
bool DMStorage::InvalidateDMToken() {
  VLOG(1) << "InvalidateDMToken";
  return token_service_->StoreDmToken(kInvalidDmToken);
}

bool DMStorage::DeleteDMToken() {
  VLOG(1) << "DeleteDMToken";
  return token_service_->DeleteDmToken();
}

bool DMStorage::IsValidDMToken() const {
  const std::string token = GetDmToken();
  return !token.empty() && token != kInvalidDmToken;
}

bool DMStorage::IsDeviceDeregistered() const {
  return GetDmToken() == kInvalidDmToken;
}

namespace {

// A policy response may carry the request's token: like the token keys, a
// policy file is for SYSTEM and the administrators alone. The file gets its
// protected list when it is made, so it is never open to others, and then
// takes the place of the old one in one rename.
bool WritePolicyFile(const base::FilePath& path, const std::string& content) {
  if (!base::PathExists(path.DirName()) &&
      !base::CreateDirectory(path.DirName())) {
    return false;
  }
  base::win::SecurityDescriptorInfo descriptor;
  descriptor.set_dacl(base::win::OwnedAcl());
  // Keeps entries inherited from the parent directory out of the list; otherwise they would add to
  // the two below.
  descriptor.set_dacl_protected(true);
  const base::win::DaclEntry entries[] = {
      {base::win::KnownSid::kLocalSystemAccount,
       base::win::AceAccessMode::kGrant, FILE_ALL_ACCESS, 0},
      {base::win::KnownSid::kAdministratorsGroup,
       base::win::AceAccessMode::kGrant, FILE_ALL_ACCESS, 0},
  };
  if (!descriptor.SetDaclEntries(entries)) {
    return false;
  }
  SECURITY_DESCRIPTOR absolute = descriptor.ToAbsolute();
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &absolute, FALSE};
  // In the same directory as the target, so the replacement is a rename within one volume; the
  // random part keeps two writers from sharing a temporary file.
  const base::FilePath temp = path.DirName().Append(
      path.BaseName().value() + L"." +
      base::ConvertUTF8ToWide(base::GenerateRandomUuidString()) + L".tmp");
  {
    // CREATE_NEW fails if the name exists. That matters because the access list in `attributes`
    // takes effect only for a file that is created, not for one that is opened.
    base::win::ScopedHandle file(
        ::CreateFileW(temp.value().c_str(), GENERIC_WRITE, 0, &attributes,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
      VPLOG(1) << "Failed to create " << Narrow(temp.value().c_str());
      return false;
    }
    DWORD written = 0;
    // The size test comes first because the cast to DWORD would cut a larger size: 4294967301
    // bytes would become 5. The flush puts the content on disk before the rename makes it the
    // current file.
    if (content.size() > MAXDWORD ||
        !::WriteFile(file.Get(), content.data(),
                     static_cast<DWORD>(content.size()), &written, nullptr) ||
        written != content.size() || !::FlushFileBuffers(file.Get())) {
      VPLOG(1) << "Failed to write " << Narrow(temp.value().c_str());
      file.Close();
      base::DeleteFile(temp);
      return false;
    }
  }
  base::File::Error error = base::File::FILE_OK;
  // The temporary file was opened without sharing, so its handle has to be closed by now, which
  // the end of the block above sees to; an open one would block the rename.
  if (!base::ReplaceFile(temp, path, &error)) {
    VLOG(1) << "Failed to replace " << Narrow(path.value().c_str()) << ": "
            << error;
    base::DeleteFile(temp);
    return false;
  }
  return true;
}

// The directory is named by the Base64 form of the type; "abc" becomes "YWJj". Writer, reader and
// the stale check depend on the same form, so a change here would orphan directories already on
// disk.
base::FilePath PolicyTypeDirectory(const base::FilePath& root,
                                   const std::string& policy_type) {
  return root.Append(
      base::ConvertUTF8ToWide(base::Base64Encode(policy_type)));
}

}  // namespace

// An existing key file answers for the whole cache. Without one, the root is created if needed and
// a probe directory is made and removed, so a call can leave a new, empty root behind.
bool DMStorage::CanPersistPolicies() const {
  if (base::PathExists(cached_policy_info_path_)) {
    return base::PathIsWritable(cached_policy_info_path_);
  }
  if (!base::PathExists(policy_cache_root_) &&
      !base::CreateDirectory(policy_cache_root_)) {
    return false;
  }
  base::FilePath probe;
  if (!base::CreateTemporaryDirInDir(policy_cache_root_, L"scoped_dir",
                                     &probe)) {
    return false;
  }
  base::DeletePathRecursively(probe);
  return true;
}

bool DMStorage::PersistPolicies(const DMPolicyMap& policies) const {
  // An empty map is not a request to clear the cache: it returns before the stale check, which
  // would otherwise remove the stored types. RemoveAllPolicies() is the way to clear.
  if (policies.empty()) {
    return true;
  }
  bool key_rotated = false;
  std::vector<std::string> keep;
  for (const auto& [policy_type, response] : policies) {
    // At most one response becomes the key file: the first in map order that parses, has a key and
    // can be written. When one does not qualify, the next is tried.
    if (!key_rotated) {
      CachedPolicyInfo info;
      if (info.Populate(response) && !info.public_key.empty() &&
          WritePolicyFile(cached_policy_info_path_, response)) {
        VLOG(1) << "Public key rotated.";
        key_rotated = true;
      }
    }
    const base::FilePath directory =
        PolicyTypeDirectory(policy_cache_root_, policy_type);
    keep.push_back(base::ConvertWideToUTF8(directory.BaseName().value()));
    // Returns at the first failure: types written before it stay, and no old directory is removed,
    // since `keep` is incomplete.
    if (!base::CreateDirectory(directory) ||
        !WritePolicyFile(directory.Append(L"PolicyFetchResponse"), response)) {
      return false;
    }
  }
  return RemoveStaleDirectories(keep);
}

bool DMStorage::RemoveAllPolicies() const {
  VLOG(1) << "RemoveAllPolicies";
  // The key file lies beside the type directories and the sweep below looks at directories only,
  // so it is deleted on its own.
  if (base::PathExists(cached_policy_info_path_) &&
      !base::DeleteFile(cached_policy_info_path_)) {
    return false;
  }
  return RemoveStaleDirectories({});
}

// Goes on after a failed deletion, so one locked directory does not keep the others; the result is
// false if at least one could not be deleted.
bool DMStorage::RemoveStaleDirectories(
    const std::vector<std::string>& keep) const {
  bool removed = true;
  base::FileEnumerator directories(policy_cache_root_, /*recursive=*/false,
                                   base::FileEnumerator::kDirectories, L"*");
  for (base::FilePath path = directories.Next(); !path.empty();
       path = directories.Next()) {
    const std::string name = base::ConvertWideToUTF8(path.BaseName().value());
    if (std::find(keep.begin(), keep.end(), name) == keep.end() &&
        !base::DeletePathRecursively(path)) {
      removed = false;
    }
  }
  return removed;
}

// The result is never null: without a valid token, a readable file or parsable content it is the
// default object, so callers look at the fields to see whether a key is cached.
std::unique_ptr<CachedPolicyInfo> DMStorage::GetCachedPolicyInfo() const {
  auto info = std::make_unique<CachedPolicyInfo>();
  std::string content;
  if (IsValidDMToken() && base::PathExists(cached_policy_info_path_) &&
      base::ReadFileContents(cached_policy_info_path_, &content,
                             kMaxPolicyFileBytes)) {
    info->Populate(content);
  }
  return info;
}

// The token is checked first, so policies on disk are not handed out once the device is
// deregistered, even if the files remain. Unlike Populate(), this needs neither a timestamp nor
// key data.
std::optional<enterprise_management::PolicyData> DMStorage::ReadPolicyData(
    const std::string& policy_type) const {
  if (!IsValidDMToken()) {
    VLOG(1) << "No valid DM token.";
    return std::nullopt;
  }
  const base::FilePath file =
      PolicyTypeDirectory(policy_cache_root_, policy_type)
          .Append(L"PolicyFetchResponse");
  if (!base::PathExists(file)) {
    VLOG(1) << "No policy file exists for " << policy_type;
    return std::nullopt;
  }
  std::string content;
  if (!base::ReadFileContents(file, &content, kMaxPolicyFileBytes)) {
    VLOG(1) << "Failed to read policy file " << file << " for "
            << policy_type;
    return std::nullopt;
  }
  enterprise_management::PolicyFetchResponse response;
  enterprise_management::PolicyData policy_data;
  if (content.empty() || !response.ParseFromString(content) ||
      !policy_data.ParseFromString(response.policy_data())) {
    VLOG(1) << "Failed to parse policy data from " << file << " for "
            << policy_type;
    return std::nullopt;
  }
  return policy_data;
}

base::FilePath DMStorage::GetPolicyCacheRoot() const {
  return policy_cache_root_;
}

base::SharedRef<DMStorage> CreateDMStorage(
    const base::FilePath& policy_cache_root,
    std::unique_ptr<TokenService> token_service) {
  return base::MakeSharedRef<DMStorage>(policy_cache_root,
                                        std::move(token_service));
}

// Null when the 32-bit Program Files path is not known, so callers have to check the result.
base::SharedRef<DMStorage> GetDefaultDMStorage() {
  base::FilePath program_files;
  if (!base::PathRegistry::Get(base::ProgramFilesX86, &program_files)) {
    return nullptr;
  }
  return CreateDMStorage(
      program_files.Append(L"Brackenfold").Append(L"Policies"),
      std::make_unique<TokenService>());
}

}  // namespace device_management_storage
