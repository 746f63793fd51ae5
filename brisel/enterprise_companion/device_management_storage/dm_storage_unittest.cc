/*
 * Tests the storage's two halves separately. The token tests run the real registry-backed token
 * service against the machine hive: they plant values straight into the keys, read them back
 * through the storage, and check which place wins and who may read the keys. The policy tests use
 * a temporary folder and a token chosen by each test, so the cached files and the token that
 * unlocks them can be varied independently. Two tests need no storage at all and feed hand-made or
 * random bytes to the parsing functions.
 */
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"

#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/wine.h"
#include "base/win/registry.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "brisel/enterprise_companion/device_management_storage/fixed_token_service_for_testing.h"
#include "gtest/gtest.h"

namespace device_management_storage {
namespace {

struct Place {
  const wchar_t* key;
  // ORed into the access rights on opening. It selects the 32-bit or 64-bit registry view, so the
  // same path can name two different keys; a test using the wrong view would look at a key the
  // storage never touches.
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

// Works on the real HKEY_LOCAL_MACHINE, so it needs administrator rights, and its tests cannot run
// side by side because they share the same keys. Clearing before each test as well as after keeps
// values left by an aborted run from deciding the result.
class DMStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const Place& place : kPlaces) {
      // The result is ignored because a key that was never created is the usual case here.
      base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, place.key, place.view);
    }
  }
  // `place` is an index into kPlaces, so reordering that table changes what the tests mean. A
  // failed ASSERT leaves only this helper; the calling test continues with the failure recorded.
  static void WriteString(int place, const wchar_t* name,
                          const std::wstring& value) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kPlaces[place].key,
                         KEY_ALL_ACCESS | kPlaces[place].view),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueString(name, value), ERROR_SUCCESS);
  }
  // Takes size and type separately from the data, so a test can plant values whose type or length
  // does not fit their name.
  static void WriteRaw(int place, const wchar_t* name, const void* data,
                       DWORD size, DWORD type) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kPlaces[place].key,
                         KEY_ALL_ACCESS | kPlaces[place].view),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(name, data, size, type), ERROR_SUCCESS);
  }

  // The tests of this fixture call only the token methods, so nothing is written under this policy
  // path.
  base::SharedRef<DMStorage> storage_ =
      CreateDMStorage(base::FilePath(L"C:\\policies"),
                      std::make_unique<TokenService>());
};

// Fills the places from the last to the first, so each write must hide the one before it; the
// other way round, a wrong order would go unnoticed.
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
  // Both "first" and "second" are gone, so the search falls through to the third place, which was
  // never overwritten.
  EXPECT_EQ(storage_->GetEnrollmentToken(), "third");
  // An empty value read first wins.
  WriteString(0, L"EnrollmentToken", L"");
  // The third place still holds "third": a value that is present but empty ends the search instead
  // of passing it on.
  EXPECT_EQ(storage_->GetEnrollmentToken(), "");
}

