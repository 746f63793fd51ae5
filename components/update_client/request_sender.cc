#include "components/update_client/request_sender.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/time/time.h"
#include "brisel/updater/deployment_settings.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/cup_signer.h"
#include "components/update_client/update_client_metrics.h"
#include "url/url_normalization.h"

namespace update_client {

namespace {

// Codes of the update client's error tables that a send can end with.
constexpr int kErrorCancelled = 3;  // ServiceError::CANCELLED
constexpr int kErrorResponseNotTrusted = -10000;
constexpr int kErrorMissingUrls = -10002;
constexpr int kErrorUrlFetcherFailed = -10005;

// A server may ask for a pause of at most one day.
constexpr int kMaxRetryAfterSec = 24 * 60 * 60;

constexpr char kReleasePath[] = "/api/v1/update";

std::vector<uint8_t> BytesOf(std::string_view hex) {
  std::vector<uint8_t> bytes;
  CHECK(base::HexStringToBytes(hex, &bytes));
  return bytes;
}

const CupKeys* g_keys_for_testing = nullptr;

const CupKeys& CurrentKeys() {
  return g_keys_for_testing ? *g_keys_for_testing
                            : RequestSender::BuiltInCupKeys();
}

std::string UrlText(const url::Url& url) {
  return url.IsValid() ? url.UrlSpec() : std::string("(invalid)");
}

}  // namespace

CupKeys::CupKeys() = default;
CupKeys::CupKeys(const CupKeys&) = default;
CupKeys& CupKeys::operator=(const CupKeys&) = default;
CupKeys::~CupKeys() = default;

// static
const CupKeys& RequestSender::BuiltInCupKeys() {
  static const CupKeys* const keys = [] {
    auto* keys = new CupKeys();
    // Public keys only; the private halves are the update servers' own.
    keys->production_release_host =
        updater::deployment::kCupProductionReleaseHost;
    keys->staging_release_host = updater::deployment::kCupStagingReleaseHost;
    keys->production_release_key =
        BytesOf(updater::deployment::kCupProductionReleaseKeyHex);
    keys->production_release_key_version =
        updater::deployment::kCupProductionReleaseKeyVersion;
    keys->staging_release_key =
        BytesOf(updater::deployment::kCupStagingReleaseKeyHex);
    keys->staging_release_key_version =
        updater::deployment::kCupStagingReleaseKeyVersion;
    keys->default_key = BytesOf(updater::deployment::kCupDefaultKeyHex);
    keys->default_key_version = updater::deployment::kCupDefaultKeyVersion;
    keys->default_pq_key = BytesOf(updater::deployment::kCupDefaultPqKeyHex);
    keys->default_pq_key_version = updater::deployment::kCupDefaultPqKeyVersion;
    return keys;
  }();
  return *keys;
}

// static
void RequestSender::SetCupKeysForTesting(const CupKeys* keys) {
  g_keys_for_testing = keys;
}

RequestSender::RequestSender(
    base::SharedRef<updater::NetworkFetcherFactory> fetcher_factory)
    : fetcher_factory_(std::move(fetcher_factory)) {}

RequestSender::~RequestSender() = default;

base::OnceClosure RequestSender::Send(
    const std::vector<url::Url>& urls,
    const std::map<std::string, std::string>& request_extra_headers,
    const std::string& request_body,
    bool use_signing,
    bool cup_optional,
    RequestSenderCallback request_sender_callback) {
  urls_ = urls;
  request_extra_headers_ = request_extra_headers;
  request_body_ = request_body;
  use_signing_ = use_signing;
  cup_optional_ = cup_optional;
  request_sender_callback_ = std::move(request_sender_callback);
  if (urls_.empty()) {
    HandleSendError(kErrorMissingUrls, 0);
    return base::BindOnce([] {});
  }
  current_url_ = 0;
  SendInternal();
  return base::BindOnce(&RequestSender::Cancel,
                        base::SharedRef<RequestSender>(this));
}

// static
url::Url RequestSender::BuildUpdateUrl(const url::Url& url,
                                       std::string_view query_params) {
  std::string query;
  if (url.parts().query.is_present()) {
    query = url.ComponentText(url::UrlPart::kQuery) + "&";
  }
  query += query_params;
  CHECK_LE(query.size(),
           static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  url::UrlReplacements replacements;
  replacements.Set(url::UrlPart::kQuery, query);
  return url.ReplaceComponents(replacements);
}

void RequestSender::SendInternal() {
  CHECK_LT(current_url_, urls_.size());
  CHECK(urls_[current_url_].IsValid());
  url::Url url = urls_[current_url_];
  VLOG(2) << "url: " << url.UrlSpec();

  if (use_signing_) {
    const CupKeys& keys = CurrentKeys();
    const std::string host = url.ComponentText(url::UrlPart::kHost);
    const bool release_path =
        url.SchemeIs("https") &&
        url.ComponentText(url::UrlPart::kPath) == kReleasePath;
    int32_t key_version = keys.default_key_version;
    const std::vector<uint8_t>* key = &keys.default_key;
    if (release_path && host == keys.production_release_host) {
      key_version = keys.production_release_key_version;
      key = &keys.production_release_key;
    } else if (release_path && host == keys.staging_release_host) {
      key_version = keys.staging_release_key_version;
      key = &keys.staging_release_key;
    } else if (base::FeatureList::IsEnabled(base::features::kPqcCupSigning)) {
      key_version = keys.default_pq_key_version;
      key = &keys.default_pq_key;
    }
    signer_.reset();
    signer_ = std::make_unique<CupSigner>(key_version, *key);
    url = BuildUpdateUrl(url, signer_->SignRequest(request_body_));
  }
  if (!url.IsValid()) {
    VLOG(2) << "url is not valid.";
  }
  FERROW_LOG(INFO) << "Sending Tarqa request: " << request_body_;

  // Cancelled: no attempt starts any more.
  if (!fetcher_factory_) {
    return;
  }
  network_fetcher_ = fetcher_factory_->Create();
  if (!network_fetcher_) {
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&RequestSender::SendInternalComplete,
                       base::SharedRef<RequestSender>(this),
                       kErrorUrlFetcherFailed, std::string(), std::string(),
                       std::string(), std::string(), 0));
    return;
  }
  response_code_ = -1;
  network_fetcher_->PostRequest(
      url, request_body_, "application/json", request_extra_headers_,
      base::BindOnce(&RequestSender::OnResponseStarted,
                     base::SharedRef<RequestSender>(this)),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(&RequestSender::OnNetworkFetcherComplete,
                     base::SharedRef<RequestSender>(this), url));
}

