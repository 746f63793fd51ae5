/*
 * Loads the machine's group-policy registry values into a dictionary and serves them as a policy
 * source. LoadGroupPolicies reads the key, if asked while a pool task holds the system's policy
 * section; the reader and that task meet through two events in a shared handshake.
 * GroupPolicyValue decides which registry types become values. The base class answers the policy
 * questions from the dictionary, and this class adds the managed-device condition.
 */
#include "brisel/updater/policy/group_policy_manager.h"

#include <userenv.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/waitable_event.h"
#include "base/system/sys_info.h"
#include "base/task/thread_pool.h"
#include "base/win/registry.h"

namespace updater {
namespace {

constexpr base::TimeDelta kPolicySectionWait = base::Seconds(30);

// Shared by the reader and the pool task that holds the section for it.
class PolicySectionHandshake
    : public base::ThreadSafeRefCounted<PolicySectionHandshake> {
 public:
  // Signalled by the pool task once its attempt to enter the section has ended; `release` goes the
  // other way, from reader to task.
  base::WaitableEvent acquired;
  base::WaitableEvent release;

 private:
  friend class base::ThreadSafeRefCounted<PolicySectionHandshake>;
  ~PolicySectionHandshake() = default;
};

// Runs on a pool thread because entering the section can block without limit, while the reader
// wants to wait for a limited time only.
void HoldPolicySection(base::SharedRef<PolicySectionHandshake> handshake) {
  HANDLE section = ::EnterCriticalPolicySection(TRUE);
  // Signalled even if entering failed, so that the reader does not sit out the full wait for
  // nothing.
  handshake->acquired.Signal();
  // If the reader has already given up, the event is signalled by now and the section is left at
  // once.
  handshake->release.Wait(FROM_HERE);
  if (section) {
    ::LeaveCriticalPolicySection(section);
  }
}

// Signals the release event however the reader leaves.
class ScopedRelease {
 public:
  explicit ScopedRelease(base::SharedRef<PolicySectionHandshake> handshake)
      : handshake_(std::move(handshake)) {}
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;
  ~ScopedRelease() { handshake_->release.Signal(); }

 private:
  const base::SharedRef<PolicySectionHandshake> handshake_;
};

base::Value::Dict ReadPolicyKey() {
  base::Value::Dict policies;
  for (base::win::RegistryValueIterator it(HKEY_LOCAL_MACHINE,
                                           kGroupPolicyKey);
       it.Valid(); it.Advance()) {
    std::optional<base::Value> value = internal::GroupPolicyValue(
        it.Type(), std::span<const uint8_t>(
                       reinterpret_cast<const uint8_t*>(it.Value()),
                       it.ValueSize()));
    if (value) {
      // Names are stored in lower case, so lookups must use lower-case keys.
      policies.Set(base::ToLowerAscii(base::ConvertWideToUTF8(it.Name())),
                   *std::move(value));
    }
  }
  return policies;
}

}  // namespace

namespace internal {

std::optional<base::Value> GroupPolicyValue(DWORD type,
                                            std::span<const uint8_t> data) {
  if (type == REG_DWORD) {
    if (data.size() < sizeof(uint32_t)) {
      return std::nullopt;
    }
    int32_t number = 0;
    std::memcpy(&number, data.data(), sizeof(number));
    return base::Value(static_cast<int>(number));
  }
  if (type == REG_SZ) {
    // Rounds down to whole characters: five bytes give two, and the odd byte is dropped.
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) {
      std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
      // Registry strings need not be terminated; c_str() supplies a terminator, so the search
      // stays within the text.
      text.resize(std::wcslen(text.c_str()));
    }
    return base::Value(base::ConvertWideToUTF8(text));
  }
  return std::nullopt;
}

}  // namespace internal

base::Value::Dict LoadGroupPolicies(bool take_policy_section) {
  if (!take_policy_section) {
    return ReadPolicyKey();
  }
  auto handshake = base::MakeSharedRef<PolicySectionHandshake>();
  // Created before the task is posted and destroyed after the return value is built, so the
  // section is held for the whole read.
  ScopedRelease release(handshake);
  // The task blocks on the section and on an event, hence the attributes; shutdown does not wait
  // for it.
  base::PostTaskOnPool(
      FROM_HERE,
      base::TaskAttributes()
          .MayBlock()
          .WithBaseSyncPrimitives()
          .WithShutdownBehaviour(
              base::TaskShutdownBehaviour::kContinueOnShutdown),
      base::BindOnce(&HoldPolicySection, handshake));
  if (!handshake->acquired.TimedWait(kPolicySectionWait, FROM_HERE)) {
    // A timeout is not fatal: the key is then read without the section.
    VLOG(1) << "Timed out trying to get the policy critical section.";
  }
  return ReadPolicyKey();
}

// The override does not influence how the key is read, only whether the source counts as active.
GroupPolicyManager::GroupPolicyManager(
    std::optional<bool> override_is_managed_device)
    : GroupPolicyManager(LoadGroupPolicies(base::IsDomainOrMdmEnrolled()),
                         GetUpdaterScope(),
                         override_is_managed_device.has_value()
                             ? *override_is_managed_device
                             : base::IsManagedDevice()) {}

GroupPolicyManager::GroupPolicyManager(base::Value::Dict policies,
                                       UpdaterScope scope,
                                       bool is_managed_device)
    : PolicyManager(std::move(policies), scope),
      is_managed_device_(is_managed_device) {}

GroupPolicyManager::~GroupPolicyManager() = default;

std::string GroupPolicyManager::source() const {
  return kGroupPolicySource;
}

// Needs both: policies that the base class counts as active and a managed device.
bool GroupPolicyManager::HasActiveDevicePolicies() const {
  return PolicyManager::HasActiveDevicePolicies() && is_managed_device_;
}

}  // namespace updater