TEST_F(DMStorageTest, DmTokenStatesAndCopies) {
  EXPECT_EQ(storage_->GetDmToken(), "");
  EXPECT_FALSE(storage_->IsValidDMToken());
  EXPECT_FALSE(storage_->IsDeviceDeregistered());

  // The explicit length 6 keeps the zero byte inside the token; built from the literal alone, the
  // string would end after "tok". Reading all six bytes back shows the token is handled as binary
  // data, not as text.
  ASSERT_TRUE(storage_->StoreDmToken(std::string("tok\0en", 6)));
  EXPECT_EQ(storage_->GetDmToken(), std::string("tok\0en", 6));
  EXPECT_TRUE(storage_->IsValidDMToken());
  // The second copy answers when the first is gone.
  base::win::RegistryKey first;
  // Removes the value from the 32-bit key behind the storage's back, leaving the copy in the
  // 64-bit key as the only source.
  ASSERT_EQ(first.Open(HKEY_LOCAL_MACHINE, kPlaces[4].key,
                       KEY_ALL_ACCESS | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  ASSERT_EQ(first.DeleteValue(L"dmtoken"), ERROR_SUCCESS);
  EXPECT_EQ(storage_->GetDmToken(), std::string("tok\0en", 6));

  // Invalidating leaves a marker in place of the token, so the device counts as deregistered,
  // which differs from the empty state after deletion, where it is neither valid nor deregistered.
  ASSERT_TRUE(storage_->InvalidateDMToken());
  EXPECT_FALSE(storage_->IsValidDMToken());
  EXPECT_TRUE(storage_->IsDeviceDeregistered());
  ASSERT_TRUE(storage_->DeleteDMToken());
  EXPECT_EQ(storage_->GetDmToken(), "");
  // Deleting what is not there succeeds.
  EXPECT_TRUE(storage_->DeleteDMToken());
  // 4097 bytes, one over the limit, so the write is refused.
  EXPECT_FALSE(storage_->StoreDmToken(std::string(kMaxTokenBytes + 1, 'x')));
}

// The second copy's key was cleared in SetUp, so an empty result means the planted value was
// rejected and no other copy stood in for it. The three cases are a wrong type, no bytes and one
// byte too many.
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

// Whether every entry of `descriptor`'s access list grants SYSTEM or the
// administrators (both present).
testing::AssertionResult GrantsOnlySystemAndAdmins(
    const base::win::SecurityDescriptorInfo& descriptor) {
  const base::win::SecurityId system(base::win::KnownSid::kLocalSystemAccount);
  const base::win::SecurityId admins(base::win::KnownSid::kAdministratorsGroup);
  bool has_system = false;
  bool has_admins = false;
  // The caller must already have ruled out a missing or null list, since the pointer is used
  // unchecked.
  ACL* acl = descriptor.dacl()->Get();
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    // An entry of any other kind, a deny entry included, fails the check: only plain allow entries
    // are expected.
    if (!::GetAce(acl, i, &ace) ||
        static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return testing::AssertionFailure() << "entry " << i << " is no grant";
    }
    // The SID is stored inside the entry itself, starting at this field, so the pointer is good
    // only while `descriptor` lives.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    has_system |= ::EqualSid(sid, system.Get()) != FALSE;
    has_admins |= ::EqualSid(sid, admins.Get()) != FALSE;
    if (!::EqualSid(sid, system.Get()) && !::EqualSid(sid, admins.Get())) {
      return testing::AssertionFailure() << "entry " << i << " grants another";
    }
  }
  // Needed on its own because an empty list passes the loop without a single foreign entry.
  if (!has_system || !has_admins) {
    return testing::AssertionFailure() << "SYSTEM or administrators missing";
  }
  return testing::AssertionSuccess();
}

// The access list of a key as written: whether it is protected from the
// parent's entries, and whether it grants SYSTEM and the administrators
// alone.
testing::AssertionResult IsReadableOnlyByAdmins(const Place& place) {
  // READ_CONTROL is enough to read the access list; no right to the values is asked for.
  base::win::RegistryKey key(HKEY_LOCAL_MACHINE, place.key,
                             READ_CONTROL | place.view);
  if (!key.Valid()) {
    return testing::AssertionFailure() << "no key";
  }
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromHandle(
          key.Handle(), base::win::SecuredObjectKind::kRegistryObject,
          DACL_SECURITY_INFORMATION);
  // A null list is not an empty one: Windows treats it as full access for everyone, so it has to
  // fail here.
  if (!descriptor || !descriptor->dacl() || descriptor->dacl()->is_null()) {
    return testing::AssertionFailure() << "no access list";
  }
  // Wine keeps a registry key's access list but not its protection flag.
  if (!descriptor->dacl_protected() && !base::test::IsRunningUnderWine()) {
    return testing::AssertionFailure() << "the list inherits";
  }
  return GrantsOnlySystemAndAdmins(*descriptor);
}

// The same for a policy file. Wine keeps a file's list only as its Unix mode
// (an entry for the owner and one for everyone), so there only the absence
// of a grant to everyone shows.
testing::AssertionResult FileIsReadableOnlyByAdmins(
    const base::FilePath& path) {
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromFile(path,
                                                  DACL_SECURITY_INFORMATION);
  if (!descriptor || !descriptor->dacl() || descriptor->dacl()->is_null()) {
    return testing::AssertionFailure() << "no access list";
  }
  if (!base::test::IsRunningUnderWine()) {
    if (!descriptor->dacl_protected()) {
      return testing::AssertionFailure() << "the list inherits";
    }
    return GrantsOnlySystemAndAdmins(*descriptor);
  }
  const base::win::SecurityId everyone(base::win::KnownSid::kEveryone);
  ACL* acl = descriptor->dacl()->Get();
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    // An entry for everyone with a zero mask grants nothing and is let through; only one with some
    // right set fails the check.
    if (::GetAce(acl, i, &ace) &&
        static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                   everyone.Get()) &&
        static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask != 0) {
      return testing::AssertionFailure() << "everyone is granted access ";
    }
  }
  return testing::AssertionSuccess();
}

