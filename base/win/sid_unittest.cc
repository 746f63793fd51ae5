/*
 * Exercises the SID and ACL values against Windows itself: results are read back with calls such
 * as IsValidSid, EqualSid, GetAce and IsValidAcl, or compared byte for byte. The SID tests turn
 * kinds, SDDL text and raw pointers into SecurityId values and compare them. The ACL tests build
 * lists through SetEntry and SetEntries, then inspect single entries with AceAt and AceSidEquals.
 * The tests share only a constant table and these helpers, so they can run in any order. Two death
 * tests pin the first value past the end of each enum.
 */
#include "base/test/check_death.h"
#include "base/win/sid.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::win {
namespace {

struct KnownSidCase {
  KnownSid kind;
  const wchar_t* sddl;
};

// One row per kind, in enum order from 0 to 25. A new kind needs a row here to be covered by the
// round trip below.
constexpr KnownSidCase kKnownSidCases[] = {
    {KnownSid::kNullSid, L"S-1-0-0"},
    {KnownSid::kEveryone, L"S-1-1-0"},
    {KnownSid::kCreatorOwnerSid, L"S-1-3-0"},
    {KnownSid::kNetworkLogon, L"S-1-5-2"},
    {KnownSid::kBatchLogon, L"S-1-5-3"},
    {KnownSid::kInteractiveLogon, L"S-1-5-4"},
    {KnownSid::kServiceLogon, L"S-1-5-6"},
    {KnownSid::kAnonymousLogon, L"S-1-5-7"},
    {KnownSid::kPrincipalSelf, L"S-1-5-10"},
    {KnownSid::kAuthenticatedUsers, L"S-1-5-11"},
    {KnownSid::kRestrictedCode, L"S-1-5-12"},
    {KnownSid::kLocalSystemAccount, L"S-1-5-18"},
    {KnownSid::kLocalServiceAccount, L"S-1-5-19"},
    {KnownSid::kNetworkServiceAccount, L"S-1-5-20"},
    {KnownSid::kAdministratorsGroup, L"S-1-5-32-544"},
    {KnownSid::kUsersGroup, L"S-1-5-32-545"},
    {KnownSid::kGuestsGroup, L"S-1-5-32-546"},
    {KnownSid::kUntrustedIntegrity, L"S-1-16-0"},
    {KnownSid::kLowIntegrity, L"S-1-16-4096"},
    {KnownSid::kMediumIntegrity, L"S-1-16-8192"},
    {KnownSid::kHighIntegrity, L"S-1-16-12288"},
    {KnownSid::kSystemIntegrity, L"S-1-16-16384"},
    {KnownSid::kWriteRestrictedCode, L"S-1-5-33"},
    {KnownSid::kOwnerRights, L"S-1-3-4"},
    {KnownSid::kAllAppPackages, L"S-1-15-2-1"},
    {KnownSid::kAllRestrictedAppPackages, L"S-1-15-2-2"},
};

// Goes from kind to SID to text and back to a SID, so a wrong row shows up in the text and a wrong
// parse shows up in the comparison.
TEST(SecurityIdTest, KnownKindsRenderAsTheirSddlAndConvertBack) {
  for (const KnownSidCase& test_case : kKnownSidCases) {
    const SecurityId sid(test_case.kind);
    EXPECT_TRUE(::IsValidSid(sid.Get())) << test_case.sddl;
    // The stored size must be the exact SID length: 8 bytes plus 4 for each subauthority, so 12
    // for S-1-5-18 and 16 for S-1-5-32-544.
    EXPECT_EQ(sid.GetLength(), ::GetLengthSid(sid.Get()));
    std::optional<std::wstring> text = sid.ToSddlString();
    ASSERT_TRUE(text) << test_case.sddl;
    EXPECT_EQ(*text, test_case.sddl);

    std::optional<std::vector<SecurityId>> parsed =
        SecurityId::FromSddlStrings({test_case.sddl});
    ASSERT_TRUE(parsed) << test_case.sddl;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_TRUE(parsed->front().Equals(sid)) << test_case.sddl;
  }
}

// An alias must give the same bytes as the known kind. The second check guards against an Equals
// that accepts two different SIDs of equal length.
TEST(SecurityIdTest, AliasEveryoneEqualsTheKnownKind) {
  std::optional<std::vector<SecurityId>> sids =
      SecurityId::FromSddlStrings({L"WD"});
  ASSERT_TRUE(sids);
  ASSERT_EQ(sids->size(), 1u);
  EXPECT_EQ(sids->front(), SecurityId(KnownSid::kEveryone));
  EXPECT_FALSE(sids->front().Equals(SecurityId(KnownSid::kNullSid)));
}

// Conversion is all or nothing: the valid "WD" is not returned when its neighbour fails. An empty
// list is a success with no SIDs, which callers can tell from a failure.
TEST(SecurityIdTest, OneInvalidStringSpoilsTheWholeList) {
  EXPECT_FALSE(SecurityId::FromSddlStrings({L"WD", L"not a sid"}));
  EXPECT_FALSE(SecurityId::FromSddlStrings({L"S-1-"}));
  std::optional<std::vector<SecurityId>> empty =
      SecurityId::FromSddlStrings({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SecurityIdTest, FromPointerCopiesValidSidsOnly) {
  EXPECT_FALSE(SecurityId::FromPointer(nullptr));
  // Revision 7 is not a SID.
  alignas(DWORD) BYTE garbage[16] = {7, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(SecurityId::FromPointer(garbage));

  PSID system = nullptr;
  // The system allocates this SID with LocalAlloc, so the test has to release it with LocalFree.
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &system));
  // Taken before the source is wiped and freed. A value that only kept the pointer would fail the
  // comparison at the end.
  std::optional<SecurityId> copy = SecurityId::FromPointer(system);
  // The copy does not depend on the source's memory.
  std::memset(system, 0, ::GetLengthSid(system));
  ::LocalFree(system);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, SecurityId(KnownSid::kLocalSystemAccount));
}

TEST(SecurityIdTest, CloneAndMoveKeepTheBytes) {
  SecurityId original(KnownSid::kAdministratorsGroup);
  SecurityId clone = original.Clone();
  // Different addresses show that the clone has storage of its own; the next check shows that the
  // contents still match.
  EXPECT_NE(clone.Get(), original.Get());
  EXPECT_EQ(clone, original);
  SecurityId moved = std::move(clone);
  EXPECT_EQ(moved.ToSddlString(), L"S-1-5-32-544");
}

TEST(SecurityIdTest, UnknownKindIsFatal) {
  // 26 is one past kAllRestrictedAppPackages, the smallest value outside the table. The expected
  // text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(SecurityId(static_cast<KnownSid>(26)),
               "Check failed: index < std::size\\(kKnownSids\\)");
}

