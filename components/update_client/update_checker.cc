/*
 * Asks the update server which applications have updates and hands the parsed answer, or an error,
 * to one callback. A check first collects the cached package hashes and the active bits, each
 * through an asynchronous call, then builds a request and sends it to the first URL. A failed
 * request moves on to the remaining URLs, while a good answer has its cohorts and day number
 * stored before the reply. Continuations are bound to weak references, so destroying the checker
 * ends the check silently.
 */
#include "components/update_client/update_checker.h"

#include <set>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/weak_ref.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/cancellation.h"
#include "components/update_client/component.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_handler.h"
#include "components/update_client/protocol_request.h"
#include "components/update_client/protocol_serializer.h"
#include "components/update_client/request_sender.h"
#include "components/update_client/update_engine.h"
#include "url/url.h"

namespace update_client {
namespace {

using CacheListing = std::multimap<std::string, std::string>;

// Handles one check at a time: the callback and the cancel action are single members, so a new
// check must not start before the previous one has answered.
class UpdateCheckerImpl : public UpdateChecker {
 public:
  explicit UpdateCheckerImpl(base::SharedRef<Configurator> config)
      : config_(std::move(config)), cancellation_(Cancellation::Create()) {}

  // Stops the request in flight before any continuation can be dropped.
  ~UpdateCheckerImpl() override {
    cancellation_->Cancel();
    weak_factory_.InvalidateWeakRefs();
  }

  void CheckForUpdates(
      base::SharedRef<UpdateContext> context,
      const std::map<std::string, std::string>& additional_attributes,
      UpdateCheckCallback update_check_callback) override {
    update_check_callback_ = std::move(update_check_callback);
    // The URLs are read once and travel along the chain by value, so the fallback works through
    // the same list even if the configuration changes meanwhile.
    std::vector<url::Url> urls = config_->UpdateUrl();
    config_->GetCrxCache()->ListHashesByAppId(base::BindOnce(
        &UpdateCheckerImpl::OnCacheListed, weak_factory_.GetWeakRef(),
        std::move(context), std::move(urls), additional_attributes));
  }

 private:
  void OnCacheListed(base::SharedRef<UpdateContext> context,
                     std::vector<url::Url> urls,
                     std::map<std::string, std::string> additional_attributes,
                     const CacheListing& cache_listing) {
    UpdateClientPersistedData* persisted_data = config_->GetPersistedData();
    CHECK(persisted_data);
    // A copy, because `context` is moved into the callback within the same call that takes the
    // ids.
    const std::vector<std::string> ids =
        context->components_to_check_for_updates;
    persisted_data->GetActiveBits(
        ids, base::BindOnce(&UpdateCheckerImpl::OnActiveBits,
                            weak_factory_.GetWeakRef(), std::move(context),
                            std::move(urls), std::move(additional_attributes),
                            cache_listing));
  }

  // Bridges the callback's signature to SendUpdateCheck, which takes the active ids by value
  // because it may have to bind them again for a fallback.
  void OnActiveBits(base::SharedRef<UpdateContext> context,
                    std::vector<url::Url> urls,
                    std::map<std::string, std::string> additional_attributes,
                    CacheListing cache_listing,
                    const std::set<std::string>& active_ids) {
    SendUpdateCheck(std::move(context), std::move(urls),
                    std::move(additional_attributes), std::move(cache_listing),
                    active_ids);
  }

