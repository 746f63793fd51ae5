// The system requirements of an update response or offline manifest: the
// platform, the architectures and the least Windows version an application
// needs, and whether this machine meets them.
#ifndef BRISEL_UPDATER_WIN_SYSTEM_REQUIREMENTS_H_
#define BRISEL_UPDATER_WIN_SYSTEM_REQUIREMENTS_H_

#include <string>
#include <string_view>

namespace updater {

// Each field as the document gives it; an empty field asks for nothing.
struct SystemRequirements {
  // "win", in any letter case.
  std::string platform;
  // A comma-separated list of architecture names; "-name" excludes one.
  std::string arch;
  // A dotted Windows version (major.minor.build.revision).
  std::string min_os_version;

  bool operator==(const SystemRequirements&) const = default;
};

// A field that cannot be read counts as not met.
bool MeetsSystemRequirements(const SystemRequirements& requirements);

// Whether the list `arch_list` admits `current_architecture` (a name as
// the update client's GetArchitecture gives it); an exclusion wins.
bool IsArchitectureCompatible(std::string_view arch_list,
                              const std::string& current_architecture);

// Whether this machine runs `architecture` code: the machine's own
// architecture ("x64" being a synonym of "x86_64"), or one that the system
// reports as a supported guest, or "x86" where the system cannot say.
bool IsArchitectureSupported(const std::string& architecture,
                             const std::string& current_architecture);

// Whether the running Windows, with its update build revision, is at least
// `min_os_version`.
bool IsOSVersionCompatible(const std::string& min_os_version);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SYSTEM_REQUIREMENTS_H_
