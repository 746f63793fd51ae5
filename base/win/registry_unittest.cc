/*
 * Exercises registry keys, value and subkey iterators and tree deletion against the live registry,
 * mostly below one test key under HKEY_CURRENT_USER. Tests write through the held key or through
 * raw Win32 calls, then read back by the other route where they can, so that a mistake shared by
 * writer and reader would show. Expected enumeration orders are likewise taken from the Win32
 * enumeration itself. The view tests need HKEY_LOCAL_MACHINE, because they compare the 32-bit and
 * 64-bit views, and they skip themselves when access is denied.
 */
#include "base/win/registry.h"

#include <windows.h>

#include <sddl.h>

#include <set>
#include <string>
#include <vector>

#include "base/win/test/test_registry_key.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

using test::kTestRegistryRoot;

// Each test works in its own key and removes it at the end.
class RegistryTest : public test::OwnRegistryKeyTest {
 protected:
  std::wstring Sub(const wchar_t* name) const { return test_key_.Sub(name); }

  // Probes with the raw API, so the answer does not depend on the class under test. Any failure to
  // open, not just a missing key, gives false. The open follows symbolic links, so a link whose
  // target is gone also counts as missing.
  bool KeyExists(const std::wstring& path, REGSAM view = 0) const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | view,
                        &key) != ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(key);
    return true;
  }

  // Stores exactly `size` bytes under any type, which lets tests create values that
  // WriteValueString would not. A failed assertion here returns from this helper only; the calling
  // test goes on.
  void WriteRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetValueExW(key_.Handle(), name, 0, type,
                               static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
};

