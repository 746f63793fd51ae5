/*
 * Builds SecurityDescriptorInfo objects from SDDL text, raw descriptors, handles and files,
 * changes them, and checks the outcome in memory or after a write and a fresh read. Entry checks
 * go through FindAce, which scans an ACL for a SID; FindAceOnPath first reads the DACL of a path
 * and passes it on. Handle tests work on unnamed events, one test on a registry key, and the
 * SecurityOnDiskTest fixture supplies a temporary directory and two invented SIDs. Where Wine
 * cannot keep what Windows keeps, a test makes its portable checks first and calls SKIP_UNDER_WINE
 * after them, so the place of that call decides what still runs there.
 */
#include "base/win/security_descriptor.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/test/wine.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "base/win/sid.h"
#include "base/win/test/test_registry_key.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// Wine keeps the security of a file only as its Unix permission bits: entries
// for SIDs other than the owner's and Everyone are dropped, and
// SetNamedSecurityInfoW on a path changes nothing.
constexpr char kFileSecurityGap[] =
    "file DACLs are kept only as Unix permission bits";

// The SACL is left out, so text made with this mask has no "S:" part.
constexpr SECURITY_INFORMATION kOwnerGroupDacl = OWNER_SECURITY_INFORMATION |
                                                 GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION;

// FromSddlStrings takes a list and gives its results in the same order, so a single text goes in
// as a list of one and the front element is moved out.
SecurityId SidFromString(const wchar_t* text) {
  std::optional<std::vector<SecurityId>> sids =
      SecurityId::FromSddlStrings({text});
  EXPECT_TRUE(sids.has_value());
  return std::move(sids->front());
}

// The explicit (not inherited) entry of `sid` in `acl`, or none.
struct FoundAce {
  // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE, as FindAce passes over the others.
  BYTE type;
  // The inheritance bits; INHERITED_ACE among them marks an entry that came from a parent.
  BYTE flags;
  ACCESS_MASK mask;
};
// Returns the first allow or deny entry for the SID in ACL order, whether inherited or not;
// callers that care test INHERITED_ACE in the flags. A null ACL, a failed GetAce and a missing SID
// all give nothing.
std::optional<FoundAce> FindAce(const ACL* acl, const SecurityId& sid) {
  if (!acl)
    return std::nullopt;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(acl), i, &ace))
      return std::nullopt;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Other types can place the SID elsewhere: object entries, for example, have GUID fields
    // before it, so reading SidStart from them would compare the wrong bytes.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    // Allowed and denied entries share their layout.
    const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inside the entry and SidStart is merely its first DWORD, so the address of
    // that field is the SID pointer.
    if (::EqualSid(const_cast<DWORD*>(&entry->SidStart), sid.Get()))
      return FoundAce{header->AceType, header->AceFlags, entry->Mask};
  }
  return std::nullopt;
}

// A failed read, an absent DACL and a DACL without the SID give the same empty result, so a test
// that fails here does not tell which of them happened.
std::optional<FoundAce> FindAceOnPath(const FilePath& path,
                                      const SecurityId& sid) {
  std::optional<SecurityDescriptorInfo> info =
      SecurityDescriptorInfo::FromFile(path, DACL_SECURITY_INFORMATION);
  if (!info || !info->dacl())
    return std::nullopt;
  return FindAce(info->dacl()->Get(), sid);
}

TEST(SecurityDescriptorInfoTest, SddlRoundTripsOwnerGroupAndProtectedDacl) {
  // BA is the administrators group, SY is LocalSystem, WD is Everyone, and the P after "D:" marks
  // the DACL as protected. The text is already in the order and with the aliases that the system
  // writes, which is what allows the exact comparison at the end.
  const std::wstring sddl = L"O:BAG:SYD:P(A;;FA;;;WD)";
  std::optional<SecurityDescriptorInfo> info =
      SecurityDescriptorInfo::FromSddl(sddl);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->owner() == std::optional<SecurityId>(
                                   SecurityId(KnownSid::kAdministratorsGroup)));
  EXPECT_TRUE(info->group() == std::optional<SecurityId>(
                                   SecurityId(KnownSid::kLocalSystemAccount)));
  EXPECT_TRUE(info->dacl_protected());
  // The text has no "S:" part, so the SACL must be absent and not merely empty.
  EXPECT_FALSE(info->sacl().has_value());
  EXPECT_EQ(info->ToSddl(kOwnerGroupDacl), sddl);
}

