// A refresh of cloud policy as the policy service sees it: one fetch,
// answered once with a result and, on success, the new device-management
// source. The fetcher that reaches the enterprise companion lives above the
// IPC bindings and is handed in by whoever builds the configurator.
#ifndef BRISEL_UPDATER_POLICY_POLICY_FETCHER_H_
#define BRISEL_UPDATER_POLICY_POLICY_FETCHER_H_

#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "brisel/updater/policy/policy_manager_interface.h"
#include "brisel/updater/policy/policy_persisted_data.h"

namespace updater {

// Results of a fetch besides 0 (success).
// The device is not enrolled and enrollment is mandatory.
inline constexpr int kErrorPolicyFetchEnrollmentMandatory = 75033;
// No usable answer: timed out, dropped, or answered without a status.
inline constexpr int kErrorPolicyFetchNoAnswer = 75035;
// No connection to the companion could be made.
inline constexpr int kErrorPolicyFetchNoConnection = 75076;
// The companion reported any other failure.
inline constexpr int kErrorPolicyFetchFailed = 75079;

class PolicyFetcher : public base::ThreadSafeRefCounted<PolicyFetcher> {
 public:
  // 0 with the new device-management source (which may be none), or an
  // error without one.
  using Callback =
      base::OnceCallback<void(int, base::SharedRef<PolicyManagerInterface>)>;

  PolicyFetcher() = default;
  PolicyFetcher(const PolicyFetcher&) = delete;
  PolicyFetcher& operator=(const PolicyFetcher&) = delete;

  // Starts the one fetch; `callback` runs exactly once, on the calling
  // sequence. A second call before it has run is a programming error.
  virtual void FetchPolicies(int reason, Callback callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<PolicyFetcher>;
  virtual ~PolicyFetcher() = default;
};

// Makes the fetcher of one refresh from the persisted data, the
// machine-managed override and the fetch time-out.
using PolicyFetcherFactory =
    base::RepeatingCallback<base::SharedRef<PolicyFetcher>(
        base::SharedRef<PolicyPersistedData> persisted_data,
        std::optional<bool> override_is_managed_device,
        base::TimeDelta timeout)>;

// `callback` wrapped to run exactly once on the calling sequence: with what
// the wrapper is run with; or with kErrorPolicyFetchNoAnswer and no source
// when `timeout` passes first (a run once it has passed gets that too,
// whether or not the time-out's task has run yet), or when the wrapper is
// destroyed unrun. Runs after the first are dropped.
PolicyFetcher::Callback MakeTimedCallback(PolicyFetcher::Callback callback,
                                          base::TimeDelta timeout);

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_POLICY_FETCHER_H_
