#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"

#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace device_management_storage {
namespace {

struct Place {
  const wchar_t* key;
  REGSAM view;
};

// Every key the storage reads or writes, in the view it uses.
constexpr Place kPlaces[] = {
    {L"Software\\Policies\\Brackenfold\\CloudManagement\\", KEY_WOW64_32KEY},
    {L"Software\\Policies\\Brackenfold\\Quorvia\\", KEY_WOW64_32KEY},
    {L"Software\\Brackenfold\\Update\\Clients\\"
     L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}",
     KEY_WOW64_32KEY},
    {L"Software\\Brackenfold\\Update\\Clients\\"
     L"{33DAFB9A-CE57-4AEA-8949-189DDB32AE85}",
     KEY_WOW64_32KEY},
    {L"Software\\Brackenfold\\Enrollment\\", KEY_WOW64_32KEY},
    {L"Software\\Brackenfold\\Quorvia\\Enrollment\\", KEY_WOW64_64KEY},
};

class DMStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const Place& place : kPlaces) {
      base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, place.key, place.view);
    }
  }
  static void WriteString(int place, const wchar_t* name,
                          const std::wstring& value) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kPlaces[place].key,
                         KEY_ALL_ACCESS | kPlaces[place].view),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueString(name, value), ERROR_SUCCESS);
  }
  static void WriteRaw(int place, const wchar_t* name, const void* data,
                       DWORD size, DWORD type) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kPlaces[place].key,
                         KEY_ALL_ACCESS | kPlaces[place].view),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(name, data, size, type), ERROR_SUCCESS);
  }

  base::SharedRef<DMStorage> storage_ =
      CreateDMStorage(base::FilePath(L"C:\\policies"),
                      std::make_unique<TokenService>());
};

TEST_F(DMStorageTest, EnrollmentTokenPlacesInOrder) {
  EXPECT_EQ(storage_->GetEnrollmentToken(), "");
  WriteString(3, L"CloudManagementEnrollmentToken", L"fourth");
  EXPECT_EQ(storage_->GetEnrollmentToken(), "fourth");
  WriteString(2, L"CloudManagementEnrollmentToken", L"third");
  EXPECT_EQ(storage_->GetEnrollmentToken(), "third");
  WriteString(1, L"CloudManagementEnrollmentToken", L"second");
  EXPECT_EQ(storage_->GetEnrollmentToken(), "second");
  ASSERT_TRUE(storage_->StoreEnrollmentToken("first"));
  EXPECT_EQ(storage_->GetEnrollmentToken(), "first");
  // Deleting removes the two policy places, not the Clients ones.
  ASSERT_TRUE(storage_->DeleteEnrollmentToken());
  EXPECT_EQ(storage_->GetEnrollmentToken(), "third");
  // An empty value read first wins.
  WriteString(0, L"EnrollmentToken", L"");
  EXPECT_EQ(storage_->GetEnrollmentToken(), "");
}

TEST_F(DMStorageTest, DmTokenStatesAndCopies) {
  EXPECT_EQ(storage_->GetDmToken(), "");
  EXPECT_FALSE(storage_->IsValidDMToken());
  EXPECT_FALSE(storage_->IsDeviceDeregistered());

  ASSERT_TRUE(storage_->StoreDmToken(std::string("tok\0en", 6)));
  EXPECT_EQ(storage_->GetDmToken(), std::string("tok\0en", 6));
  EXPECT_TRUE(storage_->IsValidDMToken());
  // The second copy answers when the first is gone.
  base::win::RegistryKey first;
  ASSERT_EQ(first.Open(HKEY_LOCAL_MACHINE, kPlaces[4].key,
                       KEY_ALL_ACCESS | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  ASSERT_EQ(first.DeleteValue(L"dmtoken"), ERROR_SUCCESS);
  EXPECT_EQ(storage_->GetDmToken(), std::string("tok\0en", 6));

  ASSERT_TRUE(storage_->InvalidateDMToken());
  EXPECT_FALSE(storage_->IsValidDMToken());
  EXPECT_TRUE(storage_->IsDeviceDeregistered());
  ASSERT_TRUE(storage_->DeleteDMToken());
  EXPECT_EQ(storage_->GetDmToken(), "");
  // Deleting what is not there succeeds.
  EXPECT_TRUE(storage_->DeleteDMToken());
  EXPECT_FALSE(storage_->StoreDmToken(std::string(kMaxTokenBytes + 1, 'x')));
}

TEST_F(DMStorageTest, UnusableDmTokenValues) {
  const char text[] = "token";
  WriteRaw(4, L"dmtoken", text, 5, REG_SZ);
  EXPECT_EQ(storage_->GetDmToken(), "");
  WriteRaw(4, L"dmtoken", text, 0, REG_BINARY);
  EXPECT_EQ(storage_->GetDmToken(), "");
  const std::string large(kMaxTokenBytes + 1, 'x');
  WriteRaw(4, L"dmtoken", large.data(), static_cast<DWORD>(large.size()),
           REG_BINARY);
  EXPECT_EQ(storage_->GetDmToken(), "");
}

TEST_F(DMStorageTest, EnrollmentMandatory) {
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
  const DWORD one = 1;
  const DWORD zero = 0;
  WriteRaw(0, L"EnrollmentMandatory", &zero, 4, REG_DWORD);
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
  WriteRaw(0, L"EnrollmentMandatory", &one, 4, REG_BINARY);
  EXPECT_TRUE(storage_->IsEnrollmentMandatory());
  WriteRaw(0, L"EnrollmentMandatory", &one, 2, REG_BINARY);
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
}

TEST(DMStorageDefaultTest, RootAndDeviceId) {
  base::SharedRef<DMStorage> storage = GetDefaultDMStorage();
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->GetPolicyCacheRoot().BaseName().value(), L"Policies");
  EXPECT_EQ(storage->GetPolicyCacheRoot().DirName().BaseName().value(),
            L"Brackenfold");
  // Wine's prefix has a machine GUID like Windows.
  EXPECT_EQ(storage->GetDeviceID().size(), 36u);
}

// Damaged "dmtoken" data: each gets a verdict, none crashes.
TEST(TokenFromBinaryValueTest, DamagedValues) {
  std::mt19937 random(131);
  const DWORD types[] = {REG_BINARY, REG_SZ, REG_DWORD, REG_NONE, 0xFFFFFFFF};
  for (int i = 0; i < 3000; ++i) {
    const size_t size = random() % 3 == 0 ? random() % (2 * kMaxTokenBytes)
                                          : random() % 64;
    std::vector<uint8_t> data(size);
    for (uint8_t& byte : data) {
      byte = static_cast<uint8_t>(random());
    }
    const DWORD type = types[random() % std::size(types)];
    const std::optional<std::string> token =
        internal::TokenFromBinaryValue(type, data);
    const bool usable =
        type == REG_BINARY && size > 0 && size <= kMaxTokenBytes;
    ASSERT_EQ(token.has_value(), usable) << size;
    if (token) {
      EXPECT_EQ(*token, std::string(data.begin(), data.end()));
    }
  }
}

}  // namespace
}  // namespace device_management_storage