TEST(SecurityDescriptorInfoTest, ToSddlGivesOnlyTheRequestedParts) {
  std::optional<SecurityDescriptorInfo> info =
      SecurityDescriptorInfo::FromSddl(L"O:BAG:SYD:(A;;GA;;;SY)");
  ASSERT_TRUE(info.has_value());
  // The group and the DACL are held too, but must not show up when only the owner is asked for.
  EXPECT_EQ(info->ToSddl(OWNER_SECURITY_INFORMATION), L"O:BA");
  EXPECT_EQ(info->ToSddl(DACL_SECURITY_INFORMATION), L"D:(A;;GA;;;SY)");
}

TEST(SecurityDescriptorInfoTest, BadSddlGivesNothing) {
  // Q is no entry type known to SDDL, so the whole text is refused.
  EXPECT_FALSE(SecurityDescriptorInfo::FromSddl(L"D:(Q;;;;;)").has_value());
}

TEST(SecurityDescriptorInfoTest, NullDaclIsPresentButNull) {
  SecurityDescriptorInfo info;
  // FromAcl(nullptr) gives an OwnedAcl that holds no list. Setting std::nullopt instead would mean
  // no DACL at all, which is a different state.
  info.set_dacl(OwnedAcl::FromAcl(nullptr));
  ASSERT_TRUE(info.dacl().has_value());
  EXPECT_TRUE(info.dacl()->is_null());
  SECURITY_DESCRIPTOR absolute = info.ToAbsolute();
  // The present flag together with a null pointer is how Windows expresses a null DACL. Without
  // the flag the pointer would be ignored and the DACL would count as missing.
  EXPECT_EQ(absolute.Control, SE_DACL_PRESENT);
  EXPECT_EQ(absolute.Dacl, nullptr);

  // The checks above need no SDDL conversion and run everywhere; the ones below depend on how the
  // system writes and reads a null DACL as text.
  SKIP_UNDER_WINE(
      "a null DACL is written as \"D:\" and \"D:NO_ACCESS_CONTROL\" reads "
      "as an empty DACL");
  EXPECT_EQ(info.ToSddl(DACL_SECURITY_INFORMATION), L"D:NO_ACCESS_CONTROL");
  std::optional<SecurityDescriptorInfo> parsed =
      SecurityDescriptorInfo::FromSddl(L"D:NO_ACCESS_CONTROL");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->dacl().has_value());
  EXPECT_TRUE(parsed->dacl()->is_null());
}

TEST(SecurityDescriptorInfoTest, AbsentPartsAreNotParsed) {
  // Only an owner is given. The other parts must stay unset, because a DACL that became null or
  // empty here would later be written as a real one.
  std::optional<SecurityDescriptorInfo> owner_only =
      SecurityDescriptorInfo::FromSddl(L"O:BA");
  ASSERT_TRUE(owner_only.has_value());
  EXPECT_TRUE(owner_only->owner().has_value());
  EXPECT_FALSE(owner_only->group().has_value());
  EXPECT_FALSE(owner_only->dacl().has_value());
  EXPECT_FALSE(owner_only->sacl().has_value());
}

TEST(SecurityDescriptorInfoTest, InvalidDescriptorSetsTheLastError) {
  ::SetLastError(0);
  // The last error was cleared just before, so the code checked next must have been set by this
  // call.
  EXPECT_FALSE(SecurityDescriptorInfo::FromDescriptor(nullptr).has_value());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));

  uint8_t garbage[64];
  // This pointer is not null, so the contents decide: the revision byte reads 0xA5 where a valid
  // descriptor has SECURITY_DESCRIPTOR_REVISION.
  std::fill(std::begin(garbage), std::end(garbage), 0xA5);
  ::SetLastError(0);
  EXPECT_FALSE(SecurityDescriptorInfo::FromDescriptor(garbage).has_value());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