  // One request to the first of `urls`; the rest are the fallback, each
  // with a request built anew.
  void SendUpdateCheck(base::SharedRef<UpdateContext> context,
                       std::vector<url::Url> urls,
                       std::map<std::string, std::string> additional_attributes,
                       CacheListing cache_listing,
                       std::set<std::string> active_ids) {
    // Reached only when the configuration supplies no URL, since a fallback is bound only with at
    // least one URL left.
    if (urls.empty()) {
      UpdateCheckFailed(static_cast<int>(ProtocolError::MISSING_URLS), 0);
      return;
    }

    // Guards the begin() below, which must not be dereferenced on an empty map.
    CHECK(!context->components.empty());
    const bool is_foreground =
        context->components.begin()->second->is_foreground();
    for (const auto& [id, component] : context->components) {
      CHECK_EQ(component->is_foreground(), is_foreground)
          << "every application of one check is in the foreground, or none is";
    }

    if (context->components_to_check_for_updates.empty()) {
      UpdateCheckFailed(static_cast<int>(ProtocolError::MISSING_URLS), 0);
      return;
    }

    UpdateClientPersistedData* persisted_data = config_->GetPersistedData();
    CHECK(persisted_data);
    // Judged for the URL of this request alone. With an http URL followed by an https one, an
    // application that requires encryption is left out of the first request but can be part of the
    // fallback.
    const bool url_is_secure = urls.front().SchemeIsCryptographic();
    std::vector<std::string> sent_ids;
    std::vector<ProtocolApp> apps;
    for (const std::string& app_id : context->components_to_check_for_updates) {
      const auto it = context->components.find(app_id);
      // Each id to check must have its component in the context; a mismatch is a programming error
      // and ends the process.
      CHECK(it != context->components.end());
      const Component& component = *it->second;
      CHECK_EQ(component.id(), app_id);
      // A component without its CRX description has nothing to report and is left out rather than
      // failing the whole check.
      if (!component.crx_component()) {
        continue;
      }
      const CrxComponent& crx = *component.crx_component();
      if (crx.requires_network_encryption && !url_is_secure) {
        continue;
      }
      // Recorded only after both filters, so the headers name the same applications as the body.
      sent_ids.push_back(app_id);

      // The application's own source wins. Without one, a foreground check is sent as "ondemand"
      // and a background check with an empty source.
      const std::string install_source =
          !crx.install_source.empty() ? crx.install_source
          : is_foreground             ? std::string("ondemand")
                                      : std::string();
      std::vector<std::string> cached_hashes;
      // The listing is a multimap, so an application may have several cached packages or, with an
      // empty range, none.
      const auto [first, last] = cache_listing.equal_range(app_id);
      for (auto hash = first; hash != last; ++hash) {
        cached_hashes.push_back(hash->second);
      }
      const bool active = active_ids.contains(app_id);
      std::vector<ProtocolData> data;
      if (!crx.install_data_index.empty()) {
        ProtocolData item;
        item.name = "install";
        item.install_data_index = crx.install_data_index;
        data.push_back(std::move(item));
      }
      // A disabled application is still part of the request, only flagged. With updates enabled
      // but not allowed on metered connections, the flag depends on the current connection; in the
      // other cases the connection is not queried.
      const bool is_update_disabled =
          !crx.updates_enabled || (!crx.allow_updates_on_metered_connection &&
                                   config_->IsConnectionMetered());
      // The install id is sent for active applications only, and the ping is built from the same
      // flag. An application without its own language gets the configured one.
      apps.push_back(MakeProtocolApp(
          app_id, crx.version, crx.ap, crx.brand,
          active ? persisted_data->GetInstallId(app_id) : std::string(),
          !crx.lang.empty() ? crx.lang : config_->GetLang(),
          persisted_data->GetInstallDate(app_id), install_source,
          crx.installed_by, crx.installer_attributes,
          persisted_data->GetCohort(app_id),
          persisted_data->GetCohortHint(app_id),
          persisted_data->GetCohortName(app_id), crx.channel,
          crx.disabled_reasons, std::move(cached_hashes),
          MakeProtocolUpdateCheck(is_update_disabled, crx.target_version_prefix,
                                  crx.rollback_allowed, crx.zel_delay,
                                  crx.same_version_update_allowed),
          std::move(data), MakeProtocolPing(app_id, persisted_data, active),
          std::nullopt));
    }

    // The filters may have removed every application; a request with no applications is not sent.
    if (sent_ids.empty()) {
      UpdateCheckFailed(static_cast<int>(ProtocolError::MISSING_URLS), 0);
      return;
    }

    // The first argument is the negated per-user flag. `additional_attributes` is not moved,
    // because the fallback below still needs it.
    const ProtocolRequest request = MakeProtocolRequest(
        !config_->IsPerUserInstall(), context->session_id, config_->GetProdId(),
        config_->GetBrowserVersion().GetString(), config_->GetChannel(),
        config_->GetOSLongName(), config_->GetDownloadPreference(),
        config_->IsMachineExternallyManaged(), additional_attributes,
        std::move(apps));

    // Each attempt gets a sender of its own, so no state of a failed request carries over to the
    // next.
    auto request_sender =
        base::MakeSharedRef<RequestSender>(config_->GetNetworkFetcherFactory());

    // Stays null when this is the last URL, which is how OnSendComplete knows that nothing is left
    // to try.
    base::OnceClosure fallback;
    // With URLs A, B and C, the request to A carries a fallback for B and C, that to B one for C,
    // and that to C none. The arguments are copied here, as `context` is still needed for the
    // reply.
    if (urls.size() >= 2) {
      fallback = base::BindOnce(
          &UpdateCheckerImpl::SendUpdateCheck, weak_factory_.GetWeakRef(),
          context, std::vector<url::Url>(urls.begin() + 1, urls.end()),
          additional_attributes, cache_listing, active_ids);
    }

    const std::string body =
        config_->GetProtocolHandlerFactory()->CreateSerializer()->Serialize(
            request);
    const std::map<std::string, std::string> headers =
        MakeProtocolHeaders(config_->GetProdId(), config_->GetBrowserVersion(),
                            sent_ids, is_foreground);
    // The sender gets a single URL, so moving to the next happens here, where the request can be
    // rebuilt. Send returns the action that aborts it, which is registered for the destructor to
    // use.
    cancellation_->OnCancel(request_sender->Send(
        {urls.front()}, headers, body, config_->EnabledCupSigning(),
        config_->IsCupOptional(),
        base::BindOnce(&UpdateCheckerImpl::OnSendComplete,
                       weak_factory_.GetWeakRef(), std::move(context),
                       std::move(fallback))));
  }

