// The signed form of RequestSender::Send, apart from the sending itself: the
// verification keys, their choice by URL and the client update protocol
// signer (with the crypto library behind it) are only linked by a program
// that sends signed requests; one that only pings (SendUnsigned) has none of
// them.
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/time.h"
#include "brisel/updater/deployment_settings.h"
#include "components/update_client/cup_signer.h"
#include "components/update_client/request_sender.h"
#include "components/update_client/update_client_metrics.h"
#include "url/url.h"

namespace update_client {

namespace {

// Compared with the whole path, so a longer path or "/update" does not match and such a URL gets a
// default key.
constexpr char kReleasePath[] = "/api/v1/update";

// A setting that is not valid hex stops the program here instead of yielding a partial key.
std::vector<uint8_t> BytesOf(std::string_view hex) {
  std::vector<uint8_t> bytes;
  CHECK(base::HexStringToBytes(hex, &bytes));
  return bytes;
}

// Not owned, and a plain pointer without a lock: change it only while no send may be signing on
// another thread.
const CupKeys* g_keys_for_testing = nullptr;

// Looked up anew at each signing, so a change of keys takes effect from the next attempt on.
const CupKeys& CurrentKeys() {
  return g_keys_for_testing ? *g_keys_for_testing
                            : RequestSender::BuiltInCupKeys();
}

// A fresh signer for each attempt, with the key its URL calls for.
class CupRequestSigning : public RequestSigning {
 public:
  std::string SignRequest(const url::Url& url,
                          const std::string& request_body) override {
    const CupKeys& keys = CurrentKeys();
    const std::string host = url.ComponentText(url::UrlPart::kHost);
    // The same host and path over plain http does not count as a release URL and falls through to
    // a default key.
    const bool release_path =
        url.SchemeIs("https") &&
        url.ComponentText(url::UrlPart::kPath) == kReleasePath;
    // Version and key must change together: the version becomes the key id in the query, which
    // tells the server which key will check its proof.
    int32_t key_version = keys.default_key_version;
    const std::vector<uint8_t>* key = &keys.default_key;
    // Tested first, so if both release hosts were the same the production key would win.
    if (release_path && host == keys.production_release_host) {
      key_version = keys.production_release_key_version;
      key = &keys.production_release_key;
    } else if (release_path && host == keys.staging_release_host) {
      key_version = keys.staging_release_key_version;
      key = &keys.staging_release_key;
    } else if (base::FeatureList::IsEnabled(base::features::kPqcCupSigning)) {
      // Reached only by URLs outside the release hosts, so the feature never replaces a release
      // key.
      key_version = keys.default_pq_key_version;
      key = &keys.default_pq_key;
    }
    // The old signer is gone before the new one is built; the assignment alone would destroy it
    // only afterwards.
    signer_.reset();
    signer_ = std::make_unique<CupSigner>(key_version, *key);
    return signer_->SignRequest(request_body);
  }

  bool ValidateResponse(std::string_view response_body,
                        std::string_view server_proof) override {
    // A proof can only be checked against a signed attempt, so SignRequest must have run before.
    CHECK(signer_);
    const base::TimeTicks start = base::TimeTicks::Now();
    const bool valid = signer_->ValidateResponse(response_body, server_proof);
    metrics::LogCupValidation(valid);
    metrics::LogCupValidationDuration(base::TimeTicks::Now() - start);
    return valid;
  }

 private:
  // Null until the first SignRequest, then the signer of the latest attempt only.
  std::unique_ptr<CupSigner> signer_;
};

}  // namespace

CupKeys::CupKeys() = default;
CupKeys::CupKeys(const CupKeys&) = default;
CupKeys& CupKeys::operator=(const CupKeys&) = default;
CupKeys::~CupKeys() = default;

// static
const CupKeys& RequestSender::BuiltInCupKeys() {
  // Built once, on first use, and never deleted, so the returned reference holds until the process
  // ends.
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
  // Keeps the pointer, not a copy: `keys` must outlive its use, and later edits to it are seen by
  // the next signing.
  g_keys_for_testing = keys;
}

base::OnceClosure RequestSender::Send(
    const std::vector<url::Url>& urls,
    const std::map<std::string, std::string>& request_extra_headers,
    const std::string& request_body,
    bool use_signing,
    bool cup_optional,
    RequestSenderCallback request_sender_callback) {
  // Each signed send gets a signing of its own, so sends running side by side do not share a
  // signer.
  return SendWith(use_signing ? std::make_unique<CupRequestSigning>() : nullptr,
                  cup_optional, urls, request_extra_headers, request_body,
                  std::move(request_sender_callback));
}

}  // namespace update_client
