/*
 * Checks the activity flags end to end in the registry: a test writes "dr" values under HKCU or
 * under made-up users of HKEY_USERS, asks the service or `GetActiveBit`, and reads the values
 * back. The service answers by callback, so the fixture supplies an executor for the calling
 * thread and a thread pool, and `Ask` turns the answer into a return value. Keys a test makes in
 * other users' hives or in the low-integrity copy are removed in `TearDown`, which knows only the
 * users that `AddUser` handed out.
 */
#include "brisel/updater/activity/activity.h"

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/win/access_token.h"
#include "base/win/registry.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Relative to a user's hive. The user's SID and then the usual ClientState path follow it, so the
// hive's owner appears a second time inside the hive.
constexpr wchar_t kLowIntegrityUserKey[] =
    L"Software\\Microsoft\\Internet Explorer\\InternetRegistry\\REGISTRY\\USER";

std::wstring CurrentUserSid() {
  return base::win::AccessToken::FromCurrentProcess()
      ->User()
      .ToSddlString()
      .value_or(L"");
}

// Type and bytes are passed apart so that a test can store data that does not fit its type. Tests
// never create a key beforehand; this open for writing has to make it. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void WriteRaw(HKEY root,
              const std::wstring& key,
              DWORD type,
              const void* data,
              DWORD size) {
  base::win::RegistryKey registry_key(root, key.c_str(),
                                      KEY_SET_VALUE | KEY_WOW64_32KEY);
  ASSERT_TRUE(registry_key.Valid()) << key;
  ASSERT_EQ(registry_key.WriteValue(L"dr", data, size, type), ERROR_SUCCESS);
}

void WriteText(HKEY root, const std::wstring& key, const std::wstring& text) {
  // The size is in bytes and counts the terminating null: "1" gives (1 + 1) * 2 = 4.
  WriteRaw(root, key, REG_SZ, text.c_str(),
           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void WriteNumber(HKEY root, const std::wstring& key, DWORD number) {
  WriteRaw(root, key, REG_DWORD, &number, sizeof(number));
}

// An absent key or value gives no text at all, which keeps "never written" apart from a cleared
// "0".
std::optional<std::wstring> ReadText(HKEY root, const std::wstring& key) {
  base::win::RegistryKey registry_key;
  std::wstring text;
  if (registry_key.Open(root, key.c_str(), KEY_READ | KEY_WOW64_32KEY) !=
          ERROR_SUCCESS ||
      registry_key.ReadValue(L"dr", &text) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return text;
}

bool HasKey(HKEY root, const std::wstring& key) {
  return base::win::RegistryKey(root, key.c_str(), KEY_READ | KEY_WOW64_32KEY)
      .Valid();
}

class ActivityTest : public testing::Test {
 protected:
  void TearDown() override {
    // The low-integrity copy and the extra user hives sit outside the
    // updater's tree.
    base::win::DeleteKeyTree(
        HKEY_CURRENT_USER,
        (std::wstring(kLowIntegrityUserKey) + L"\\" + CurrentUserSid()).c_str(),
        KEY_WOW64_32KEY);
    // Removes the user's whole tree, since everything below such a SID was written by the test.
    for (const std::wstring& user : extra_users_) {
      base::win::DeleteKeyTree(HKEY_USERS, user.c_str(), KEY_WOW64_32KEY);
    }
  }

  // The reply holds plain pointers to the locals here, which works because `Ask` does not return
  // before the reply has quit the loop. A service that never replied would hang the test.
  std::set<std::string> Ask(ActivityDataService& service,
                            const std::vector<std::string>& ids,
                            bool clear) {
    std::set<std::string> answer;
    base::RunLoop run_loop;
    auto reply = base::BindOnce(
        [](std::set<std::string>* out, base::OnceClosure done,
           const std::set<std::string>& active) {
          *out = active;
          std::move(done).Run();
        },
        &answer, run_loop.MakeQuitCallback());
    if (clear) {
      service.GetAndClearActiveBits(ids, std::move(reply));
    } else {
      service.GetActiveBits(ids, std::move(reply));
    }
    run_loop.Run();
    return answer;
  }

  // A user of HKEY_USERS made for the test, with the given SID text.
  std::wstring AddUser(int n) {
    // The process id keeps test processes running side by side out of each other's keys: process
    // 4321 with n = 2 gets S-1-5-21-1111-2222-4321-2. Only the name is made here; the first write
    // creates the key. It is noted for `TearDown` at once, so a test that fails halfway is still
    // cleaned up.
    std::wstring sid = L"S-1-5-21-1111-2222-" +
                       base::NumberToWString(::GetCurrentProcessId()) + L"-" +
                       base::NumberToWString(n);
    extra_users_.push_back(sid);
    return sid;
  }

  // Declared first and therefore destroyed last, because the pool's replies come back to this
  // thread.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  test::ScopedUpdaterRegistry registry_;
  std::vector<std::wstring> extra_users_;
};

// The bytes are little-endian: {'1', 0, 0, 0} is the text "1" with its null. A match is exact: "1"
// followed by a space is not active, the number 2 is not, and binary data counts with four bytes
// but not with three.
TEST_F(ActivityTest, WhichValuesMeanActive) {
  const struct {
    DWORD type;
    std::vector<uint8_t> data;
    bool active;
  } cases[] = {
      {REG_SZ, {'1', 0, 0, 0}, true},
      {REG_SZ, {'0', 0, 0, 0}, false},
      {REG_SZ, {'1', 0, ' ', 0, 0, 0}, false},
      {REG_DWORD, {1, 0, 0, 0}, true},
      {REG_DWORD, {2, 0, 0, 0}, false},
      {REG_BINARY, {1, 0, 0, 0}, true},
      {REG_BINARY, {1, 0, 0}, false},
      {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  const std::wstring key = GetAppClientStateKey("{a}");
  for (const auto& c : cases) {
    // Every row overwrites the same value, type included, so no row depends on the one before.
    WriteRaw(HKEY_CURRENT_USER, key, c.type, c.data.data(),
             static_cast<DWORD>(c.data.size()));
    EXPECT_EQ(GetActiveBit(UpdaterScope::kUser, "{a}"), c.active)
        << c.type << " " << c.data.size();
  }
  EXPECT_FALSE(GetActiveBit(UpdaterScope::kUser, "{missing}"));
}

TEST_F(ActivityTest, TheUserScopeReadsBothCopiesAndClearsThem) {
  ActivityDataService service(UpdaterScope::kUser);
  const std::wstring low_integrity = std::wstring(kLowIntegrityUserKey) +
                                     L"\\" + CurrentUserSid() + L"\\" +
                                     GetAppClientStateKey("{low}");
  WriteText(HKEY_CURRENT_USER, GetAppClientStateKey("{a}"), L"1");
  WriteNumber(HKEY_CURRENT_USER, low_integrity, 1);
  WriteText(HKEY_CURRENT_USER, GetAppClientStateKey("{idle}"), L"0");

  // No ids must still bring a reply, or `Ask` would not return.
  EXPECT_TRUE(Ask(service, {}, /*clear=*/false).empty());
  const std::vector<std::string> ids = {"{a}", "{low}", "{idle}", "{none}"};
  EXPECT_EQ(Ask(service, ids, /*clear=*/false),
            (std::set<std::string>{"{a}", "{low}"}));
  // The clearing call answers with the flags as they stood before it cleared them; the next
  // question finds none.
  EXPECT_EQ(Ask(service, ids, /*clear=*/true),
            (std::set<std::string>{"{a}", "{low}"}));
  EXPECT_TRUE(Ask(service, ids, /*clear=*/false).empty());
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, GetAppClientStateKey("{a}")), L"0");
  // The flag went in as the number 1 and comes back as the text "0": clearing replaces the type
  // too.
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, low_integrity), L"0");
  // Clearing writes only where a flag was.
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, GetAppClientStateKey("{none}")));
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, GetAppClientStateKey("{idle}")), L"0");
  EXPECT_EQ(service.GetDaysSinceLastActive("{a}"), -2);
  EXPECT_EQ(service.GetDaysSinceLastRollCall("{unknown}"), -2);
}

