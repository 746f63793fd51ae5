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

constexpr int32_t kProductionReleaseKeyVersion = 2;
constexpr int32_t kStagingReleaseKeyVersion = 1;
constexpr int32_t kDefaultKeyVersion = 16;

// Public keys only; the private halves are the update servers' own.
constexpr char kProductionReleaseKeyHex[] =
    "3059301306072a8648ce3d020106082a8648ce3d030107034200046f932469431ac6e996"
    "55b2d87045760a7d4f088e1aa655aa8a8ec843fdf035c1b703e70e0a56863db12ddf8a30"
    "e38cc5e44e80b857d806c87e9def72f32f32ab";
constexpr char kStagingReleaseKeyHex[] =
    "3059301306072a8648ce3d020106082a8648ce3d030107034200041a087a2d3a799a834e"
    "ef064bd174f578a00f70a4d58cba585853cd122a47b96e01dfd23a9b49f4c2b0ad08e6bd"
    "7e868d254e4df224ca9b70856759bd87a8f2cf";
constexpr char kDefaultKeyHex[] =
    "3059301306072a8648ce3d020106082a8648ce3d030107034200043532a6f24c171f880f"
    "9e76535ff4c509a0f725e9d0bdf61ad05a5c90386bd51d8957b7afce9da299537305851c"
    "70c501b62f37c3dfe2c7896b532769dbc081f9";
constexpr char kDefaultPqKeyHex[] =
    "30820532300b060960864801650304031103820521008a47dc9c56598b486bf966016d81"
    "32ad210b69dd3a6a3b1c3450ee4e4504d3e8c4659ab15f8e42a254de4b698877cc205e2b"
    "2b036a6db397022398ab244d2f6ab121a86132e4b70d36fd8cc4d4cac6f45c4d7df27db1"
    "77688148ee9a9f7647179d4ec9c41bb573ef052182fedde2c96e6bd3695ff3f8a4f84d8c"
    "9cc2073a837b69600098c8e6d3bcaafa5d697dabf3e38483d1bd01278e767f63635e0126"
    "34daeea7d00adc12a26f1b1f28dcacb1738389183c0997a8b3ca7d60d9ddb9f3fd1d4f81"
    "ecc1e41c8f982c2b33545bed86c108afd6586db9b2407c0555cd75825d8285cb3550526e"
    "82abbafc81482a9829208a1cad605a2e3d4dfc82740f615dff2ee08a3320b342178357ac"
    "9cc1ba7727fc2a311d7725a9bcda4e537c1d45df150e25f2b44980d35c5c9caed3a51dc6"
    "cf602c44a24eed4fa88098c2b28feba7f31b17c7f83bc578c5e861f18765f6be79f90b70"
    "bc0e5bbf5de66cdd1d27ecb80d1d01579bf0bf6b77cde52b18b19b850591c7d7ad19ed98"
    "c43a2f0ed9926972758c4c850b318f938705d1c778522f6e56cd35e056a1ae358c33407f"
    "731b73dff9ab7ee42625e9ee24150a640c3887926562f2fd8c9824dadc03555587eec6ac"
    "bc6fb20055deaeec2d0f75df166076a01bf62b3630b7bfa72721df819fa4b5663063ba89"
    "2b9641f223855f991b6e8246e536776834ab4aafef910ce86470026191af4319e8b920bf"
    "e6333b8cf959670db541f33b415fffbf98208206f381ecd946627196388825911089ff2f"
    "cd5b351232e5b10691e01c3dcc7077f976db7f2211f28ba85dd83770119a11341f634009"
    "e693f3e471f1fcb8ff207b38e09310ba2709bfcc77c5ebd3e582ca2e65ac3beb6596b054"
    "9b66957fb37823ca5722e8cbe5799a218bcd9e647da333a16c1a0fe40fbdc76f677a1e77"
    "5a61e85844a4f17c7627da622b488dd50cdb36e915e26836828d2e836f835bb90fc8e173"
    "0065343b3ce5ef2d690aed9849f2cbabb91d9b5fa0a0b8f8c3aa5ef141db12bd7012dda4"
    "1d1c6777f59ca5d0e03d1121731283e47d501729a1e6c088397419208fef5141b252291a"
    "895a0b2377c71ed14e21d6f407c3858d99bdf7b0a497be9e1940ad061dcded7763468e66"
    "35870391e7f2832a947f12924152bc32a8d1855d59add3fd7c0cc63ccd4476760dde88e9"
    "43207c9f54f6db794c6ac3af79d06877e62ea87523f0cccfa5e778c580eaea0b9d11724a"
    "25bb713ec080ed214b45214db43fd852d539df56364634d1c13a739e51ee65671cc7d0bc"
    "676cf4f663f1d30ecab0bb1a21fdc12f07a802f2c614657a89593e9b6b8b575bb0346bc1"
    "620f7f34451962d4be12c3168c35069017c56852238ebcffcf71f4a578ff716a231aa16c"
    "54b41a2134ba00da1a4127d8170ad4727ebea1f022363afc6a31c296b95fe32ae233bb0a"
    "05baa85b28cd729c9827a47f0183f8a72f375f40f61f1cd74f9e5c9c71ff8544fd441918"
    "902d0d86ed30ee62e6869f9ec864cb078a1fddac105d47e9961c4a9fe4e98cc8740b75a0"
    "fb4283e9faeec2c432a013c8bbc59f7fa490eae1c141326c5c1d7a2865e7c68705c82ce1"
    "4b6518c2dfb0c9ee11f295977d5744bc411390d45232ccf0bf2fa98118906ee5aec9c42e"
    "c9a328dbd0087188c7a0d920c97b05ee0ae961fc0da1cc41d80086d91d32b2740927b431"
    "3413ace9a3a78d79253e0f79e97db624ea93e9ce6ed07beaacf4a425842776a7e9455c0b"
    "a39475050a3e2dff859429953ad441bce3d6b1fd3e3b1d9dd1f4508519c930357864cb01"
    "0bf9556d5665a64c8e403594dd40bea509bb26951ce835cdef293889a95d936d463e07d7"
    "4fbd";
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
    keys->production_release_host = "update.quorvia.com";
    keys->staging_release_host = "update-staging.quorvia.com";
    keys->production_release_key = BytesOf(kProductionReleaseKeyHex);
    keys->staging_release_key = BytesOf(kStagingReleaseKeyHex);
    keys->default_key = BytesOf(kDefaultKeyHex);
    keys->default_pq_key = BytesOf(kDefaultPqKeyHex);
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
    int32_t key_version = kDefaultKeyVersion;
    const std::vector<uint8_t>* key = &keys.default_key;
    if (release_path && host == keys.production_release_host) {
      key_version = kProductionReleaseKeyVersion;
      key = &keys.production_release_key;
    } else if (release_path && host == keys.staging_release_host) {
      key_version = kStagingReleaseKeyVersion;
      key = &keys.staging_release_key;
    } else if (base::FeatureList::IsEnabled(base::features::kPqcCupSigning)) {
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
