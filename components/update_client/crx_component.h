// The description of one installable application that the embedder hands
// to the update client. A plain value: a copy shares the installer and the
// action handler.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_COMPONENT_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_COMPONENT_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/version.h"
#include "components/update_client/action_handler.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/verifier_format.h"

namespace update_client {

struct CrxComponent {
  CrxComponent();
  CrxComponent(const CrxComponent&);
  CrxComponent(CrxComponent&&) noexcept;
  CrxComponent& operator=(const CrxComponent&);
  CrxComponent& operator=(CrxComponent&&) noexcept;
  ~CrxComponent();

  // SHA-256 of the package signer's public key; when set it is the one key
  // that verification requires, and it names the application when `app_id`
  // is empty.
  std::vector<uint8_t> pk_hash;
  base::SharedRef<CrxInstaller> installer;
  base::SharedRef<ActionHandler> action_handler;
  std::string app_id;
  // The installed version.
  base::Version version;
  std::string ap;
  // Sent only when it is a valid brand code.
  std::string brand;
  // Empty: the configurator's language is sent.
  std::string lang;
  // Non-empty: the check asks for the install data of this index.
  std::string install_data_index;
  std::string fingerprint;
  std::string name;
  // Pairs that fail the attribute check are not sent.
  std::map<std::string, std::string> installer_attributes;
  // An application that needs encryption is left out of a request that
  // would go to a plain-text URL.
  bool requires_network_encryption = true;
  VerifierFormat crx_format_requirement =
      VerifierFormat::kCrx3WithPublisherProof;
  // False: the check marks the application "updatedisabled" and an offered
  // update ends in (service, UPDATE_DISABLED).
  bool updates_enabled = true;
  std::vector<int32_t> disabled_reasons;
  // Empty and on demand: "ondemand" is sent.
  std::string install_source;
  std::string installed_by;
  std::string channel;
  std::string target_version_prefix;
  bool rollback_allowed = false;
  std::string zel_delay;
  bool same_version_update_allowed = false;
  // False: the application's cached packages are removed when its update
  // pipeline ends.
  bool allow_cached_copies = true;
  // False: a metered connection disables updates as `updates_enabled` does.
  bool allow_updates_on_metered_connection = true;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_COMPONENT_H_