// Returns null when GetAce fails, for example for an index at or past AceCount. The result points
// into the storage of `acl`, so it must not be used after that ACL is changed or destroyed. Denied
// entries can be read through the same type because ACCESS_DENIED_ACE has the same layout.
const ACCESS_ALLOWED_ACE* AceAt(const OwnedAcl& acl, DWORD index) {
  void* ace = nullptr;
  if (!::GetAce(acl.Get(), index, &ace))
    return nullptr;
  return static_cast<const ACCESS_ALLOWED_ACE*>(ace);
}

// SidStart is the first DWORD of a SID stored inside the entry, so its address serves as the SID
// pointer. The cast is needed because EqualSid takes non-const pointers. `ace` must not be null.
bool AceSidEquals(const ACCESS_ALLOWED_ACE* ace, const SecurityId& sid) {
  return ::EqualSid(const_cast<DWORD*>(&ace->SidStart), sid.Get()) != FALSE;
}

// Eight bytes are the bare ACL header. An empty ACL is not a null one: as a DACL it grants nobody
// access, while a null DACL restricts nothing.
TEST(OwnedAclTest, DefaultIsAnEmptyAclOfEightBytes) {
  OwnedAcl acl;
  ASSERT_NE(acl.Get(), nullptr);
  EXPECT_EQ(acl.size(), 8u);
  EXPECT_EQ(acl.Get()->AclRevision, ACL_REVISION);
  EXPECT_EQ(acl.Get()->AclSize, 8);
  EXPECT_EQ(acl.Get()->AceCount, 0);
  EXPECT_TRUE(::IsValidAcl(acl.Get()));
}

