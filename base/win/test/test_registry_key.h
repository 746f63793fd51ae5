// A registry key of the tests' own under HKCU\Software\BrackenfoldTest,
// named after the running test and the process, created empty and removed
// with everything below it at the end.
#ifndef BASE_WIN_TEST_TEST_REGISTRY_KEY_H_
#define BASE_WIN_TEST_TEST_REGISTRY_KEY_H_

#include <windows.h>

#include <string>

#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace base::win::test {

inline constexpr wchar_t kTestRegistryRoot[] = L"Software\\BrackenfoldTest";

class TestRegistryKey {
 public:
  // `name` tells keys of one test apart; empty uses the test's name alone.
  explicit TestRegistryKey(const std::wstring& name = std::wstring());
  TestRegistryKey(const TestRegistryKey&) = delete;
  TestRegistryKey& operator=(const TestRegistryKey&) = delete;
  ~TestRegistryKey();

  // Below HKEY_CURRENT_USER.
  const std::wstring& path() const { return path_; }
  std::wstring Sub(const wchar_t* name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// A test that works in a key of its own, open for all access as `key_`.
class OwnRegistryKeyTest : public testing::Test {
 protected:
  void SetUp() override;

  const std::wstring& path() const { return test_key_.path(); }

  TestRegistryKey test_key_;
  RegistryKey key_;
};

}  // namespace base::win::test

#endif  // BASE_WIN_TEST_TEST_REGISTRY_KEY_H_
