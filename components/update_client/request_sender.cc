#include "components/update_client/request_sender.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/net/response_excerpt.h"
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
// A signed exchange's answer whose proof did not hold may come from anyone
// on the path: only a 503's pause is believed from it, and for an hour at
// most, so such a party delays the checks by an hour once it has left.
constexpr int kMaxUnprovenRetryAfterSec = 60 * 60;
constexpr int kStatusServiceUnavailable = 503;

std::string UrlText(const url::Url& url) {
  return url.IsValid() ? url.UrlSpec() : std::string("(invalid)");
}

}  // namespace

RequestSender::RequestSender(
    base::SharedRef<updater::NetworkFetcherFactory> fetcher_factory)
    : fetcher_factory_(std::move(fetcher_factory)) {}

RequestSender::~RequestSender() = default;

base::OnceClosure RequestSender::SendUnsigned(
    const std::vector<url::Url>& urls,
    const std::map<std::string, std::string>& request_extra_headers,
    const std::string& request_body,
    RequestSenderCallback request_sender_callback) {
  return SendWith(nullptr, /*cup_optional=*/false, urls, request_extra_headers,
                  request_body, std::move(request_sender_callback));
}

base::OnceClosure RequestSender::SendWith(
    std::unique_ptr<RequestSigning> signing,
    bool cup_optional,
    const std::vector<url::Url>& urls,
    const std::map<std::string, std::string>& request_extra_headers,
    const std::string& request_body,
    RequestSenderCallback request_sender_callback) {
  urls_ = urls;
  request_extra_headers_ = request_extra_headers;
  request_body_ = request_body;
  signing_ = std::move(signing);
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

  if (signing_) {
    url = BuildUpdateUrl(url, signing_->SignRequest(url, request_body_));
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
  } else if (response_code_ == 200) {
    // The status was fine but its body was not (too large, cut short): the
    // network error says what went wrong, "200" would not.
    error = net_error;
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
  // The size and a bounded excerpt: the body comes from outside and its
  // data items may hold an installer's secrets.
  FERROW_LOG(INFO) << "Tarqa response received: "
                   << updater::ResponseLogText(response_body);
  // With signing, an answer whose proof held may pause the updates for a
  // day; any other answer only as a 503 and for an hour (above). An attempt
  // that had no fetcher reached no server and keeps its own value.
  const int server_retry_after_sec = retry_after_sec;
  if (signing_ && error != kErrorUrlFetcherFailed) {
    retry_after_sec = error == kStatusServiceUnavailable
                          ? std::min(retry_after_sec, kMaxUnprovenRetryAfterSec)
                          : -1;
  }
  if (error != 0) {
    FERROW_LOG(INFO) << "Tarqa send error: " << error;
  } else if (!signing_) {
    FERROW_VLOG(1) << "CUP is not used for this request.";
    PostResult(0, std::move(response_body), retry_after_sec);
    return;
  } else {
    const std::string& proof = header_x_cup_server_proof.empty()
                                   ? header_etag
                                   : header_x_cup_server_proof;
    const bool valid = signing_->ValidateResponse(response_body, proof);
    if (valid) {
      FERROW_VLOG(1) << "CUP response is trusted.";
      PostResult(0, std::move(response_body), server_retry_after_sec);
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
