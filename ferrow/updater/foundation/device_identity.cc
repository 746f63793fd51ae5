/*
 * Turns the SID that the computer's name resolves to into a device id kept in the preferences, and
 * builds request attributes from that id and the tenant id. Control runs from
 * ComputeDeviceIdAttribute through GetOrCreateDeviceId, which looks up the SID only while no
 * string is stored. The preference store is the only state the functions share.
 */
#include "ferrow/updater/foundation/device_identity.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/values.h"
#include "components/prefs/pref_service.h"
#include "crypto/sha2.h"

namespace ferrow {
namespace {

// Room for a NetBIOS name of 15 characters and its terminator.
constexpr DWORD kComputerNameLength = 16;
constexpr DWORD kSidBufferSize = 68;  // SECURITY_MAX_SID_SIZE
constexpr DWORD kDomainNameLength = 128;

}  // namespace

bool GetMachineAccountSidString(std::string* output) {
  wchar_t computer_name[kComputerNameLength] = {};
  DWORD name_length = kComputerNameLength;
  if (!::GetComputerNameW(computer_name, &name_length)) {
    return true;
  }
  BYTE sid[kSidBufferSize] = {};
  DWORD sid_size = kSidBufferSize;
  std::vector<wchar_t> domain(kDomainNameLength);
  DWORD domain_length = kDomainNameLength;
  SID_NAME_USE use = SidTypeUnknown;
  if (!::LookupAccountNameW(nullptr, computer_name, sid, &sid_size,
                            domain.data(), &domain_length, &use)) {
    // Only a domain buffer that was too short is worth a second try; a SID over 68 bytes would not
    // fit then either.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        sid_size > kSidBufferSize) {
      return true;
    }
    // The domain name was longer; the lookup reports the room it needs.
    domain.assign(domain_length, L'\0');
    // The failed lookup overwrote this with the size it needs, so the buffer's real size is set
    // again.
    sid_size = kSidBufferSize;
    if (!::LookupAccountNameW(nullptr, computer_name, sid, &sid_size,
                              domain.data(), &domain_length, &use)) {
      return true;
    }
  }
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) {
    return true;
  }
  *output = text;
  ::LocalFree(text);
  return false;
}

std::string GetOrCreateDeviceId(prefs::PrefService* prefs) {
  // Only the type is tested: an empty string is returned as it is, while a value of another type
  // is replaced below.
  if (const base::Value* stored = prefs->GetUserPrefValue(kDeviceIdPref);
      stored && stored->is_string()) {
    return stored->GetString();
  }
  std::string device_id;
  if (GetMachineAccountSidString(&device_id)) {
    device_id.clear();
  }
  prefs->SetString(kDeviceIdPref, device_id);
  return device_id;
}

std::map<std::string, std::string> ComputeDeviceIdAttribute(
    prefs::PrefService* prefs) {
  std::map<std::string, std::string> attributes;
  // On first use this writes the preference, so computing the attributes is not read-only.
  const std::string device_id = GetOrCreateDeviceId(prefs);
  if (!device_id.empty()) {
    attributes["_zel_deviceid"] =
        base::HexEncode(crypto::Sha256HashString(device_id));
  }
  const std::string* tenant_id =
      prefs->GetDict(kIdentifiersPref).FindString("tenant_id");
  if (tenant_id && !tenant_id->empty()) {
    attributes["_zel_tenantid"] = *tenant_id;
  }
  return attributes;
}

}  // namespace ferrow