void RequestSender::OnResponseStarted(int response_code,
                                      int64_t /*content_length*/) {
  response_code_ = response_code;
}

void RequestSender::OnNetworkFetcherComplete(
    url::Url attempted_url,
    std::optional<std::string> response_body,
    int net_error,
    std::string header_etag,
    std::string header_x_cup_server_proof,
    std::string header_set_cookie,
    int64_t xheader_retry_after_sec) {
  VLOG(1) << "Request completed from url: " << UrlText(attempted_url);

  int error = 0;
  if (net_error == 0 && response_code_ == 200) {
    error = 0;
  } else if (response_code_ != -1) {
    error = response_code_;
  } else if (net_error != 0) {
    error = net_error;
  } else {
    // No status and no network error: the exchange still did not succeed.
    LOG(ERROR) << "No HTTP status was received from " << UrlText(attempted_url)
               << "; reporting network error " << kNetErrorNoResponse << ".";
    error = kNetErrorNoResponse;
  }

  int retry_after_sec = -1;
  if (attempted_url.SchemeIsCryptographic() && error >= 0) {
    const int64_t saturated = std::clamp<int64_t>(
        xheader_retry_after_sec, std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max());
    retry_after_sec = std::min(static_cast<int>(saturated), kMaxRetryAfterSec);
  }

  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(&RequestSender::SendInternalComplete,
                                base::SharedRef<RequestSender>(this), error,
                                response_body.value_or(std::string()),
                                std::move(header_etag),
                                std::move(header_x_cup_server_proof),
                                std::move(header_set_cookie), retry_after_sec));
}

void RequestSender::SendInternalComplete(int error,
                                         std::string response_body,
                                         std::string header_etag,
                                         std::string header_x_cup_server_proof,
                                         std::string /*header_set_cookie*/,
                                         int retry_after_sec) {
  FERROW_LOG(INFO) << "Tarqa response received: " << response_body;
  if (error != 0) {
    FERROW_LOG(INFO) << "Tarqa send error: " << error;
  } else if (!use_signing_) {
    FERROW_VLOG(1) << "CUP is not used for this request.";
    PostResult(0, std::move(response_body), retry_after_sec);
    return;
  } else {
    CHECK(signer_);
    const std::string& proof = header_x_cup_server_proof.empty()
                                   ? header_etag
                                   : header_x_cup_server_proof;
    const base::TimeTicks start = base::TimeTicks::Now();
    const bool valid = signer_->ValidateResponse(response_body, proof);
    metrics::LogCupValidation(valid);
    metrics::LogCupValidationDuration(base::TimeTicks::Now() - start);
    if (valid) {
      FERROW_VLOG(1) << "CUP response is trusted.";
      PostResult(0, std::move(response_body), retry_after_sec);
      return;
    }
    if (cup_optional_) {
      FERROW_LOG(WARNING) << "CUP response is untrusted but not enforced.";
      PostResult(0, std::move(response_body), retry_after_sec);
      return;
    }
    FERROW_LOG(ERROR) << "CUP response is untrusted.";
    error = kErrorResponseNotTrusted;
  }

  // The server asked for a pause: no other URL is tried.
  if (retry_after_sec > 0) {
    HandleSendError(error, retry_after_sec);
    return;
  }
  ++current_url_;
  if (current_url_ >= urls_.size() ||
      !base::CurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce(&RequestSender::SendInternal,
                                    base::SharedRef<RequestSender>(this)))) {
    HandleSendError(error, retry_after_sec);
  }
}

void RequestSender::HandleSendError(int error, int retry_after_sec) {
  VLOG(2) << "HandleSendError";
  PostResult(error, std::string(), retry_after_sec);
}

void RequestSender::Cancel() {
  HandleSendError(kErrorCancelled, 0);
  network_fetcher_.reset();
  fetcher_factory_.reset();
}

RequestSender::RequestSenderCallback
RequestSender::TakeRequestSenderCallback() {
  VLOG(2) << "TakeRequestSenderCallback";
  RequestSenderCallback callback = std::move(request_sender_callback_);
  request_sender_callback_ = base::BindOnce([](int, std::string, int) {});
  return callback;
}

void RequestSender::PostResult(int error,
                               std::string response,
                               int retry_after_sec) {
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(TakeRequestSenderCallback(), error,
                                std::move(response), retry_after_sec));
}

}  // namespace update_client
