/*
 * Checks the policy through a table: each row pairs a descriptor with a made-up caller and the
 * expected answer. Every row builds its policy anew for the same server user, then passes Admits a
 * PeerInfo filled in by hand, so no pipe or real token is involved. A separate test covers text
 * that does not convert.
 */
#include "components/named_mojo_ipc_server/caller_policy.h"

#include <optional>
#include <string>

#include "base/win/sid.h"
#include "gtest/gtest.h"

namespace named_mojo_ipc_server {
namespace {

using base::win::KnownSid;
using base::win::SecurityId;

// `text` has to be a valid SID string, since the result is dereferenced without a check.
SecurityId Sid(const wchar_t* text) {
  return std::move(SecurityId::FromSddlStrings({text})->front());
}

// The pid is arbitrary, as Admits does not read it.
PeerInfo Caller(std::optional<SecurityId> user,
                DWORD integrity,
                bool administrator) {
  PeerInfo info;
  info.pid = 1234;
  info.user = std::move(user);
  info.integrity_level = integrity;
  info.is_administrator = administrator;
  return info;
}

// The user and system scopes' descriptors, as the update service's servers
// use them.
constexpr wchar_t kUserScope[] = L"";
// Allows SYSTEM, the Administrators group and authenticated users. The last has a narrower mask,
// which FromDescriptor does not look at.
constexpr wchar_t kSystemScope[] =
    L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;AU)";
constexpr wchar_t kServerUser[] = L"S-1-5-21-1-2-3-1000";
// Differs from kServerUser only in the last number, so a comparison of the domain part alone would
// confuse the two.
constexpr wchar_t kOtherUser[] = L"S-1-5-21-1-2-3-1001";

TEST(CallerPolicyTest, AdmitsWhomTheDescriptorGrantsAtMediumOrAbove) {
  const struct {
    const wchar_t* descriptor;
    const wchar_t* user;  // null: unidentified
    // Windows integrity levels: 0x1000 is low, 0x2000 medium, 0x3000 high and 0x4000 system.
    DWORD integrity;
    // Independent of the user: kOtherUser gets in under the default descriptor through this flag
    // alone, while the descriptor that names a single user has no Administrators entry, so there
    // the flag changes nothing.
    bool administrator;
    bool admitted;
  } kCases[] = {
      // Default descriptor: the server's own user, SYSTEM, administrators.
      {kUserScope, kServerUser, 0x2000, false, true},
      {kUserScope, kServerUser, 0x3000, false, true},
      {kUserScope, kServerUser, 0x1000, false, false},  // low integrity
      {kUserScope, kServerUser, 0x0000, false, false},  // untrusted
      {kUserScope, kOtherUser, 0x2000, false, false},
      {kUserScope, kOtherUser, 0x3000, true, true},
      {kUserScope, L"S-1-5-18", 0x4000, false, true},
      {kUserScope, nullptr, 0x2000, false, false},
      {kUserScope, L"S-1-5-7", 0x2000, false, false},  // anonymous
      // System scope: authenticated users are named.
      {kSystemScope, kOtherUser, 0x2000, false, true},
      {kSystemScope, kOtherUser, 0x1000, false, false},
      {kSystemScope, L"S-1-5-7", 0x2000, false, false},
      {kSystemScope, L"S-1-5-18", 0x4000, false, true},
      {kSystemScope, nullptr, 0x3000, true, false},
      // Only the named user.
      {L"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", kOtherUser, 0x2000, false, true},
      {L"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", kServerUser, 0x2000, false, false},
      {L"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", kServerUser, 0x3000, true, false},
      // Deny entries grant nothing.
      {L"D:(D;;GA;;;AU)", kOtherUser, 0x2000, false, false},
  };
  const SecurityId server_user = Sid(kServerUser);
  for (const auto& c : kCases) {
    std::optional<CallerPolicy> policy =
        CallerPolicy::FromDescriptor(c.descriptor, server_user);
    // Has to stop the test on failure, as the policy is dereferenced below.
    ASSERT_TRUE(policy) << c.descriptor;
    // Stays empty for the rows with a null user, which Admits must refuse even for an
    // administrator.
    std::optional<SecurityId> user;
    if (c.user) {
      user = Sid(c.user);
    }
    EXPECT_EQ(
        policy->Admits(Caller(std::move(user), c.integrity, c.administrator)),
        c.admitted)
        << c.descriptor << " " << (c.user ? c.user : L"(none)") << " "
        << c.integrity;
  }
}

TEST(CallerPolicyTest, ADescriptorThatDoesNotConvertGivesNoPolicy) {
  // No policy at all differs from one that grants nothing, such as the deny-only row above, which
  // still converts.
  EXPECT_FALSE(CallerPolicy::FromDescriptor(L"D:(bogus", Sid(kServerUser)));
}

}  // namespace
}  // namespace named_mojo_ipc_server