TEST_F(DMStorageTest, TokenKeysAreReadableOnlyByAdmins) {
  // A key made earlier with a list that lets everyone read it.
  std::optional<base::win::SecurityDescriptorInfo> open_to_all =
      base::win::SecurityDescriptorInfo::FromSddl(L"D:(A;CI;KA;;;WD)");
  // The string allows (A) everyone (WD) full key access (KA), passed on to subkeys (CI).
  ASSERT_TRUE(open_to_all);
  {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kPlaces[4].key,
                         KEY_ALL_ACCESS | kPlaces[4].view),
              ERROR_SUCCESS);
    ASSERT_TRUE(open_to_all->WriteToHandle(
        key.Handle(), base::win::SecuredObjectKind::kRegistryObject,
        DACL_SECURITY_INFORMATION));
  }
  // Proves that the open list took effect and that the helper notices it; otherwise the checks
  // below could pass without the store having changed anything.
  ASSERT_FALSE(IsReadableOnlyByAdmins(kPlaces[4]));

  // Storing has to replace the list of a key that already exists, not just set one on a key it
  // creates. SetUp cleared the other two keys, so they cover the newly created case.
  ASSERT_TRUE(storage_->StoreDmToken("token"));
  ASSERT_TRUE(storage_->StoreEnrollmentToken("enrollment"));
  EXPECT_TRUE(IsReadableOnlyByAdmins(kPlaces[0])) << "enrollment token";
  EXPECT_TRUE(IsReadableOnlyByAdmins(kPlaces[4])) << "first DM token copy";
  EXPECT_TRUE(IsReadableOnlyByAdmins(kPlaces[5])) << "second DM token copy";
  // The administrators still read what was stored.
  EXPECT_EQ(storage_->GetDmToken(), "token");
  // The tightened lists must not lock out the storage itself.
  EXPECT_EQ(storage_->GetEnrollmentToken(), "enrollment");
}

TEST_F(DMStorageTest, EnrollmentMandatory) {
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
  const DWORD one = 1;
  const DWORD zero = 0;
  WriteRaw(0, L"EnrollmentMandatory", &zero, 4, REG_DWORD);
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
  // The registry type does not matter, only the four bytes: 1 stored as REG_BINARY counts as set.
  WriteRaw(0, L"EnrollmentMandatory", &one, 4, REG_BINARY);
  EXPECT_TRUE(storage_->IsEnrollmentMandatory());
  // The first two bytes of a little-endian 1 are 01 00, which is not zero, so it is the short
  // length that makes this read as false.
  WriteRaw(0, L"EnrollmentMandatory", &one, 2, REG_BINARY);
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
}

// Only reads, so it can run against the machine's real state without the clearing fixture.
TEST(DMStorageDefaultTest, RootAndDeviceId) {
  base::SharedRef<DMStorage> storage = GetDefaultDMStorage();
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->GetPolicyCacheRoot().BaseName().value(), L"Policies");
  EXPECT_EQ(storage->GetPolicyCacheRoot().DirName().BaseName().value(),
            L"Brackenfold");
  // Wine's prefix has a machine GUID like Windows.
  EXPECT_EQ(storage->GetDeviceID().size(), 36u);
}