TEST(SecurityDescriptorInfoTest, AbsoluteFormCarriesTheControlFlags) {
  // "PAI" is two flags in a row, P for protected and AI for auto-inherited. There is no "G:" part,
  // which the null group below relies on.
  std::optional<SecurityDescriptorInfo> info =
      SecurityDescriptorInfo::FromSddl(L"O:SYD:PAI(A;;GA;;;SY)");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->dacl_protected());
  EXPECT_TRUE(info->dacl_auto_inherited());
  // A default OwnedAcl is an empty list with a header, not a null one, so the absolute form gets a
  // real SACL pointer.
  info->set_sacl(OwnedAcl());
  info->set_sacl_protected(true);
  info->set_sacl_auto_inherited(true);
  SECURITY_DESCRIPTOR absolute = info->ToAbsolute();
  EXPECT_EQ(absolute.Revision, SECURITY_DESCRIPTOR_REVISION);
  // The comparison is for equality, so a stray bit such as SE_SELF_RELATIVE would fail it as well
  // as a missing one.
  EXPECT_EQ(absolute.Control, SE_DACL_PRESENT | SE_DACL_PROTECTED |
                                  SE_DACL_AUTO_INHERITED | SE_SACL_PRESENT |
                                  SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED);
  // Equal addresses show that the absolute form borrows its parts from `info`. It must therefore
  // not be used after `info` is changed, which is why the validity check comes before the changes
  // below.
  EXPECT_EQ(absolute.Owner, info->owner()->Get());
  EXPECT_EQ(absolute.Group, nullptr);
  EXPECT_EQ(absolute.Dacl, info->dacl()->Get());
  EXPECT_EQ(absolute.Sacl, info->sacl()->Get());
  EXPECT_TRUE(::IsValidSecurityDescriptor(&absolute));

  // The protected and auto-inherited flags of the SACL stay true in `info`, but without a SACL
  // they must not reach the control word. Clearing DACL protection as well leaves just the DACL's
  // present and auto-inherited bits.
  info->set_sacl(std::nullopt);
  info->set_dacl_protected(false);
  EXPECT_EQ(info->ToAbsolute().Control,
            SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED);
}

TEST(SecurityDescriptorInfoTest, CopiesAreIndependent) {
  std::optional<SecurityDescriptorInfo> original =
      SecurityDescriptorInfo::FromSddl(L"D:(A;;GA;;;SY)");
  ASSERT_TRUE(original.has_value());
  SecurityDescriptorInfo copy = *original;
  // Only the copy is changed; had the two objects shared one ACL, the Everyone entry would also
  // appear in the original's text below.
  ASSERT_TRUE(copy.SetDaclEntry(KnownSid::kEveryone, AceAccessMode::kGrant,
                                GENERIC_READ, 0));
  EXPECT_EQ(original->ToSddl(DACL_SECURITY_INFORMATION), L"D:(A;;GA;;;SY)");
  EXPECT_NE(copy.ToSddl(DACL_SECURITY_INFORMATION), L"D:(A;;GA;;;SY)");
  EXPECT_NE(copy.dacl()->Get(), original->dacl()->Get());
}

TEST(SecurityDescriptorInfoTest, DaclEntryWithoutDaclStartsAnEmptyOne) {
  SecurityDescriptorInfo info;
  EXPECT_FALSE(info.dacl().has_value());
  // There is no DACL to merge into yet, so the call has to create one itself.
  ASSERT_TRUE(info.SetDaclEntry(KnownSid::kEveryone, AceAccessMode::kDeny,
                                FILE_EXECUTE, 0));
  ASSERT_TRUE(info.dacl().has_value());
  std::optional<FoundAce> ace =
      FindAce(info.dacl()->Get(), SecurityId(KnownSid::kEveryone));
  ASSERT_TRUE(ace.has_value());
  EXPECT_EQ(ace->type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(ace->mask, static_cast<ACCESS_MASK>(FILE_EXECUTE));
  // A count of one shows that the new list began empty and not from some default set of entries.
  EXPECT_EQ(info.dacl()->Get()->AceCount, 1);
}

TEST(SecurityDescriptorInfoTest, DaclEntryForATokensUser) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token.has_value());
  SecurityDescriptorInfo info;
  ASSERT_TRUE(info.SetDaclEntry(*token, AceAccessMode::kGrant, GENERIC_ALL, 0));
  // The entry is looked up by the token's own user SID, which the overload had to fetch from the
  // token without being told.
  std::optional<FoundAce> ace = FindAce(info.dacl()->Get(), token->User());
  ASSERT_TRUE(ace.has_value());
  EXPECT_EQ(ace->type, ACCESS_ALLOWED_ACE_TYPE);
}

