/*
 * Builds the pipe-server names from product, scope, version and suffix, and the endpoint options
 * that go with them. The name getters all end in GetServerNameForProduct, so a client finds its
 * server only while both use the same order of parts and the same stripping. The options take
 * their descriptor from the scope of the running process instead, so name and descriptor are
 * chosen independently.
 */
#include "brisel/updater/ipc/ipc_names.h"

#include <algorithm>

#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {

std::wstring GetServerNameForProduct(const std::string& product,
                                     UpdaterScope scope,
                                     bool is_internal,
                                     const std::wstring& version,
                                     const std::wstring& suffix) {
  // Each byte becomes one wide character without any decoding, so a product name must be ASCII to
  // come out unchanged.
  std::wstring name(product.begin(), product.end());
  name += scope == UpdaterScope::kSystem ? L"System" : L"User";
  if (is_internal)
    name += L"Internal";
  name += version;
  name += suffix;
  // Runs after all parts are joined, so whitespace inside the version and suffix goes too: "A B"
  // in user scope with the suffix " X" gives "ABUserX".
  std::erase_if(name, [](wchar_t c) {
    return c == L'\t' || c == L'\v' || c == L'\f' || c == L' ' || c == L'\n' ||
           c == L'\r';
  });
  return name;
}

std::wstring GetServerName(UpdaterScope scope,
                           bool is_internal,
                           const std::wstring& version,
                           const std::wstring& suffix) {
  return GetServerNameForProduct(kProductUpdaterName, scope, is_internal,
                                 version, suffix);
}

std::wstring GetUpdateServiceServerName(UpdaterScope scope) {
  return GetServerName(scope, false, L"", L"");
}

std::wstring GetUpdateServiceInternalServerName(UpdaterScope scope) {
  const std::string version = kUpdaterVersion;
  return GetServerName(scope, true,
                       std::wstring(version.begin(), version.end()), L"");
}

std::wstring GetFerrowServerName(UpdaterScope scope) {
  return GetServerName(scope, false, L"", L"Ferrow");
}

std::wstring GetActiveServerSecurityDescriptor() {
  return IsSystemScope() ? kSystemServerSecurityDescriptor : L"";
}

named_mojo_ipc_server::ServerEndpointOptions CreateServerEndpointOptions(
    const std::wstring& server_name) {
  named_mojo_ipc_server::ServerEndpointOptions options(
      server_name, std::monostate(), mojo::kSendInvitationFlagUntrusted);
  // Evaluated now, so a later change of the process's scope does not reach options already built.
  options.security_descriptor = GetActiveServerSecurityDescriptor();
  return options;
}

named_mojo_ipc_server::ServerEndpointOptions
CreateInternalServerEndpointOptions(const std::wstring& server_name) {
  return named_mojo_ipc_server::ServerEndpointOptions(server_name,
                                                      std::monostate());
}

}  // namespace updater
