// Registry fixtures of the work-item tests: a uniquely named key under the
// real HKLM\Software (where the two views differ), and a byte-exact dump of a
// key tree to compare before and after.
#ifndef BRISEL_INSTALLER_UTIL_TEST_REGISTRY_TEST_UTIL_H_
#define BRISEL_INSTALLER_UTIL_TEST_REGISTRY_TEST_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace installer::test {

struct RegValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

// Type, size and the first bytes, for failure messages.
void PrintTo(const RegValue& value, std::ostream* out);

// Path of a key (relative to the dumped key, "" for itself) and value name,
// joined by "|", to the value; a key without values appears as "path|*".
using RegTree = std::map<std::wstring, RegValue>;

// Every key and value below root\path in `view`; empty when it is missing.
RegTree DumpRegTree(HKEY root, const std::wstring& path, REGSAM view);

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view);

// Reads one value in `view`; false when absent.
bool ReadRegValue(HKEY root,
                  const std::wstring& path,
                  REGSAM view,
                  const wchar_t* name,
                  RegValue* value);
// One string value in `view`, or "<none>" when it cannot be read.
std::wstring ReadString(HKEY root,
                        const std::wstring& path,
                        REGSAM view,
                        const wchar_t* name);
// Writes one value, creating the key; failures fail the test.
void WriteRegValue(HKEY root,
                   const std::wstring& path,
                   REGSAM view,
                   const wchar_t* name,
                   const RegValue& value);

// The two registry views, and the one that is not `view`.
inline constexpr REGSAM kBothViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};
inline constexpr REGSAM OtherView(REGSAM view) {
  return view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// A fresh key under HKLM\Software in both registry views, named uniquely,
// deleted from both views at the end.
class ScopedMachineTestKey {
 public:
  ScopedMachineTestKey();
  ScopedMachineTestKey(const ScopedMachineTestKey&) = delete;
  ScopedMachineTestKey& operator=(const ScopedMachineTestKey&) = delete;
  ~ScopedMachineTestKey();

  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// Values of every type the registry work items carry, byte for byte.
std::vector<std::pair<std::wstring, RegValue>> SampleValues();

}  // namespace installer::test

#endif  // BRISEL_INSTALLER_UTIL_TEST_REGISTRY_TEST_UTIL_H_