TEST(SecurityDescriptorInfoTest, ReadsTheSecurityOfAHandle) {
  std::optional<SecurityDescriptorInfo> wanted =
      SecurityDescriptorInfo::FromSddl(L"D:(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(wanted.has_value());
  // The descriptor points into `wanted`, so `wanted` must stay alive and unchanged until
  // CreateEventW has used it.
  SECURITY_DESCRIPTOR descriptor = wanted->ToAbsolute();
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  // An unnamed event is always a new object. With a name, an event that already existed would be
  // opened instead and the descriptor ignored.
  ScopedHandle event(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  std::optional<SecurityDescriptorInfo> read =
      SecurityDescriptorInfo::FromHandle(event.Get(),
                                         SecuredObjectKind::kKernelObject,
                                         DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ToSddl(DACL_SECURITY_INFORMATION),
            L"D:(A;;GA;;;SY)(A;;GA;;;BA)");
}

TEST(SecurityDescriptorInfoTest, WritesTheSecurityOfAHandle) {
  // The creator of an event gets a handle with full access, which includes the rights to read and
  // to write its DACL.
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  std::optional<SecurityDescriptorInfo> wanted =
      SecurityDescriptorInfo::FromSddl(L"D:P(A;;GA;;;WD)");
  ASSERT_TRUE(wanted.has_value());
  ASSERT_TRUE(wanted->WriteToHandle(event.Get(),
                                    SecuredObjectKind::kKernelObject,
                                    DACL_SECURITY_INFORMATION));
  // Reading through the same handle works whatever the new DACL says, since access is checked when
  // a handle is opened and not again on each use.
  std::optional<SecurityDescriptorInfo> read =
      SecurityDescriptorInfo::FromHandle(event.Get(),
                                         SecuredObjectKind::kKernelObject,
                                         DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->dacl().has_value());
  // The entry is matched by its SID alone; its mask is not compared.
  EXPECT_TRUE(FindAce(read->dacl()->Get(), SecurityId(KnownSid::kEveryone))
                  .has_value());
}

TEST(SecurityDescriptorInfoTest, AbsentDaclIsNotWrittenButANullOneIs) {
  // Starts from a DACL with one known entry, so that an untouched DACL can be told from a replaced
  // one. It names only LocalSystem, yet the handle from CreateEventW still has full access for the
  // later writes.
  std::optional<SecurityDescriptorInfo> initial =
      SecurityDescriptorInfo::FromSddl(L"D:(A;;GA;;;SY)");
  ASSERT_TRUE(initial.has_value());
  SECURITY_DESCRIPTOR descriptor = initial->ToAbsolute();
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  ScopedHandle event(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  // Each call reads the event afresh, so the results before and after the second write are
  // separate copies.
  auto read_dacl = [&]() {
    return SecurityDescriptorInfo::FromHandle(event.Get(),
                                              SecuredObjectKind::kKernelObject,
                                              DACL_SECURITY_INFORMATION);
  };

  // The mask asks for the DACL but the object has none. The call must succeed and leave the event
  // alone; passing a null pointer on instead would remove every restriction from it.
  SecurityDescriptorInfo without_dacl;
  ASSERT_TRUE(without_dacl.WriteToHandle(event.Get(),
                                         SecuredObjectKind::kKernelObject,
                                         DACL_SECURITY_INFORMATION));
  std::optional<SecurityDescriptorInfo> unchanged = read_dacl();
  ASSERT_TRUE(unchanged.has_value());
  ASSERT_TRUE(unchanged->dacl().has_value());
  // Both checks are needed: the DACL must not have become null, and the first entry must still be
  // in it.
  EXPECT_FALSE(unchanged->dacl()->is_null());
  EXPECT_TRUE(FindAce(unchanged->dacl()->Get(),
                      SecurityId(KnownSid::kLocalSystemAccount))
                  .has_value());

  SecurityDescriptorInfo null_dacl;
  // The same mask as before, but now the DACL is present and null, so it has to be written.
  null_dacl.set_dacl(OwnedAcl::FromAcl(nullptr));
  ASSERT_TRUE(null_dacl.WriteToHandle(event.Get(),
                                      SecuredObjectKind::kKernelObject,
                                      DACL_SECURITY_INFORMATION));
  std::optional<SecurityDescriptorInfo> opened = read_dacl();
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->dacl().has_value());
  EXPECT_TRUE(opened->dacl()->is_null());
}

TEST(SecurityDescriptorInfoTest, WriteToAnInvalidHandleSetsTheLastError) {
  SecurityDescriptorInfo info;
  // An object without a DACL leaves the target alone, as the test above shows, so an entry is
  // added to give this call something to write.
  ASSERT_TRUE(info.SetDaclEntry(KnownSid::kEveryone, AceAccessMode::kGrant,
                                GENERIC_ALL, 0));
  ::SetLastError(0);
  EXPECT_FALSE(info.WriteToHandle(nullptr, SecuredObjectKind::kKernelObject,
                                  DACL_SECURITY_INFORMATION));
  // Only some error is required; the exact code for a null handle is not fixed here.
  EXPECT_NE(::GetLastError(), 0u);
}

// Wine keeps a DACL written by name on a registry key, so the by-name
// write is checked there even where files cannot show it.
TEST(SecurityDescriptorInfoTest, DaclWrittenByNameOnARegistryKeyReadsBack) {
  const test::TestRegistryKey test_key;
  const std::wstring& subkey = test_key.path();
  HKEY key = nullptr;

  // The two SIDs differ only in their last number, so the allow and deny entries can be looked up
  // separately.
  const SecurityId test_sid = SidFromString(L"S-1-5-21-1-2-3-4242");
  const SecurityId other_sid = SidFromString(L"S-1-5-21-1-2-3-4343");
  // The caller keeps full access, so the key can still be deleted.
  std::optional<SecurityDescriptorInfo> wanted =
      SecurityDescriptorInfo::FromSddl(L"D:(A;;KA;;;WD)");
  ASSERT_TRUE(wanted.has_value());
  // CONTAINER_INHERIT_ACE passes the entry on to subkeys, and its flag must survive the trip. The
  // deny entry that follows is added without inheritance.
  ASSERT_TRUE(wanted->SetDaclEntry(test_sid, AceAccessMode::kGrant, KEY_READ,
                                   CONTAINER_INHERIT_ACE));
  ASSERT_TRUE(
      wanted->SetDaclEntry(other_sid, AceAccessMode::kDeny, KEY_SET_VALUE, 0));
  // The security calls name this root "CURRENT_USER" inside the path, whereas RegOpenKeyExW below
  // takes the root as a handle and only the subkey as text.
  const bool written = wanted->WriteToName(L"CURRENT_USER\\" + subkey,
                                           SecuredObjectKind::kRegistryObject,
                                           DACL_SECURITY_INFORMATION);
  // Saved at once, because the registry calls below may replace the last error before it is
  // reported.
  const DWORD write_error = written ? 0 : ::GetLastError();

  std::optional<SecurityDescriptorInfo> read;
  // READ_CONTROL is enough to read a DACL. The key is closed before the first ASSERT, which
  // returns from the test on failure and would otherwise leave the handle open.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, READ_CONTROL,
                      &key) == ERROR_SUCCESS) {
    read = SecurityDescriptorInfo::FromHandle(
        key, SecuredObjectKind::kRegistryObject, DACL_SECURITY_INFORMATION);
    ::RegCloseKey(key);
  }

  EXPECT_TRUE(written) << write_error;
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->dacl().has_value());
  std::optional<FoundAce> granted = FindAce(read->dacl()->Get(), test_sid);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->type, ACCESS_ALLOWED_ACE_TYPE);
  // KEY_READ consists of specific and standard rights with no generic bits, so it can be compared
  // exactly.
  EXPECT_EQ(granted->mask, static_cast<ACCESS_MASK>(KEY_READ));
  // Only this bit is tested, so other flags may be set beside it.
  EXPECT_EQ(granted->flags & CONTAINER_INHERIT_ACE, CONTAINER_INHERIT_ACE);
  std::optional<FoundAce> denied = FindAce(read->dacl()->Get(), other_sid);
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(denied->mask, static_cast<ACCESS_MASK>(KEY_SET_VALUE));
}