TEST_F(RegistryTest, WritesStringWithTerminatorAndReadsItBack) {
  ASSERT_EQ(key_.WriteValueString(L"name", L"value"), ERROR_SUCCESS);
  wchar_t raw[16] = {};
  // The size is in bytes both ways: the capacity of 32 goes in and the stored size comes out, here
  // 6 characters of 2 bytes, or 12.
  DWORD size = sizeof(raw);
  DWORD type = REG_NONE;
  ASSERT_EQ(key_.QueryValueRaw(L"name", raw, &size, &type), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 12u);  // Five characters and the NUL.

  std::wstring value;
  ASSERT_EQ(key_.ReadValue(L"name", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, L"value");
}

TEST_F(RegistryTest, StringOf1024CharactersWithoutTerminatorReadsWhole) {
  // RegSetValueExW counts a NUL that follows the data, so none may follow.
  const std::wstring text(1025, L'q');
  // 2048 bytes are 1024 characters, the longest string ReadValue accepts. The 1025th `q` lies
  // directly behind the data in memory, where a NUL would otherwise stand.
  WriteRaw(L"exact", REG_SZ, text.data(), 2048);
  std::wstring value;
  ASSERT_EQ(key_.ReadValue(L"exact", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, text.substr(0, 1024));
}

TEST_F(RegistryTest, StringOneByteOverTheBufferIsMoreData) {
  const std::wstring text(1026, L'q');
  // 2049 bytes are 1024 characters and half of the next one, the smallest excess possible. The
  // text is longer than that, so the bytes behind the data are again not a NUL.
  WriteRaw(L"long", REG_SZ, text.data(), 2049);
  std::wstring value = L"untouched";
  EXPECT_EQ(key_.ReadValue(L"long", &value), ERROR_MORE_DATA);
  EXPECT_EQ(value, L"untouched");
}

TEST_F(RegistryTest, StringStopsAtTheFirstNul) {
  // The array has 13 characters: 5, a NUL, 6 and the closing NUL. All 26 bytes are stored, so the
  // cut after `first` can only happen while reading.
  const wchar_t data[] = L"first\0second";
  WriteRaw(L"two", REG_SZ, data, sizeof(data));
  std::wstring value;
  ASSERT_EQ(key_.ReadValue(L"two", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, L"first");
}

TEST_F(RegistryTest, ExpandStringIsExpanded) {
  // The variable is set in this process's own environment, which is what the expansion consults;
  // setting it to null at the end removes it again.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BRACKENFOLD_REG_TEST", L"abc"));
  const wchar_t data[] = L"x%BRACKENFOLD_REG_TEST%y";
  WriteRaw(L"expand", REG_EXPAND_SZ, data, sizeof(data));
  std::wstring value;
  ASSERT_EQ(key_.ReadValue(L"expand", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, L"xabcy");
  ::SetEnvironmentVariableW(L"BRACKENFOLD_REG_TEST", nullptr);
}

TEST_F(RegistryTest, ExpandStringWhoseExpansionIsTooLongIsMoreData) {
  // The stored text is just the short variable reference and fits easily. Only the expanded result
  // of 1100 characters passes the limit of 1024, so this covers the length check after expansion,
  // not the one on the stored data.
  const std::wstring long_value(1100, L'z');
  ASSERT_TRUE(
      ::SetEnvironmentVariableW(L"BRACKENFOLD_REG_TEST", long_value.c_str()));
  const wchar_t data[] = L"%BRACKENFOLD_REG_TEST%";
  WriteRaw(L"expand", REG_EXPAND_SZ, data, sizeof(data));
  std::wstring value = L"untouched";
  EXPECT_EQ(key_.ReadValue(L"expand", &value), ERROR_MORE_DATA);
  EXPECT_EQ(value, L"untouched");
  ::SetEnvironmentVariableW(L"BRACKENFOLD_REG_TEST", nullptr);
}

TEST_F(RegistryTest, ReadValueOfOtherTypesCannotRead) {
  ASSERT_EQ(key_.WriteValueDW(L"dword", 7), ERROR_SUCCESS);
  // The literal's implicit NUL follows the written one, which gives the double NUL that ends a
  // REG_MULTI_SZ list: a, NUL, b, NUL, NUL.
  const wchar_t multi[] = L"a\0b\0";
  WriteRaw(L"multi", REG_MULTI_SZ, multi, sizeof(multi));
  std::wstring value = L"untouched";
  EXPECT_EQ(key_.ReadValue(L"dword", &value), ERROR_CANTREAD);
  EXPECT_EQ(key_.ReadValue(L"multi", &value), ERROR_CANTREAD);
  EXPECT_EQ(key_.ReadValue(L"missing", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, L"untouched");
}

// One stored value and the code ReadValueDW must return for it. The label is both the value's name
// in the registry and the text shown on failure.
struct DwordCase {
  const wchar_t* label;
  DWORD type;
  std::vector<BYTE> data;
  LONG expected;
};

TEST_F(RegistryTest, ReadsDwordFromDwordOrFourByteBinaryOnly) {
  // The bytes are little-endian, so 78 56 34 12 reads as 0x12345678. Data longer than the
  // four-byte result expects ERROR_MORE_DATA whatever its type, while shorter data, or four bytes
  // of another type, expects ERROR_CANTREAD.
  const DwordCase kCases[] = {
      {L"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, ERROR_SUCCESS},
      {L"binary4", REG_BINARY, {0x78, 0x56, 0x34, 0x12}, ERROR_SUCCESS},
      {L"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, ERROR_MORE_DATA},
      {L"string4", REG_SZ, {'a', 0, 0, 0}, ERROR_CANTREAD},
      {L"binary2", REG_BINARY, {1, 2}, ERROR_CANTREAD},
      {L"dword2", REG_DWORD, {1, 2}, ERROR_CANTREAD},
      {L"binary5", REG_BINARY, {1, 2, 3, 4, 5}, ERROR_MORE_DATA},
  };
  for (const DwordCase& test_case : kCases) {
    WriteRaw(test_case.label, test_case.type, test_case.data.data(),
             static_cast<DWORD>(test_case.data.size()));
    // The marker differs from the expected number, so the check below shows both that success
    // writes the result and that failure leaves it alone.
    DWORD value = 0xdeadbeef;
    EXPECT_EQ(key_.ReadValueDW(test_case.label, &value), test_case.expected)
        << test_case.label;
    EXPECT_EQ(value,
              test_case.expected == ERROR_SUCCESS ? 0x12345678u : 0xdeadbeefu)
        << test_case.label;
  }
  DWORD value = 0xdeadbeef;
  EXPECT_EQ(key_.ReadValueDW(L"missing", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, 0xdeadbeefu);
}

TEST_F(RegistryTest, CountsTestsAndDeletesValues) {
  // Starting from 99 proves that the count is written, since the expected answer for an empty key
  // is 0.
  DWORD count = 99;
  ASSERT_EQ(key_.GetValueCount(&count), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(key_.WriteValueDW(L"a", 1), ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValueString(L"b", L"x"), ERROR_SUCCESS);
  ASSERT_EQ(key_.GetValueCount(&count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(key_.HasValue(L"a"));
  EXPECT_FALSE(key_.HasValue(L"c"));
  EXPECT_EQ(key_.DeleteValue(L"a"), ERROR_SUCCESS);
  EXPECT_FALSE(key_.HasValue(L"a"));
  EXPECT_EQ(key_.DeleteValue(L"a"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ConstructorCreatesOnlyWhenAskedToWrite) {
  const std::wstring child = Sub(L"child");
  {
    // KEY_READ asks for no writing right, so the constructor may only open. The scopes close each
    // key before the next step looks at the path.
    RegistryKey read(HKEY_CURRENT_USER, child.c_str(), KEY_READ);
    EXPECT_FALSE(read.Valid());
    EXPECT_FALSE(KeyExists(child));
  }
  {
    // KEY_SET_VALUE alone is enough to choose creation, and the key stays after this handle is
    // closed, which the last open relies on.
    RegistryKey write(HKEY_CURRENT_USER, child.c_str(), KEY_SET_VALUE);
    EXPECT_TRUE(write.Valid());
    EXPECT_TRUE(KeyExists(child));
  }
  RegistryKey read(HKEY_CURRENT_USER, child.c_str(), KEY_READ);
  EXPECT_TRUE(read.Valid());
}

TEST_F(RegistryTest, NullRootOpensNothingButKeepsTheView) {
  // The access mixes ordinary rights with a view bit; view() must return the view bit alone,
  // without the KEY_READ part.
  RegistryKey key(nullptr, L"ignored", KEY_READ | KEY_WOW64_32KEY);
  EXPECT_FALSE(key.Valid());
  EXPECT_EQ(key.view(), static_cast<REGSAM>(KEY_WOW64_32KEY));
}

TEST_F(RegistryTest, CreateReportsNewOrExisting) {
  RegistryKey key;
  DWORD disposition = 0;
  const std::wstring child = Sub(L"child");
  ASSERT_EQ(key.CreateWithDisposition(HKEY_CURRENT_USER, child.c_str(),
                                      &disposition, KEY_READ),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // The same object is used again while it still holds the key from the first call, so this also
  // covers replacing a held key. The key now exists, hence the other disposition.
  ASSERT_EQ(key.CreateWithDisposition(HKEY_CURRENT_USER, child.c_str(),
                                      &disposition, KEY_READ),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
}

TEST_F(RegistryTest, FailedOpenKeepsTheHeldKey) {
  ASSERT_EQ(key_.WriteValueDW(L"marker", 5), ERROR_SUCCESS);
  const HKEY held = key_.Handle();
  EXPECT_EQ(key_.Open(HKEY_CURRENT_USER, Sub(L"missing").c_str(), KEY_READ),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key_.Handle(), held);
  EXPECT_EQ(key_.OpenKey(L"missing", KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key_.Handle(), held);
  // An equal handle value would not prove that the handle is still open, so a value is looked up
  // through it as well.
  EXPECT_TRUE(key_.HasValue(L"marker"));
}

TEST_F(RegistryTest, OpenKeyDescendsIntoASubkey) {
  RegistryKey child(HKEY_CURRENT_USER, Sub(L"child").c_str(), KEY_ALL_ACCESS);
  ASSERT_EQ(child.WriteValueDW(L"in-child", 1), ERROR_SUCCESS);
  // A second object is opened on the test key because OpenKey replaces what it is called on;
  // `key_` keeps pointing at the test key.
  RegistryKey key(HKEY_CURRENT_USER, path().c_str(), KEY_READ);
  ASSERT_EQ(key.OpenKey(L"child", KEY_READ), ERROR_SUCCESS);
  EXPECT_TRUE(key.HasValue(L"in-child"));

  RegistryKey empty;
  // With no key held there is nothing the relative path could start from, so the result is an
  // error code and not a check failure.
  EXPECT_EQ(empty.OpenKey(L"child", KEY_READ), ERROR_INVALID_HANDLE);
}

// Not in the fixture: the death test's child process would leave its key.
TEST(RegistryDeathTest, OpenKeyInAnotherViewIsFatal) {
  // No view bit is given here, so the held view is 0 and asking for the 32-bit view below is a
  // mismatch. The key is only opened for reading, which leaves nothing to remove.
  RegistryKey key(HKEY_CURRENT_USER, L"Software", KEY_READ);
  ASSERT_TRUE(key.Valid());
  EXPECT_DEATH(key.OpenKey(L"Microsoft", KEY_READ | KEY_WOW64_32KEY),
               "Check failed: access & kWow64AccessMask == wow64access_");
}

TEST_F(RegistryTest, MoveTransfersTheKeyAndView) {
  // The view bit is there to give the move a nonzero view to carry; with a plain KEY_READ both
  // objects would report 0 and the view checks would prove nothing.
  RegistryKey source(HKEY_CURRENT_USER, path().c_str(),
                     KEY_READ | KEY_WOW64_64KEY);
  ASSERT_TRUE(source.Valid());
  const HKEY handle = source.Handle();
  RegistryKey target(std::move(source));
  EXPECT_FALSE(source.Valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.view(), 0u);
  EXPECT_EQ(target.Handle(), handle);
  EXPECT_EQ(target.view(), static_cast<REGSAM>(KEY_WOW64_64KEY));
  RegistryKey assigned;
  assigned = std::move(target);
  EXPECT_EQ(assigned.Handle(), handle);
  EXPECT_FALSE(target.Valid());  // NOLINT(bugprone-use-after-move)
}

TEST_F(RegistryTest, NonRecursiveDeleteRefusesAKeyWithChildren) {
  // The unnamed object creates both levels at once and closes its handle at the end of the
  // statement, so no handle to the child is left open when the deletions run.
  RegistryKey(HKEY_CURRENT_USER, Sub(L"parent\\child").c_str(), KEY_WRITE);
  // Only the refusal matters here, not the exact code. Deleting the child first and the parent
  // second then works without recursion.
  EXPECT_NE(key_.DeleteKey(L"parent", /*recursive=*/false), ERROR_SUCCESS);
  EXPECT_TRUE(KeyExists(Sub(L"parent\\child")));
  EXPECT_EQ(key_.DeleteKey(L"parent\\child", /*recursive=*/false),
            ERROR_SUCCESS);
  EXPECT_EQ(key_.DeleteKey(L"parent", /*recursive=*/false), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(Sub(L"parent")));
}

TEST_F(RegistryTest, RecursiveDeleteRemovesTheWholeTree) {
  // The paths give the deletion siblings as well as a branch three levels below `tree`. Parents
  // such as `tree\a` are created on the way, and the named keys hold a value so that the deletion
  // also meets keys with content.
  for (const wchar_t* name :
       {L"tree\\a\\a1", L"tree\\a\\a2", L"tree\\b", L"tree\\c\\c1\\c11"}) {
    RegistryKey child(HKEY_CURRENT_USER, Sub(name).c_str(), KEY_WRITE);
    ASSERT_EQ(child.WriteValueDW(L"v", 1), ERROR_SUCCESS);
  }
  EXPECT_EQ(key_.DeleteKey(L"tree", /*recursive=*/true), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(Sub(L"tree")));
  EXPECT_TRUE(KeyExists(path()));
}

TEST_F(RegistryTest, DeletingAMissingKeyFailsButTheTreeDeleteSucceeds) {
  EXPECT_EQ(key_.DeleteKey(L"missing", /*recursive=*/false),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key_.DeleteKey(L"missing", /*recursive=*/true),
            ERROR_FILE_NOT_FOUND);
  // The free function treats a missing key as already gone, whereas the method reports it, even
  // when recursive. Callers that clean up can therefore use this one without checking first.
  EXPECT_EQ(DeleteKeyTree(key_.Handle(), L"missing", 0), ERROR_SUCCESS);
  RegistryKey empty;
  EXPECT_EQ(empty.DeleteKey(L"missing", false), ERROR_INVALID_HANDLE);
}

// The registry path of HKEY_CURRENT_USER as links need it.
std::wstring CurrentUserNtPath() {
  // Builds `\Registry\User\` followed by the SID of the user in the process token, the place
  // HKEY_CURRENT_USER normally stands for. The result is empty when any step fails, which the
  // caller must check before using it in a path.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return {};
  // Receives the TOKEN_USER structure and, behind it, the SID it points to. A SID takes at most 68
  // bytes, so 256 are enough for both.
  BYTE buffer[256];
  DWORD size = 0;
  std::wstring path;
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(
            reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
      path = std::wstring(L"\\Registry\\User\\") + text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return path;
}

// Makes `link` (relative to the test key) a symbolic link to `target`.
LONG CreateLink(HKEY parent, const wchar_t* link, const std::wstring& target) {
  HKEY key = nullptr;
  // REG_OPTION_CREATE_LINK makes the new key itself a link instead of an ordinary key. Being
  // volatile, it is kept in memory and not saved with the hive.
  LONG result = ::RegCreateKeyExW(parent, link, 0, nullptr,
                                  REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS)
    return result;
  // The system looks for the target under this value name with type REG_LINK. The size leaves out
  // the terminating NUL, because the stored path must not contain one.
  result =
      ::RegSetValueExW(key, L"SymbolicLinkValue", 0, REG_LINK,
                       reinterpret_cast<const BYTE*>(target.data()),
                       static_cast<DWORD>(target.size() * sizeof(wchar_t)));
  ::RegCloseKey(key);
  return result;
}

TEST_F(RegistryTest, DeletesALinkWithoutTouchingItsTarget) {
  // A link target has to be an absolute path in the kernel's registry namespace, where names such
  // as HKEY_CURRENT_USER do not exist.
  const std::wstring user = CurrentUserNtPath();
  ASSERT_FALSE(user.empty());
  RegistryKey target(HKEY_CURRENT_USER, Sub(L"target\\inner").c_str(),
                     KEY_ALL_ACCESS);
  ASSERT_EQ(target.WriteValueDW(L"kept", 1), ERROR_SUCCESS);
  target.Close();
  const std::wstring target_path = user + L"\\" + Sub(L"target");

  // Not recursive: the link key goes, the target stays.
  ASSERT_EQ(CreateLink(key_.Handle(), L"link", target_path), ERROR_SUCCESS);
  // Opening `inner` below the link must land in the target and find its value. Without this check
  // a broken link would let the rest of the test pass without testing a link.
  RegistryKey through(HKEY_CURRENT_USER, Sub(L"link\\inner").c_str(), KEY_READ);
  ASSERT_TRUE(through.HasValue(L"kept")) << "the link does not resolve";
  through.Close();
  EXPECT_EQ(key_.DeleteKey(L"link", /*recursive=*/false), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(Sub(L"link")));
  // The target is checked under its own path, because the check above would also be false if the
  // target had been deleted and the link left behind.
  EXPECT_TRUE(KeyExists(Sub(L"target\\inner")));

  // Recursive, with the link below the deleted key: the tree goes, the
  // link's target stays whole.
  ASSERT_EQ(CreateLink(key_.Handle(), L"tree\\link", target_path),
            ERROR_SUCCESS);
  EXPECT_EQ(key_.DeleteKey(L"tree", /*recursive=*/true), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(Sub(L"tree")));
  // Recursion that entered the link would have removed `inner` or its value, so finding the value
  // proves that the link was not followed.
  RegistryKey inner(HKEY_CURRENT_USER, Sub(L"target\\inner").c_str(), KEY_READ);
  EXPECT_TRUE(inner.HasValue(L"kept"));
}

TEST_F(RegistryTest, ValueIteratorVisitsFromTheHighestIndex) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(key_.WriteValueDW(std::to_wstring(i).c_str(), i), ERROR_SUCCESS);
  }
  ASSERT_EQ(key_.WriteValueString(L"text", L"hello"), ERROR_SUCCESS);
  std::vector<std::wstring> expected;
  // The test decrements after comparing, so the body sees 5 down to 0 and the unsigned index is
  // not used after it wraps. The order is asked of the API because enumeration order need not
  // match the order of writing.
  for (DWORD index = 6; index-- > 0;) {
    wchar_t name[32];
    // In characters: the room including the NUL goes in, and the length without the NUL comes out,
    // which is why the name is built from pointer and length.
    DWORD length = 32;
    ASSERT_EQ(::RegEnumValueW(key_.Handle(), index, name, &length, nullptr,
                              nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    expected.emplace_back(name, length);
  }
  std::vector<std::wstring> visited;
  for (RegistryValueIterator it(HKEY_CURRENT_USER, path().c_str()); it.Valid();
       it.Advance()) {
    visited.emplace_back(it.Name());
    if (visited.back() == L"text") {
      EXPECT_EQ(it.Type(), static_cast<DWORD>(REG_SZ));
      EXPECT_EQ(it.ValueSize(), 12u);
      EXPECT_STREQ(it.Value(), L"hello");
    } else {
      EXPECT_EQ(it.Type(), static_cast<DWORD>(REG_DWORD));
      EXPECT_EQ(it.ValueSize(), 4u);
    }
  }
  EXPECT_EQ(visited, expected);
}

TEST_F(RegistryTest, ValueIteratorOfAnEmptyOrMissingKeyIsNotValid) {
  RegistryValueIterator empty(HKEY_CURRENT_USER, path().c_str());
  EXPECT_FALSE(empty.Valid());
  RegistryValueIterator missing(HKEY_CURRENT_USER, Sub(L"missing").c_str());
  EXPECT_FALSE(missing.Valid());
  // Even when the key could not be opened, Name() returns an empty string and not null.
  EXPECT_STREQ(missing.Name(), L"");
}

TEST_F(RegistryTest, ValueIteratorRereadsLongNamesAndLargeValues) {
  // 300 characters are more than MAX_PATH, and the string below takes 5001 characters or 10002
  // bytes with its NUL. One value thus strains the name buffer and the other the data buffer.
  const std::wstring long_name(300, L'n');
  ASSERT_EQ(key_.WriteValueDW(long_name.c_str(), 42), ERROR_SUCCESS);
  const std::wstring large(5000, L'v');
  ASSERT_EQ(key_.WriteValueString(L"large", large), ERROR_SUCCESS);
  // A set, because either of the two values may come first.
  std::set<std::wstring> names;
  for (RegistryValueIterator it(HKEY_CURRENT_USER, path().c_str()); it.Valid();
       it.Advance()) {
    names.insert(it.Name());
    if (std::wstring(it.Name()) == L"large") {
      EXPECT_EQ(it.ValueSize(), 10002u);
      EXPECT_EQ(std::wstring(it.Value()), large);
    } else {
      EXPECT_EQ(std::wstring(it.Name()), long_name);
      // Value() is typed as text but points to the raw data, so a REG_DWORD is read back by
      // viewing the same bytes as a number.
      EXPECT_EQ(*reinterpret_cast<const DWORD*>(it.Value()), 42u);
    }
  }
  EXPECT_EQ(names, (std::set<std::wstring>{long_name, L"large"}));
}

TEST_F(RegistryTest, ValueIteratorTerminatesDataStoredWithoutNul) {
  // No NUL may follow the data, or RegSetValueExW would count it.
  const wchar_t data[] = {L'a', L'b', L'c', L'd'};
  // Six bytes store a, b and c; the d only keeps a NUL from following them. The iterator's own
  // terminator must not be counted, so the size stays 6.
  WriteRaw(L"raw", REG_SZ, data, 6);
  RegistryValueIterator it(HKEY_CURRENT_USER, path().c_str());
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(it.ValueSize(), 6u);
  EXPECT_STREQ(it.Value(), L"abc");
}

TEST_F(RegistryTest, KeyIteratorVisitsFromTheHighestIndexAndSurvivesDeletion) {
  for (const wchar_t* name : {L"k1", L"k2", L"k3", L"k4"})
    RegistryKey(HKEY_CURRENT_USER, Sub(name).c_str(), KEY_WRITE);
  std::vector<std::wstring> expected;
  for (DWORD index = 4; index-- > 0;) {
    wchar_t name[MAX_PATH];
    DWORD length = MAX_PATH;
    ASSERT_EQ(::RegEnumKeyExW(key_.Handle(), index, name, &length, nullptr,
                              nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    expected.emplace_back(name, length);
  }
  std::vector<std::wstring> visited;
  for (RegistryKeyIterator it(HKEY_CURRENT_USER, path().c_str()); it.Valid();
       it.Advance()) {
    visited.emplace_back(it.Name());
    // Deleting the highest index moves no other subkey: with index 3 gone, 0 to 2 keep their
    // places and the next read is at 2. Going upwards, a deletion at 0 would shift the rest down
    // and the step to 1 would skip one.
    ASSERT_EQ(key_.DeleteKey(it.Name(), /*recursive=*/false), ERROR_SUCCESS);
  }
  EXPECT_EQ(visited, expected);
  RegistryKeyIterator after(HKEY_CURRENT_USER, path().c_str());
  EXPECT_FALSE(after.Valid());
  RegistryKeyIterator missing(HKEY_CURRENT_USER, Sub(L"missing").c_str());
  EXPECT_FALSE(missing.Valid());
}

// The 32-bit and 64-bit views differ under HKLM\Software only.
class RegistryViewTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that happen at the same time in separate keys.
    path_ = std::wstring(kTestRegistryRoot) + L"\\Views-" +
            std::to_wstring(::GetCurrentProcessId());
    const LONG result = key32_.Create(HKEY_LOCAL_MACHINE, path_.c_str(),
                                      KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    // Creating keys here usually takes administrator rights, so a refusal skips the test; other
    // errors are real failures.
    if (result == ERROR_ACCESS_DENIED)
      GTEST_SKIP() << "needs write access to HKEY_LOCAL_MACHINE";
    ASSERT_EQ(result, ERROR_SUCCESS);
  }

  void TearDown() override {
    // The handle is closed before the deletion because Windows keeps a deleted key until its last
    // handle is closed.
    key32_.Close();
    // Each view is cleaned separately, and a view without the key counts as done. The shared root
    // is then removed without recursion, which fails harmlessly while another run still has keys
    // below it.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      DeleteKeyTree(HKEY_LOCAL_MACHINE, path_.c_str(), view);
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kTestRegistryRoot, view, 0);
    }
  }

  // KEY_READ carries no writing right, so the probe cannot create the key it looks for.
  bool ExistsIn(REGSAM view, const std::wstring& path) const {
    RegistryKey key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ | view);
    return key.Valid();
  }

  std::wstring path_;
  RegistryKey key32_;
};

TEST_F(RegistryViewTest, KeysOfOneViewAreNotSeenInTheOther) {
  EXPECT_EQ(key32_.view(), static_cast<REGSAM>(KEY_WOW64_32KEY));
  ASSERT_EQ(key32_.WriteValueDW(L"only32", 32), ERROR_SUCCESS);
  EXPECT_TRUE(ExistsIn(KEY_WOW64_32KEY, path_));
  EXPECT_FALSE(ExistsIn(KEY_WOW64_64KEY, path_));

  RegistryKey child(HKEY_LOCAL_MACHINE, (path_ + L"\\child").c_str(),
                    KEY_WRITE | KEY_WOW64_32KEY);
  ASSERT_TRUE(child.Valid());
  RegistryKeyIterator in32(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_32KEY);
  ASSERT_TRUE(in32.Valid());
  EXPECT_STREQ(in32.Name(), L"child");
  RegistryKeyIterator in64(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_64KEY);
  EXPECT_FALSE(in64.Valid());

  // This moves `key32_` from the test key down to `child`. The view bit has to be repeated, or the
  // check on matching views would stop the process.
  ASSERT_EQ(key32_.OpenKey(L"child", KEY_READ | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  // Deleting needs a key above `child`, and `key32_` no longer is one, so the test key is opened a
  // second time in the same view.
  RegistryKey parent(HKEY_LOCAL_MACHINE, path_.c_str(),
                     KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  // Both objects hold `child` itself; closing them lets the deletion take effect at once.
  key32_.Close();
  child.Close();
  EXPECT_EQ(parent.DeleteKey(L"child", /*recursive=*/false), ERROR_SUCCESS);
  EXPECT_FALSE(ExistsIn(KEY_WOW64_32KEY, path_ + L"\\child"));
}

}  // namespace
}  // namespace base::win