TEST(OwnedAclTest, DenyEntryOnEmptyAclDeniesExecution) {
  OwnedAcl acl;
  ASSERT_TRUE(acl.SetEntry(SecurityId(KnownSid::kEveryone),
                           AceAccessMode::kDeny, FILE_EXECUTE, NO_INHERITANCE));
  ASSERT_EQ(acl.Get()->AceCount, 1);
  // The recorded size has to follow the merged ACL, since it no longer is the 8 bytes of the empty
  // one.
  EXPECT_EQ(acl.size(), acl.Get()->AclSize);
  const ACCESS_ALLOWED_ACE* ace = AceAt(acl, 0);
  ASSERT_NE(ace, nullptr);
  EXPECT_EQ(ace->Header.AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_EXECUTE));
  EXPECT_TRUE(AceSidEquals(ace, SecurityId(KnownSid::kEveryone)));
}

// A null ACL is a valid starting point for a merge. The result holds just the given entries, so
// what restricted nothing before now grants access to these two trustees alone.
TEST(OwnedAclTest, EntriesOnNullAclHoldOnlyTheNewEntries) {
  std::optional<OwnedAcl> acl = OwnedAcl::FromAcl(nullptr);
  ASSERT_TRUE(acl);
  EXPECT_TRUE(acl->is_null());
  EXPECT_EQ(acl->Get(), nullptr);

  const DaclEntry entries[] = {
      {KnownSid::kLocalSystemAccount, AceAccessMode::kGrant, GENERIC_ALL,
       CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE},
      {KnownSid::kAdministratorsGroup, AceAccessMode::kGrant, GENERIC_READ,
       NO_INHERITANCE},
  };
  ASSERT_TRUE(acl->SetEntries(entries));
  ASSERT_FALSE(acl->is_null());
  ASSERT_EQ(acl->Get()->AceCount, 2);
  bool saw_system = false;
  bool saw_administrators = false;
  // Entries are matched by SID and not by index, so the test does not depend on the order the
  // merge produces.
  for (DWORD i = 0; i < 2; ++i) {
    const ACCESS_ALLOWED_ACE* ace = AceAt(*acl, i);
    ASSERT_NE(ace, nullptr);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    if (AceSidEquals(ace, SecurityId(KnownSid::kLocalSystemAccount))) {
      saw_system = true;
      // The mask limits the comparison to the two inheritance bits that were asked for.
      EXPECT_EQ(
          ace->Header.AceFlags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE),
          CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    } else if (AceSidEquals(ace, SecurityId(KnownSid::kAdministratorsGroup))) {
      saw_administrators = true;
    }
  }
  EXPECT_TRUE(saw_system);
  EXPECT_TRUE(saw_administrators);
}

// An empty span succeeds and keeps the kind of ACL. Turning a null ACL into an empty one here
// would change its meaning from no restriction to no access.
TEST(OwnedAclTest, NoEntriesChangeNothing) {
  OwnedAcl acl;
  EXPECT_TRUE(acl.SetEntries({}));
  EXPECT_EQ(acl.Get()->AceCount, 0);
  OwnedAcl null_acl = std::move(*OwnedAcl::FromAcl(nullptr));
  EXPECT_TRUE(null_acl.SetEntries({}));
  EXPECT_TRUE(null_acl.is_null());
}

TEST(OwnedAclTest, RevokeRemovesTheTrusteesEntries) {
  OwnedAcl acl;
  ASSERT_TRUE(acl.SetEntry(SecurityId(KnownSid::kUsersGroup),
                           AceAccessMode::kGrant, GENERIC_READ,
                           NO_INHERITANCE));
  ASSERT_TRUE(acl.SetEntry(SecurityId(KnownSid::kLocalSystemAccount),
                           AceAccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE));
  ASSERT_EQ(acl.Get()->AceCount, 2);
  // Revoking goes by trustee, so the access mask plays no part and 0 is enough to drop the
  // GENERIC_READ entry.
  ASSERT_TRUE(acl.SetEntry(SecurityId(KnownSid::kUsersGroup),
                           AceAccessMode::kRevoke, 0, NO_INHERITANCE));
  ASSERT_EQ(acl.Get()->AceCount, 1);
  EXPECT_TRUE(
      AceSidEquals(AceAt(acl, 0), SecurityId(KnownSid::kLocalSystemAccount)));
}

