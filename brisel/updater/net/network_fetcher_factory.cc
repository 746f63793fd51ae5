/*
 * Makes the updater's network fetchers on top of one WinHTTP session, which is opened when the
 * factory is constructed. The constructor settles the proxy configuration first, because the
 * session is opened with its access type and proxy, and in the system scope it tries to open the
 * session as the logged-on user. Create() then gives each fetcher the shared session and proxy
 * configuration and wraps it twice: an adapter turns WinHTTP's bare completion into the callbacks
 * of the updater's interface, and an event-logging fetcher goes around that. The connection-cost
 * query at the end stands apart and uses no session.
 */
#include "brisel/updater/net/network_fetcher_factory.h"

#include <windows.h>

#include <ios>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/weak_ref.h"
#include "base/native_library.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/net/event_logging_network_fetcher.h"
#include "brisel/updater/net/network_exchange_reporter.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/util/win_util.h"
#include "components/winhttp/net_util.h"
#include "components/winhttp/network_fetcher.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/scoped_hinternet.h"
#include "url/url.h"

namespace updater {
namespace {

// NL_NETWORK_CONNECTIVITY_HINT of netioapi.h.
struct ConnectivityHint {
  // Windows fills this structure through a pointer, so the order and types of the fields must stay
  // those of its own declaration.
  int32_t connectivity_level;
  int32_t connectivity_cost;
  BOOLEAN approaching_data_limit;
  BOOLEAN over_data_limit;
  BOOLEAN roaming;
};
using GetNetworkConnectivityHintFunction =
    LONG(WINAPI*)(ConnectivityHint* hint);

// A header of the finished exchange as UTF-8; empty when it is absent.
std::string ReadHeader(const winhttp::WinHttpNetworkFetcher& fetcher,
                       const wchar_t* name) {
  std::wstring value;
  return SUCCEEDED(fetcher.ReadHeaderText(name, &value))
             ? base::ConvertWideToUTF8(value)
             : std::string();
}

// "X-Retry-After" in seconds; -1 when absent or not a decimal number.
int64_t ReadRetryAfter(const winhttp::WinHttpNetworkFetcher& fetcher) {
  // The whole text must be a number: "3600" gives 3600, while "60s" and the empty text of an
  // absent header both give -1.
  int seconds = 0;
  return base::StringToInt(ReadHeader(fetcher, L"X-Retry-After"), &seconds)
             ? seconds
             : -1;
}

// Adapts a WinHTTP fetcher to the updater's interface. The caller's completion callback waits in a
// member while the WinHTTP fetcher gets a weakly bound method of this class; that method collects
// the results from the fetcher and runs the stored callback. There is one slot for each kind of
// request, so a second POST started before the first completes would overwrite its callback.
class UpdaterNetworkFetcher : public NetworkFetcher {
 public:
  UpdaterNetworkFetcher(
      base::SharedRef<winhttp::WinHttpNetworkFetcher> network_fetcher,
      std::unique_ptr<NetworkExchangeReporter> reporter)
      : network_fetcher_(std::move(network_fetcher)),
        reporter_(std::move(reporter)) {}
  UpdaterNetworkFetcher(const UpdaterNetworkFetcher&) = delete;
  UpdaterNetworkFetcher& operator=(const UpdaterNetworkFetcher&) = delete;
  ~UpdaterNetworkFetcher() override = default;

  void PostRequest(
      const url::Url& url,
      const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& post_additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) override {
    VLOG(2) << "PostRequest";
    // Stored before the request goes out, so that the completion finds it however early it comes.
    post_request_complete_callback_ = std::move(post_request_complete_callback);
    // The reporter must hear of the start before the request can end.
    Start(url);
    network_fetcher_->PostRequest(
        url, post_data, content_type, post_additional_headers,
        std::move(response_started_callback), std::move(progress_callback),
        base::BindOnce(&UpdaterNetworkFetcher::PostRequestComplete,
                       weak_factory_.GetWeakRef()));
  }

  base::OnceClosure DownloadToFile(
      const url::Url& url,
      const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback)
      override {
    VLOG(2) << "DownloadToFile";
    download_to_file_complete_callback_ =
        std::move(download_to_file_complete_callback);
    Start(url);
    // The closure handed back is the WinHTTP fetcher's own; this class adds nothing to an abort.
    return network_fetcher_->DownloadToFile(
        url, file_path, std::move(response_started_callback),
        std::move(progress_callback),
        base::BindOnce(&UpdaterNetworkFetcher::DownloadToFileComplete,
                       weak_factory_.GetWeakRef()));
  }