// Builds a serialized response as the service would send it. Policy data and key record are
// messages serialized into byte fields of the outer one, so a reader has to parse twice. Without
// `public_key` the whole key record is left out and `key_version` is ignored.
std::string Response(int64_t timestamp,
                     const std::string& policy_value,
                     std::optional<std::string> public_key,
                     std::optional<int32_t> key_version) {
  enterprise_management::PolicyData data;
  data.set_timestamp(timestamp);
  data.set_policy_value(policy_value);
  enterprise_management::PolicyFetchResponse response;
  response.set_policy_data(data.SerializeAsString());
  if (public_key) {
    enterprise_management::PublicKeyVerificationData verification;
    verification.set_public_key(*public_key);
    if (key_version) {
      verification.set_key_version(*key_version);
    }
    response.set_public_key_verification_data(
        verification.SerializeAsString());
  }
  return response.SerializeAsString();
}

class PolicyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // Only named, not created, so the tests can see when the storage makes the root itself.
    root_ = temp_.GetPath().Append(L"Policies");
  }
  // Each call gives a new storage over the same root, so one with a valid token can write the
  // files and another with a bad token can try to read them.
  base::SharedRef<DMStorage> Storage(const std::string& dm_token = "token") {
    return CreateDMStorage(root_,
                           std::make_unique<FixedTokenService>(dm_token));
  }
  // Mirrors the storage's folder naming. A policy type contains a slash, which would split into
  // nested folders if used as it is; "a/type" becomes "YS90eXBl".
  base::FilePath TypeDirectory(const std::string& type) {
    return root_.Append(base::ConvertUTF8ToWide(base::Base64Encode(type)));
  }

  base::TempDirScope temp_;
  base::FilePath root_;
};

TEST(CachedPolicyInfoTest, Populate) {
  CachedPolicyInfo info;
  EXPECT_FALSE(info.Populate(""));
  // Both bytes announce a further byte that never comes, so this does not parse as a protobuf
  // message.
  EXPECT_FALSE(info.Populate("\xff\xff"));
  // Without a key record or a time stamp nothing changes.
  EXPECT_FALSE(info.Populate(Response(5, "v", std::nullopt, std::nullopt)));
  enterprise_management::PolicyFetchResponse no_timestamp;
  // Sets both fields, though empty, so the missing time stamp is the only reason left for
  // refusing.
  no_timestamp.set_policy_data("");
  no_timestamp.set_public_key_verification_data("");
  EXPECT_FALSE(info.Populate(no_timestamp.SerializeAsString()));
  // The defaults survive all the refused calls above.
  EXPECT_EQ(info.key_version, -1);
  EXPECT_EQ(info.timestamp, 0);
  ASSERT_TRUE(info.Populate(Response(7, "v", "key", 3)));
  EXPECT_EQ(info.public_key, "key");
  EXPECT_EQ(info.key_version, 3);
  EXPECT_EQ(info.timestamp, 7);
  // A record without a version keeps the one before.
  ASSERT_TRUE(info.Populate(Response(8, "v", "", std::nullopt)));
  // A key that is present but empty still replaces "key", unlike the absent version, which leaves
  // 3 standing.
  EXPECT_EQ(info.public_key, "");
  EXPECT_EQ(info.key_version, 3);
  EXPECT_EQ(info.timestamp, 8);
}

