// Gives a registry test HKLM and HKCU of its own: both roots are redirected
// (RegOverridePredefKey, for this process only) to fresh keys under
// HKCU\Software\BriselRegistryTest that are deleted afterwards, so the
// test starts from nothing, leaves nothing behind and never meets the keys
// of tests running in other processes. The redirected roots have one
// registry view; tests of the two views use the real roots and unique
// names instead.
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

 private:
  std::wstring test_key_;
  HKEY machine_ = nullptr;
  HKEY user_ = nullptr;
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
