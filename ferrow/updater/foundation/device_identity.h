// The maker's identity of the machine and of the customer: the device id,
// derived once from the machine account's security identifier and kept in
// the preferences, and the tenant id the browser writes there. Together they
// make the extra attributes of every update request.
#ifndef FERROW_UPDATER_FOUNDATION_DEVICE_IDENTITY_H_
#define FERROW_UPDATER_FOUNDATION_DEVICE_IDENTITY_H_

#include <map>
#include <string>

namespace prefs {
class PrefService;
}  // namespace prefs

namespace ferrow {

inline constexpr char kDeviceIdPref[] = "zel_device_id";
inline constexpr char kIdentifiersPref[] = "zel_identifiers";

// The standard "S-1-..." text of the SID that the computer's name resolves
// to. Note the sense: true on failure, false on success; on failure
// `output` is left as it was.
bool GetMachineAccountSidString(std::string* output);

// The stored device id; on first use the machine account's SID text (empty
// when it cannot be read), stored and kept from then on, empty included.
std::string GetOrCreateDeviceId(prefs::PrefService* prefs);

// "_zel_deviceid": the upper-case hexadecimal SHA-256 of the device id,
// unless that is empty; "_zel_tenantid": the string "tenant_id" of
// "zel_identifiers", unless absent or empty.
std::map<std::string, std::string> ComputeDeviceIdAttribute(
    prefs::PrefService* prefs);

}  // namespace ferrow

#endif  // FERROW_UPDATER_FOUNDATION_DEVICE_IDENTITY_H_