TEST_F(PolicyCacheTest, PersistReadAndRemove) {
  auto storage = Storage();
  // An empty map succeeds without touching the disk, so the root must still be missing afterwards.
  EXPECT_TRUE(storage->PersistPolicies({}));
  EXPECT_FALSE(base::PathExists(root_));
  EXPECT_TRUE(storage->CanPersistPolicies());
  EXPECT_TRUE(base::PathExists(root_));
  // A stale type's directory goes; the key comes from the first response
  // that carries one.
  ASSERT_TRUE(base::CreateDirectory(TypeDirectory("old/type")));
  // The map is walked in order of policy type: "a/type" has no key record, "b/type" is the first
  // with one, and "c/type" comes too late even though its version 5 is higher. Hence "key-b",
  // version 4 and time stamp 2 below.
  ASSERT_TRUE(storage->PersistPolicies(
      {{"a/type", Response(1, "first", std::nullopt, std::nullopt)},
       {"b/type", Response(2, "second", "key-b", 4)},
       {"c/type", Response(3, "third", "key-c", 5)}}));
  EXPECT_FALSE(base::PathExists(TypeDirectory("old/type")));
  EXPECT_EQ(storage->ReadPolicyData("a/type")->policy_value(), "first");
  EXPECT_EQ(storage->ReadPolicyData("c/type")->policy_value(), "third");
  EXPECT_FALSE(storage->ReadPolicyData("old/type"));
  std::unique_ptr<CachedPolicyInfo> info = storage->GetCachedPolicyInfo();
  EXPECT_EQ(info->public_key, "key-b");
  EXPECT_EQ(info->key_version, 4);
  EXPECT_EQ(info->timestamp, 2);
  EXPECT_TRUE(storage->CanPersistPolicies());
  // A response may carry the request's token: the files are for SYSTEM and
  // the administrators alone, as the token keys are.
  EXPECT_TRUE(FileIsReadableOnlyByAdmins(root_.Append(L"CachedPolicyInfo")));
  EXPECT_TRUE(FileIsReadableOnlyByAdmins(
      TypeDirectory("a/type").Append(L"PolicyFetchResponse")));
  EXPECT_TRUE(FileIsReadableOnlyByAdmins(
      TypeDirectory("c/type").Append(L"PolicyFetchResponse")));
  // Without a valid token neither the key nor the policies are given.
  EXPECT_EQ(Storage(kInvalidDmToken)->GetCachedPolicyInfo()->key_version, -1);
  EXPECT_FALSE(Storage("")->ReadPolicyData("a/type"));

  ASSERT_TRUE(storage->RemoveAllPolicies());
  EXPECT_FALSE(storage->ReadPolicyData("a/type"));
  EXPECT_EQ(storage->GetCachedPolicyInfo()->key_version, -1);
  // Removing all policies empties the root but keeps the folder.
  EXPECT_TRUE(base::PathExists(root_));
}

// Damaged "dmtoken" data: each gets a verdict, none crashes.
TEST(TokenFromBinaryValueTest, DamagedValues) {
  // The fixed seed gives the same 3000 values on each run, so a failure can be repeated.
  std::mt19937 random(131);
  const DWORD types[] = {REG_BINARY, REG_SZ, REG_DWORD, REG_NONE, 0xFFFFFFFF};
  for (int i = 0; i < 3000; ++i) {
    // About a third of the sizes range up to 8191, roughly half of those over the 4096 limit; the
    // rest stay below 64, which makes the empty value turn up often enough.
    const size_t size = random() % 3 == 0 ? random() % (2 * kMaxTokenBytes)
                                          : random() % 64;
    std::vector<uint8_t> data(size);
    for (uint8_t& byte : data) {
      byte = static_cast<uint8_t>(random());
    }
    const DWORD type = types[random() % std::size(types)];
    const std::optional<std::string> token =
        internal::TokenFromBinaryValue(type, data);
    // States the acceptance rule independently of the function: the type must be REG_BINARY and
    // the size between 1 and 4096, both ends included. The bytes themselves never decide.
    const bool usable =
        type == REG_BINARY && size > 0 && size <= kMaxTokenBytes;
    ASSERT_EQ(token.has_value(), usable) << size;
    if (token) {
      // An accepted token keeps every byte, zeros included.
      EXPECT_EQ(*token, std::string(data.begin(), data.end()));
    }
  }
}

}  // namespace
}  // namespace device_management_storage