// Supplies a fresh temporary directory and two SIDs. The test framework makes a new fixture object
// for each test, so one test's entries are not seen by the next.
class SecurityOnDiskTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with a directory
  // that was not created.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  // Uses EXPECT because ASSERT works only in functions that return nothing; the path is therefore
  // returned even when the creation failed.
  FilePath MakeDirectory(const wchar_t* name) {
    const FilePath path = temp_dir_.GetPath().Append(name);
    EXPECT_TRUE(::CreateDirectoryW(path.value().c_str(), nullptr));
    return path;
  }

  FilePath MakeFile(const FilePath& directory, const wchar_t* name) {
    const FilePath path = directory.Append(name);
    // CREATE_NEW fails when the name is taken, so the file is sure to be new. The handle closes on
    // return and leaves an empty file behind.
    ScopedHandle file(::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_NEW, 0, nullptr));
    EXPECT_TRUE(file.IsValid());
    return path;
  }

  TempDirScope temp_dir_;
  // A SID of no real account, so the entries change nobody's access.
  const SecurityId test_sid_ = SidFromString(L"S-1-5-21-1-2-3-4242");
  // Shares all but the last number with test_sid_, so only a comparison of the whole SID tells
  // them apart.
  const SecurityId other_sid_ = SidFromString(L"S-1-5-21-1-2-3-4343");
};

