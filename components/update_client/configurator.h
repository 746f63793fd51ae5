// The update client's settings and services, supplied by the embedder. It
// is shared by every service of the update client, which keep references
// to it; RPC threads of the embedder may read it, so the count is atomic.
#ifndef COMPONENTS_UPDATE_CLIENT_CONFIGURATOR_H_
#define COMPONENTS_UPDATE_CLIENT_CONFIGURATOR_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/version.h"
#include "url/url.h"

namespace prefs {
class PrefService;
}

namespace updater {
class NetworkFetcherFactory;
}

namespace update_client {

class CrxCache;
class CrxDownloaderFactory;
class PatcherFactory;
class UnzipperFactory;
class ProtocolHandlerFactory;
class UpdateClientPersistedData;

// Request-level attributes describing the updater's own state, by name.
using UpdaterStateAttributes = std::map<std::string, std::string>;
using UpdaterStateProvider =
    base::RepeatingCallback<UpdaterStateAttributes(bool is_machine)>;

class Configurator : public base::ThreadSafeRefCounted<Configurator> {
 public:
  Configurator() = default;
  Configurator(const Configurator&) = delete;
  Configurator& operator=(const Configurator&) = delete;

  // The wait before the first check.
  virtual base::TimeDelta InitialDelay() const = 0;
  // The check period.
  virtual base::TimeDelta NextCheckDelay() const = 0;
  // The longest an update of one application may count for.
  virtual base::TimeDelta UpdateDelay() const = 0;

  // The update servers in order of preference; may be empty.
  virtual std::vector<url::Url> UpdateUrl() const = 0;
  virtual std::vector<url::Url> PingUrl() const = 0;

  // The updater's name in requests and headers, and the name prefix of its
  // download and unpack directories.
  virtual std::string GetProdId() const = 0;
  virtual base::Version GetBrowserVersion() const = 0;
  virtual std::string GetChannel() const = 0;
  virtual std::string GetLang() const = 0;
  virtual std::string GetOSLongName() const = 0;

  // Extra request-level attributes, by name.
  virtual std::map<std::string, std::string> ExtraRequestParams() const = 0;
  // Empty when no policy sets one.
  virtual std::string GetDownloadPreference() const = 0;

  virtual base::SharedRef<updater::NetworkFetcherFactory>
  GetNetworkFetcherFactory() = 0;

  // The downloader chains of packages, the unzipper and the patcher of the
  // pipelines. None by default: an embedder that runs updates supplies
  // them, and a pipeline step without its service fails.
  virtual base::SharedRef<CrxDownloaderFactory> GetCrxDownloaderFactory();
  virtual base::SharedRef<UnzipperFactory> GetUnzipperFactory();
  virtual base::SharedRef<PatcherFactory> GetPatcherFactory();

  virtual bool EnabledBackgroundDownloader() const = 0;
  virtual bool EnabledCupSigning() const = 0;
  // True when a server proof that fails is only logged.
  virtual bool IsCupOptional() const = 0;

  // The preference service that holds the update client's preferences.
  virtual prefs::PrefService* GetPrefService() const = 0;
  // Not owned; lives as long as the configurator.
  virtual UpdateClientPersistedData* GetPersistedData() const = 0;
  // The cache of downloaded packages, shared by every user of this
  // configurator.
  virtual base::SharedRef<CrxCache> GetCrxCache() const = 0;

  virtual bool IsPerUserInstall() const = 0;
  virtual std::optional<bool> IsMachineExternallyManaged() const = 0;
  virtual UpdaterStateProvider GetUpdaterStateProvider() const = 0;
  virtual bool IsConnectionMetered() const = 0;
  // A new factory of the protocol's parser and serializer.
  virtual std::unique_ptr<ProtocolHandlerFactory> GetProtocolHandlerFactory()
      const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<Configurator>;
  virtual ~Configurator() = default;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CONFIGURATOR_H_