  // Ends one attempt in one of three ways: the next URL is tried, the failure is reported, or the
  // answer is parsed and passed on.
  void OnSendComplete(base::SharedRef<UpdateContext> context,
                      base::OnceClosure fallback,
                      int error,
                      std::string response,
                      int retry_after_sec) {
    // The request is over, so its cancel action is dropped first; a fallback started below
    // registers its own.
    cancellation_->Clear();
    if (error != 0) {
      VLOG(1) << "RequestSender failed " << error;
      // A positive retry time means the server asked for a pause, so the other URLs are not tried:
      // an error with 3600 is reported at once, along with the 3600.
      if (retry_after_sec <= 0 && fallback) {
        std::move(fallback).Run();
        return;
      }
      UpdateCheckFailed(error, retry_after_sec);
      return;
    }

    std::unique_ptr<ProtocolParser> parser =
        config_->GetProtocolHandlerFactory()->CreateParser();
    // An answer that arrived but cannot be parsed ends the check; the fallback serves failed
    // requests only.
    if (!parser->Parse(response)) {
      VLOG(1) << "Parse failed " << parser->errors();
      UpdateCheckFailed(static_cast<int>(ProtocolError::PARSE_FAILED),
                        retry_after_sec);
      return;
    }
    UpdateCheckSucceeded(context, parser->results(), retry_after_sec);
  }

  void UpdateCheckSucceeded(const base::SharedRef<UpdateContext>& context,
                            const ProtocolResults& results,
                            int retry_after_sec) {
    UpdateClientPersistedData* persisted_data = config_->GetPersistedData();
    for (const ProtocolResult& result : results.list) {
      // Each cohort field is optional in the answer. An absent one leaves the stored value alone,
      // whereas a present but empty one is passed on to be stored.
      if (result.cohort) {
        persisted_data->SetCohort(result.app_id, *result.cohort);
      }
      if (result.cohort_name) {
        persisted_data->SetCohortName(result.app_id, *result.cohort_name);
      }
      if (result.cohort_hint) {
        persisted_data->SetCohortHint(result.app_id, *result.cohort_hint);
      }
    }

    // Weakly bound like every continuation: a checker destroyed while the
    // day number is being stored answers nothing.
    base::OnceClosure reply = base::BindOnce(
        &UpdateCheckerImpl::RunCallback, weak_factory_.GetWeakRef(),
        std::optional<ProtocolResults>(results), ErrorCategory::kNone, 0,
        retry_after_sec);
    // The value -1 marks an answer without a day number. There is then no date to store, and the
    // reply is posted directly; otherwise it is handed to SetDateLastData along with the day.
    if (results.daystart_elapsed_days == -1) {
      persisted_data->SetLastUpdateCheckError({});
      base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(reply));
      return;
    }
    persisted_data->SetDateLastData(context->components_to_check_for_updates,
                                    results.daystart_elapsed_days,
                                    std::move(reply));
  }

  // Stores the error before the callback is posted, so whoever receives the answer can already
  // find it in the persisted data. Posting keeps the callback from running inside the function
  // that failed.
  void UpdateCheckFailed(int error, int retry_after_sec) {
    config_->GetPersistedData()->SetLastUpdateCheckError(
        {ErrorCategory::kUpdateCheck, error, 0});
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&UpdateCheckerImpl::RunCallback,
                       weak_factory_.GetWeakRef(), std::nullopt,
                       ErrorCategory::kUpdateCheck, error, retry_after_sec));
  }

  // The check catches a second answer to the same request, as running the callback leaves it
  // empty. No member is touched after the run, so keep that call last: the receiver may destroy
  // the checker.
  void RunCallback(std::optional<ProtocolResults> results,
                   ErrorCategory error_category,
                   int error,
                   int retry_after_sec) {
    CHECK(update_check_callback_);
    std::move(update_check_callback_)
        .Run(std::move(results), error_category, error, retry_after_sec);
  }

  const base::SharedRef<Configurator> config_;
  UpdateCheckCallback update_check_callback_;
  // Created with the checker and used for every attempt; it holds the cancel action of the request
  // in flight, if there is one.
  const base::SharedRef<Cancellation> cancellation_;
  // Declared last so that it is destroyed first, before the members the continuations use.
  base::WeakRefFactory<UpdateCheckerImpl> weak_factory_{this};
};

}  // namespace

std::unique_ptr<UpdateChecker> UpdateChecker::Create(
    base::SharedRef<Configurator> config) {
  return std::make_unique<UpdateCheckerImpl>(std::move(config));
}

}  // namespace update_client