TEST_F(SecurityOnDiskTest, AddedDaclEntryOfADirectoryReadsBack) {
  const FilePath directory = MakeDirectory(L"granted");
  std::vector<SecurityId> sids;
  sids.push_back(test_sid_.Clone());
  sids.push_back(other_sid_.Clone());
  // The call itself has to succeed under Wine too; only the read-back below is skipped there.
  ASSERT_TRUE(AddACEToPath(directory, sids, FILE_GENERIC_READ,
                           OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                           /*recursive=*/false, AceAccessMode::kGrant));
  SKIP_UNDER_WINE(kFileSecurityGap);
  // Goes over pointers so that the SIDs need not be copied into the list.
  for (const SecurityId* sid : {&test_sid_, &other_sid_}) {
    std::optional<FoundAce> ace = FindAceOnPath(directory, *sid);
    ASSERT_TRUE(ace.has_value());
    EXPECT_EQ(ace->type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->mask, static_cast<ACCESS_MASK>(FILE_GENERIC_READ));
    EXPECT_EQ(ace->flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    // A clear bit shows that the entry was set on this directory and did not come down from the
    // temporary directory above it.
    EXPECT_EQ(ace->flags & INHERITED_ACE, 0);
  }
}

TEST_F(SecurityOnDiskTest, GrantToEveryoneReadsBackFromTheDirectory) {
  const FilePath directory = MakeDirectory(L"everyone");
  std::vector<SecurityId> sids;
  sids.push_back(SecurityId(KnownSid::kEveryone));
  ASSERT_TRUE(AddACEToPath(directory, sids, FILE_ADD_FILE, 0,
                           /*recursive=*/false, AceAccessMode::kGrant));
  std::optional<FoundAce> ace =
      FindAceOnPath(directory, SecurityId(KnownSid::kEveryone));
  ASSERT_TRUE(ace.has_value());
  EXPECT_EQ(ace->type, ACCESS_ALLOWED_ACE_TYPE);
  // Tests a single bit, since the entry for Everyone may carry more rights than were added here.
  EXPECT_EQ(ace->mask & FILE_ADD_FILE, static_cast<ACCESS_MASK>(FILE_ADD_FILE));
}

TEST_F(SecurityOnDiskTest, AddACEToPathDeniesByDefault) {
  const FilePath directory = MakeDirectory(L"denied");
  std::vector<SecurityId> sids;
  sids.push_back(test_sid_.Clone());
  // Leaves out the mode, which picks the overload that denies. Inheritance is 0, so even with
  // `recursive` no entry is meant for children.
  ASSERT_TRUE(AddACEToPath(directory, sids, FILE_WRITE_DATA, 0,
                           /*recursive=*/true));
  SKIP_UNDER_WINE(kFileSecurityGap);
  std::optional<FoundAce> ace = FindAceOnPath(directory, test_sid_);
  ASSERT_TRUE(ace.has_value());
  EXPECT_EQ(ace->type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(ace->mask, static_cast<ACCESS_MASK>(FILE_WRITE_DATA));
}

TEST_F(SecurityOnDiskTest, AddACEToPathWithoutSidsChangesNothing) {
  // The path is never created, so success shows that an empty SID list is accepted before the path
  // matters.
  const FilePath missing = temp_dir_.GetPath().Append(L"missing");
  EXPECT_TRUE(AddACEToPath(missing, {}, FILE_ALL_ACCESS, 0, false,
                           AceAccessMode::kGrant));
  EXPECT_EQ(::GetFileAttributesW(missing.value().c_str()),
            INVALID_FILE_ATTRIBUTES);
}

TEST_F(SecurityOnDiskTest, AddACEToPathOfAMissingPathFails) {
  std::vector<SecurityId> sids;
  sids.push_back(test_sid_.Clone());
  // Both settings are tried, so that neither can report success for a path that does not exist.
  for (bool recursive : {false, true}) {
    EXPECT_FALSE(AddACEToPath(temp_dir_.GetPath().Append(L"missing"), sids,
                              FILE_ALL_ACCESS, 0, recursive,
                              AceAccessMode::kGrant));
  }
}

TEST_F(SecurityOnDiskTest, RecursiveAddReachesExistingChildren) {
  const FilePath directory = MakeDirectory(L"tree");
  // The child exists before the entry is added. A file made afterwards would inherit the entry at
  // creation and prove nothing about passing it on to existing children.
  const FilePath child = MakeFile(directory, L"child.txt");
  std::vector<SecurityId> sids;
  sids.push_back(test_sid_.Clone());
  // OBJECT_INHERIT_ACE is the bit that reaches files such as the child; CONTAINER_INHERIT_ACE
  // covers subdirectories.
  ASSERT_TRUE(AddACEToPath(directory, sids, FILE_GENERIC_READ,
                           OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                           /*recursive=*/true, AceAccessMode::kGrant));
  SKIP_UNDER_WINE(kFileSecurityGap);
  ASSERT_TRUE(FindAceOnPath(directory, test_sid_).has_value());
  std::optional<FoundAce> inherited = FindAceOnPath(child, test_sid_);
  ASSERT_TRUE(inherited.has_value());
  // The flag proves that the child's entry was passed down from the directory and not written on
  // the file directly.
  EXPECT_NE(inherited->flags & INHERITED_ACE, 0);
}

TEST_F(SecurityOnDiskTest, FileDaclRoundTripsThroughWriteToFile) {
  const FilePath file = MakeFile(temp_dir_.GetPath(), L"written.txt");
  // Starts from the file's present DACL, so the new entry is merged with what is already there.
  std::optional<SecurityDescriptorInfo> info =
      SecurityDescriptorInfo::FromFile(file, DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->SetDaclEntry(test_sid_, AceAccessMode::kGrant,
                                 FILE_GENERIC_READ, 0));
  // The mask given to WriteToFile names only the DACL, so the protection has to travel from this
  // flag into the write; the last check reads it back from disk.
  info->set_dacl_protected(true);
  ASSERT_TRUE(info->WriteToFile(file, DACL_SECURITY_INFORMATION));
  SKIP_UNDER_WINE(kFileSecurityGap);
  std::optional<SecurityDescriptorInfo> read =
      SecurityDescriptorInfo::FromFile(file, DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->dacl().has_value());
  EXPECT_TRUE(FindAce(read->dacl()->Get(), test_sid_).has_value());
  EXPECT_TRUE(read->dacl_protected());
}

TEST_F(SecurityOnDiskTest, ReadingAMissingFileSetsTheLastError) {
  ::SetLastError(0);
  EXPECT_FALSE(
      SecurityDescriptorInfo::FromFile(temp_dir_.GetPath().Append(L"missing"),
                                       DACL_SECURITY_INFORMATION)
          .has_value());
  // The parent directory exists and only the last name is missing. With a missing parent the
  // system would report ERROR_PATH_NOT_FOUND instead.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace base::win
