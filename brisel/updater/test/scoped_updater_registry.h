// Clears the updater's registry tree (Software\Brackenfold\Update in HKLM
// and HKCU, both views) when made and when destroyed, so that registry
// tests start from nothing and leave nothing behind.
#ifndef BRISEL_UPDATER_TEST_SCOPED_UPDATER_REGISTRY_H_
#define BRISEL_UPDATER_TEST_SCOPED_UPDATER_REGISTRY_H_

#include <windows.h>

#include <string>

namespace updater::test {

class ScopedUpdaterRegistry {
 public:
  ScopedUpdaterRegistry();
  ScopedUpdaterRegistry(const ScopedUpdaterRegistry&) = delete;
  ScopedUpdaterRegistry& operator=(const ScopedUpdaterRegistry&) = delete;
  ~ScopedUpdaterRegistry();
};

// Writes a REG_SZ or REG_DWORD under root\key in `view`; failures fail the
// test.
void WriteString(HKEY root,
                 const std::wstring& key,
                 const wchar_t* name,
                 const std::wstring& value,
                 REGSAM view = KEY_WOW64_32KEY);
void WriteDword(HKEY root,
                const std::wstring& key,
                const wchar_t* name,
                DWORD value,
                REGSAM view = KEY_WOW64_32KEY);

}  // namespace updater::test

#endif  // BRISEL_UPDATER_TEST_SCOPED_UPDATER_REGISTRY_H_