TEST(OwnedAclTest, FromAclOfGarbageFailsWithInvalidAcl) {
  alignas(DWORD) BYTE garbage[32];
  // The fill makes the revision byte 0xA5, which is no ACL revision, so IsValidAcl rejects the
  // buffer.
  std::memset(garbage, 0xA5, sizeof(garbage));
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(OwnedAcl::FromAcl(reinterpret_cast<ACL*>(garbage)));
  // The last error was cleared before the call, so this code cannot be left over from earlier
  // work.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACL));
}

TEST(OwnedAclTest, FromAclCopiesAValidAcl) {
  OwnedAcl source;
  ASSERT_TRUE(source.SetEntry(SecurityId(KnownSid::kEveryone),
                              AceAccessMode::kGrant, FILE_GENERIC_READ,
                              NO_INHERITANCE));
  std::optional<OwnedAcl> copy = OwnedAcl::FromAcl(source.Get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->Get(), source.Get());
  // Must hold before the memcmp, which reads source.size() bytes from both blocks.
  ASSERT_EQ(copy->size(), source.size());
  EXPECT_EQ(std::memcmp(copy->Get(), source.Get(), source.size()), 0);
}

TEST(OwnedAclTest, MoveLeavesANullAclAndCloneCopies) {
  OwnedAcl acl;
  ASSERT_TRUE(acl.SetEntry(SecurityId(KnownSid::kEveryone),
                           AceAccessMode::kDeny, FILE_EXECUTE, NO_INHERITANCE));
  OwnedAcl clone = acl.Clone();
  ASSERT_EQ(clone.size(), acl.size());
  EXPECT_EQ(std::memcmp(clone.Get(), acl.Get(), acl.size()), 0);

  OwnedAcl moved = std::move(acl);
  // The moved-from state is part of the contract: the source becomes a null ACL and not an empty
  // one. Cloning it below must give a null ACL again.
  EXPECT_TRUE(acl.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.Get()->AceCount, 1);
  EXPECT_TRUE(acl.Clone().is_null());
}

TEST(OwnedAclTest, FailedMergeLeavesTheAclAndReportsTheError) {
  OwnedAcl acl;
  ASSERT_TRUE(acl.SetEntry(SecurityId(KnownSid::kEveryone),
                           AceAccessMode::kGrant, FILE_GENERIC_READ,
                           NO_INHERITANCE));
  // A byte snapshot, since the ACL is compared with its own earlier contents after the failed
  // merge.
  const std::vector<BYTE> before(
      reinterpret_cast<const BYTE*>(acl.Get()),
      reinterpret_cast<const BYTE*>(acl.Get()) + acl.size());
  // A trustee SID that cannot be a SID makes SetEntriesInAclW fail.
  DaclEntry bad(KnownSid::kUsersGroup, AceAccessMode::kGrant, GENERIC_READ,
                NO_INHERITANCE);
  // Get() points at the entry's own bytes, so this write damages only `bad`, after its constructor
  // has built a valid SID.
  static_cast<BYTE*>(bad.sid.Get())[0] = 9;  // Revision 9.
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(acl.SetEntries(std::span<const DaclEntry>(&bad, 1)));
  // Only some error is required; which code comes back is left to Windows.
  EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(acl.size(), before.size());
  EXPECT_EQ(std::memcmp(acl.Get(), before.data(), before.size()), 0);
}

TEST(OwnedAclTest, ModeAboveRevokeIsFatal) {
  OwnedAcl acl;
  // 4 is one past kRevoke, the smallest mode without a meaning.
  EXPECT_CHECK_DEATH(
      acl.SetEntry(SecurityId(KnownSid::kEveryone),
                   static_cast<AceAccessMode>(4), GENERIC_READ, NO_INHERITANCE));
}

}  // namespace
}  // namespace base::win