 private:
  void Start(const url::Url& url) {
    if (reporter_) {
      reporter_->Started(url);
    }
  }

  // Reads all results and reports the exchange before it runs the caller's callback, because that
  // callback may destroy this fetcher. Nothing here may touch a member after it has run.
  void PostRequestComplete(int value) {
    VLOG(2) << "PostRequestComplete"
            << ": response code=" << value;
    const std::string cup_server_proof =
        ReadHeader(*network_fetcher_, L"X-Cup-Server-Proof");
    const std::string etag = ReadHeader(*network_fetcher_, L"ETag");
    const std::string set_cookie = ReadHeader(*network_fetcher_, L"Set-Cookie");
    // After a net error without a response there are no headers to read: the texts are then empty
    // and this is -1.
    const int64_t retry_after = ReadRetryAfter(*network_fetcher_);
    LogEvent(value);
    // The callback is moved out when it runs, so a second completion would stop here.
    CHECK(post_request_complete_callback_);
    std::move(post_request_complete_callback_)
        .Run(network_fetcher_->GetResponseBody(),
             network_fetcher_->GetNetError(), etag, cup_server_proof,
             set_cookie, retry_after);
  }

  // Keeps the same order as the POST completion: report first, then run the callback, after which
  // this object may be gone.
  void DownloadToFileComplete(int value) {
    VLOG(2) << "DownloadToFileComplete";
    LogEvent(value);
    CHECK(download_to_file_complete_callback_);
    std::move(download_to_file_complete_callback_)
        .Run(network_fetcher_->GetNetError(),
             network_fetcher_->GetContentSize());
  }

  void LogEvent(int value) {
    if (reporter_) {
      reporter_->Finished(*network_fetcher_, value);
    }
  }

  const base::SharedRef<winhttp::WinHttpNetworkFetcher> network_fetcher_;
  // Null when the factory sends no telemetry.
  const std::unique_ptr<NetworkExchangeReporter> reporter_;
  DownloadToFileCompleteCallback download_to_file_complete_callback_;
  PostRequestCompleteCallback post_request_complete_callback_;
  // Last, so that it is destroyed first: no weakly bound completion can then reach a
  // half-destroyed object.
  base::WeakRefFactory<UpdaterNetworkFetcher> weak_factory_{this};
};

// The name the policy service gives cloud policy, which arrives through
// device management.
constexpr char kCloudPolicySource[] = "Device Management";

// Names where the proxy policy comes from: only cloud policy is called so.
void LogPolicyProxySource(const std::string& source) {
  if (source == kCloudPolicySource) {
    VLOG(1) << "Using cloud policy configuration for proxy.";
  } else if (source.empty()) {
    VLOG(1) << "Using policy configuration for proxy.";
  } else {
    VLOG(1) << "Using policy configuration for proxy from " << source << ".";
  }
}

}  // namespace

// The state every fetcher of one factory shares.
class NetworkFetcherImpl {
 public:
  NetworkFetcherImpl(
      std::optional<PolicyProxyConfiguration> policy_proxy_configuration,
      std::unique_ptr<NetworkExchangeReporterSource> reporters)
      : reporters_(std::move(reporters)) {
    // A configuration that is present but empty still counts as policy: it takes this branch and
    // not the automatic one. An absent PAC URL or proxy becomes an empty string.
    if (policy_proxy_configuration) {
      LogPolicyProxySource(policy_proxy_configuration->source);
      proxy_configuration_ = base::SharedRef<winhttp::ProxyConfiguration>(
          new winhttp::ProxyConfiguration(
              {policy_proxy_configuration->proxy_auto_detect,
               base::ConvertUTF8ToWide(
                   policy_proxy_configuration->proxy_pac_url.value_or("")),
               base::ConvertUTF8ToWide(
                   policy_proxy_configuration->proxy_url.value_or("")),
               std::wstring()}));
    } else {
      VLOG(1) << "Using the auto proxy configuration.";
      proxy_configuration_ = base::SharedRef<winhttp::ProxyConfiguration>(
          new winhttp::AutoProxyConfiguration());
    }

    // Only the session's creation runs as the logged-on user: the session,
    // and with it the automatic proxy settings, is then that user's.
    bool impersonated = false;
    if (GetUpdaterScope() == UpdaterScope::kSystem) {
      // The identity is the system's until impersonation has worked. A missing token or a failed
      // impersonation is only logged, and the session is then opened as the system.
      network_identity_ = NetworkSessionIdentity::kSystem;
      std::optional<base::win::ScopedHandle> token = GetLoggedOnUserToken();
      if (!token) {
        VLOG(2) << "Impl"
                << ": GetLoggedOnUserToken failed";
      } else {
        // The error is read at once, before another call can replace it. Impersonation belongs to
        // the thread and not to `token`, which is closed before the session is opened.
        const HRESULT hr = ::ImpersonateLoggedOnUser(token->Get())
                               ? S_OK
                               : winhttp::HResultFromLastError();
        VLOG(2) << "Impl"
                << ": Successfully got logged on user token. Impersonate "
                   "result: "
                << std::hex << static_cast<uint32_t>(hr);
        if (SUCCEEDED(hr)) {
          impersonated = true;
          network_identity_ = NetworkSessionIdentity::kUser;
        }
      }
    }

    // Has to stay between the impersonation above and the revert below, and after the proxy
    // configuration that it reads.
    session_ = winhttp::SharedSessionHandle::Open(
        {base::ConvertUTF8ToWide(
             GetUpdaterUserAgent(base::Version(kUpdaterVersion))),
         static_cast<uint32_t>(proxy_configuration_->access_type()),
         proxy_configuration_->proxy(), proxy_configuration_->proxy_bypass()});
    // Not fatal here: the factory lives on without a session, and Create() returns null on every
    // call.
    if (!session_) {
      VLOG(2) << "Failed to create a winhttp session.";
    }

    if (impersonated) {
      // If the revert failed, the thread would go on acting as the user, so the process ends
      // instead.
      CHECK(::RevertToSelf());
    }
  }
  NetworkFetcherImpl(const NetworkFetcherImpl&) = delete;
  NetworkFetcherImpl& operator=(const NetworkFetcherImpl&) = delete;

