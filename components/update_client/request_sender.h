// Posts one update-protocol request body to a list of server URLs, one at a
// time, until one answers. Signed requests carry a fresh proof request per
// attempt, with the verification key chosen by the URL, and the server's
// proof is checked on the answer (enforced, or only logged when optional).
// The body goes out and comes back opaque: building and parsing it is the
// callers' business.
#ifndef COMPONENTS_UPDATE_CLIENT_REQUEST_SENDER_H_
#define COMPONENTS_UPDATE_CLIENT_REQUEST_SENDER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "url/url.h"

namespace updater {
class NetworkFetcher;
class NetworkFetcherFactory;
}  // namespace updater

namespace update_client {

// The verification keys (DER SubjectPublicKeyInfo) with their key versions,
// and the release hosts they belong to.
struct CupKeys {
  CupKeys();
  CupKeys(const CupKeys&);
  CupKeys& operator=(const CupKeys&);
  ~CupKeys();

  std::string production_release_host;
  std::string staging_release_host;
  std::vector<uint8_t> production_release_key;
  int32_t production_release_key_version = 2;
  std::vector<uint8_t> staging_release_key;
  int32_t staging_release_key_version = 1;
  std::vector<uint8_t> default_key;
  int32_t default_key_version = 16;
  std::vector<uint8_t> default_pq_key;  // ML-DSA-44
  int32_t default_pq_key_version = 16;
};

// The signing of a signed send: the query each attempt's URL gets, and the
// check of the answer's proof. RequestSender::Send makes it
// (request_sender_signing.cc); nothing else needs to.
class RequestSigning {
 public:
  virtual ~RequestSigning() = default;
  // Signs an attempt of `request_body` to `url`: the query to add.
  virtual std::string SignRequest(const url::Url& url,
                                  const std::string& request_body) = 0;
  // Whether `server_proof` proves `response_body` the answer to the last
  // signed attempt.
  virtual bool ValidateResponse(std::string_view response_body,
                                std::string_view server_proof) = 0;
};

class RequestSender : public base::ThreadSafeRefCounted<RequestSender> {
 public:
  // (error, response body, retry-after seconds). The error is 0, an HTTP
  // status other than 200, a negative network error, or a protocol or
  // service error code; the retry-after is -1 or 0 when the server set none.
  using RequestSenderCallback = base::OnceCallback<
      void(int error, std::string response, int retry_after)>;

  // A network error of our own for an exchange that ended without any HTTP
  // status and without a network error of the fetcher's: it is a failure,
  // never a success (HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR)).
  static constexpr int kNetErrorNoResponse = static_cast<int>(0x80072EFEu);

  explicit RequestSender(
      base::SharedRef<updater::NetworkFetcherFactory> fetcher_factory);
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  // Runs at most one attempt at once; the callback always runs from a posted
  // task, once. The returned closure cancels the send.
  base::OnceClosure Send(
      const std::vector<url::Url>& urls,
      const std::map<std::string, std::string>& request_extra_headers,
      const std::string& request_body,
      bool use_signing,
      bool cup_optional,
      RequestSenderCallback request_sender_callback);
  // Send without signing, as Send with `use_signing` false does; a program
  // that only sends this way links none of the signing (the keys, the
  // signer, the crypto library).
  base::OnceClosure SendUnsigned(
      const std::vector<url::Url>& urls,
      const std::map<std::string, std::string>& request_extra_headers,
      const std::string& request_body,
      RequestSenderCallback request_sender_callback);

  // `url` with `query_params` after its query and a "&", or as its whole
  // query when it has none.
  static url::Url BuildUpdateUrl(const url::Url& url,
                                 std::string_view query_params);

  // The keys built into the program.
  static const CupKeys& BuiltInCupKeys();
  // Makes every sender of the process use `keys` (not owned) while set;
  // nullptr returns to the built-in ones.
  static void SetCupKeysForTesting(const CupKeys* keys);

 private:
  friend class base::ThreadSafeRefCounted<RequestSender>;
  virtual ~RequestSender();

  // `signing` null: unsigned.
  base::OnceClosure SendWith(
      std::unique_ptr<RequestSigning> signing,
      bool cup_optional,
      const std::vector<url::Url>& urls,
      const std::map<std::string, std::string>& request_extra_headers,
      const std::string& request_body,
      RequestSenderCallback request_sender_callback);
  void SendInternal();
  void OnResponseStarted(int response_code, int64_t content_length);
  void OnNetworkFetcherComplete(url::Url attempted_url,
                                std::optional<std::string> response_body,
                                int net_error,
                                std::string header_etag,
                                std::string header_x_cup_server_proof,
                                std::string header_set_cookie,
                                int64_t xheader_retry_after_sec);
  void SendInternalComplete(int error,
                            std::string response_body,
                            std::string header_etag,
                            std::string header_x_cup_server_proof,
                            std::string header_set_cookie,
                            int retry_after_sec);
  void HandleSendError(int error, int retry_after_sec);
  void Cancel();
  RequestSenderCallback TakeRequestSenderCallback();
  // Posts the caller's callback with the result.
  void PostResult(int error, std::string response, int retry_after_sec);

  // Destroyed in the reverse order: signing, fetcher, callback, body,
  // headers, URLs, factory.
  base::SharedRef<updater::NetworkFetcherFactory> fetcher_factory_;
  std::vector<url::Url> urls_;
  std::map<std::string, std::string> request_extra_headers_;
  std::string request_body_;
  bool cup_optional_ = false;
  RequestSenderCallback request_sender_callback_;
  size_t current_url_ = 0;
  std::unique_ptr<updater::NetworkFetcher> network_fetcher_;
  std::unique_ptr<RequestSigning> signing_;
  int response_code_ = -1;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_REQUEST_SENDER_H_
