/*
 * Talks to the local test server both as an update client would and as an observer of what it
 * received. PostToServer sends one request and turns the fetcher's callbacks into a single struct.
 * The remaining functions read what the server says about requests, from its log or from the
 * answer body, and fetch its public keys. Failures come back as empty or unset values and not as
 * test failures, so the caller has to check them.
 */
#include "components/update_client/test/update_server_exchange.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/time/time.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "url/url.h"

namespace update_client::test {

ServerAnswer PostToServer(const std::string& url,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  ServerAnswer answer;
  auto factory = base::SharedRef<updater::NetworkFetcherFactory>(
      new updater::NetworkFetcherFactory(std::nullopt, nullptr));
  std::unique_ptr<updater::NetworkFetcher> fetcher = factory->Create();
  if (!fetcher) {
    // Nothing was sent: completed is false and the response code is still -1.
    return answer;
  }
  base::RunLoop run_loop;
  fetcher->PostRequest(
      url::Url(url), body, "application/json", headers,
      base::BindOnce([](ServerAnswer* answer, int code,
                        int64_t) { answer->response_code = code; },
                     &answer),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](ServerAnswer* answer, base::RepeatingClosure quit,
             std::optional<std::string> response_body, int net_error,
             std::string etag, std::string proof, std::string,
             int64_t retry_after) {
            answer->completed = true;
            // A missing body and an empty one look the same afterwards; net_error and
            // response_code help to tell them apart.
            answer->body = response_body.value_or(std::string());
            answer->net_error = net_error;
            answer->etag = std::move(etag);
            answer->cup_server_proof = std::move(proof);
            answer->retry_after = retry_after;
            quit.Run();
          },
          &answer, run_loop.MakeQuitCallback()));
  if (!winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60))) {
    // On a timeout other fields may already be filled, such as the response code, so check
    // completed before trusting them.
    answer.completed = false;
  }
  return answer;
}

std::vector<base::Value::Dict> ServerLog(std::string_view token) {
  std::vector<base::Value::Dict> entries;
  const winhttp::test::TestServer* server = winhttp::test::TestServer::Get();
  std::string text;
  // The token goes into the query without escaping, so it must consist of characters that are
  // valid there. An empty result can mean no matching requests, no server, or a log that could not
  // be read.
  if (!server ||
      !server->Fetch(std::string("/update-log?token=").append(token), &text)) {
    return entries;
  }
  std::optional<base::Value> list = base::JsonReader::Read(text, 0, 20);
  if (!list || !list->is_list()) {
    return entries;
  }
  for (base::Value& entry : list->GetList()) {
    // Entries that are not dictionaries are dropped, so the result can be shorter than the
    // server's list.
    if (entry.is_dict()) {
      entries.push_back(std::move(entry).TakeDict());
    }
  }
  return entries;
}

// An empty list means the server found nothing wrong, while std::nullopt means the answer could
// not be read as one of its own. For example, the prefix followed by {"request_checks":["x"]}
// gives one text, "x".
std::optional<std::vector<std::string>> RequestChecks(std::string_view answer) {
  constexpr std::string_view kPrefix = ")]}'";
  if (!answer.starts_with(kPrefix)) {
    return std::nullopt;
  }
  std::optional<base::Value::Dict> dict =
      base::JsonReader::ReadDict(answer.substr(kPrefix.size()), 0, 20);
  // This points into dict, which therefore has to stay alive until the loop below is done.
  const base::Value::List* checks =
      dict ? dict->FindList("request_checks") : nullptr;
  if (!checks) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (const base::Value& check : *checks) {
    // A check that is not a string becomes "?", so it still counts as a problem and cannot pass
    // for an empty list.
    texts.push_back(check.is_string() ? check.GetString() : "?");
  }
  return texts;
}

// Also empty when no server is running, so a test should check for that before it verifies a
// signature.
std::vector<uint8_t> ServerEcdsaKey() {
  const winhttp::test::TestServer* server = winhttp::test::TestServer::Get();
  return server ? server->InfoBytes("cup_ecdsa_key_hex")
                : std::vector<uint8_t>();
}

std::vector<uint8_t> ServerMlDsa44Key() {
  const winhttp::test::TestServer* server = winhttp::test::TestServer::Get();
  return server ? server->InfoBytes("cup_mldsa44_key_hex")
                : std::vector<uint8_t>();
}

}  // namespace update_client::test