  // Each call makes a new WinHTTP fetcher, as a fetcher serves one exchange; the session and the
  // proxy configuration are shared.
  std::unique_ptr<NetworkFetcher> Create() const {
    if (!session_) {
      return nullptr;
    }
    return std::make_unique<EventLoggingNetworkFetcher>(
        std::make_unique<UpdaterNetworkFetcher>(
            base::SharedRef<winhttp::WinHttpNetworkFetcher>(
                new winhttp::WinHttpNetworkFetcher(session_,
                                                   proxy_configuration_)),
            reporters_ ? reporters_->Make(network_identity_) : nullptr));
  }

 private:
  base::SharedRef<winhttp::ProxyConfiguration> proxy_configuration_;
  const std::unique_ptr<NetworkExchangeReporterSource> reporters_;
  base::SharedRef<winhttp::SharedSessionHandle> session_;
  // Told to each reporter. The constructor changes it only in the system scope.
  NetworkSessionIdentity network_identity_ = NetworkSessionIdentity::kUser;
};

// The null reporter source comes first in the argument list, which selects the private constructor
// below.
NetworkFetcherFactory::NetworkFetcherFactory(
    std::optional<PolicyProxyConfiguration> policy_proxy_configuration)
    : NetworkFetcherFactory(nullptr, std::move(policy_proxy_configuration)) {}

NetworkFetcherFactory::NetworkFetcherFactory(
    std::unique_ptr<NetworkExchangeReporterSource> reporters,
    std::optional<PolicyProxyConfiguration> policy_proxy_configuration)
    : impl_(std::make_unique<NetworkFetcherImpl>(
          std::move(policy_proxy_configuration),
          std::move(reporters))) {}

// Defined here because the owning pointer needs the complete NetworkFetcherImpl to delete it.
NetworkFetcherFactory::~NetworkFetcherFactory() = default;

std::unique_ptr<NetworkFetcher> NetworkFetcherFactory::Create() const {
  return impl_->Create();
}

std::optional<int32_t> GetNetworkConnectivityCostHint() {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  // Looked up once, on the first call. A null result is kept as well, so a system without the
  // function gives no hint on later calls either. The pointer stays in use for the life of the
  // process, so the library must not be unloaded.
  static const GetNetworkConnectivityHintFunction get_hint = [] {
    HMODULE module = base::PinSystemLibrary(L"iphlpapi.dll", nullptr);
    return module ? reinterpret_cast<GetNetworkConnectivityHintFunction>(
                        ::GetProcAddress(module, "GetNetworkConnectivityHint"))
                  : nullptr;
  }();
  if (!get_hint) {
    VLOG(1) << "Failed to lookup GetNetworkConnectivityHint";
    return std::nullopt;
  }
  ConnectivityHint hint = {};
  const LONG status = get_hint(&hint);
  // The function returns a Windows error code, where 0 is success.
  if (status != 0) {
    VLOG(1) << "GetNetworkConnectivityHint failed with status " << status;
    return std::nullopt;
  }
  return hint.connectivity_cost;
}

}  // namespace updater