TEST_F(ActivityTest, TheSystemScopeReadsEveryUserHive) {
  // The first and third user share {a}, so a search that stopped at the first hit would leave the
  // third user's flag set.
  const std::wstring first = AddUser(1);
  const std::wstring second = AddUser(2);
  const std::wstring third = AddUser(3);
  WriteText(HKEY_USERS, first + L"\\" + GetAppClientStateKey("{a}"), L"1");
  WriteNumber(HKEY_USERS,
              second + L"\\" + kLowIntegrityUserKey + L"\\" + second + L"\\" +
                  GetAppClientStateKey("{b}"),
              1);
  WriteText(HKEY_USERS, third + L"\\" + GetAppClientStateKey("{a}"), L"1");
  // A low-integrity copy filed under another user's SID is not this user's.
  WriteNumber(HKEY_USERS,
              third + L"\\" + kLowIntegrityUserKey + L"\\" + first + L"\\" +
                  GetAppClientStateKey("{c}"),
              1);

  ActivityDataService service(UpdaterScope::kSystem);
  const std::vector<std::string> ids = {"{a}", "{b}", "{c}"};
  // Two users had {a} active, but the answer is a set and names it once.
  EXPECT_EQ(Ask(service, ids, /*clear=*/false),
            (std::set<std::string>{"{a}", "{b}"}));
  EXPECT_EQ(Ask(service, ids, /*clear=*/true),
            (std::set<std::string>{"{a}", "{b}"}));
  // Every user was cleared, not only the first one found active.
  EXPECT_EQ(ReadText(HKEY_USERS, first + L"\\" + GetAppClientStateKey("{a}")),
            L"0");
  EXPECT_EQ(ReadText(HKEY_USERS, third + L"\\" + GetAppClientStateKey("{a}")),
            L"0");
  EXPECT_TRUE(Ask(service, ids, /*clear=*/false).empty());
  // The user scope does not look at other users.
  EXPECT_FALSE(GetActiveBit(UpdaterScope::kUser, "{b}"));
}

}  // namespace
}  // namespace updater
