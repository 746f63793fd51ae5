// The conversions of the COM server's string arguments: which texts pass,
// with their limits counted in UTF-8 bytes, and what a registration request
// keeps of them.
#include "brisel/updater/app/server/win/com_call_utils.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace updater::com {
namespace {

// An expected value of std::nullopt stands for a refusal, while "" stands for accepted empty text;
// the two must not be confused in the tables.
struct TextCase {
  const char* name;
  const wchar_t* text;
  std::optional<std::string> expected;
};

TEST(ComCallUtilsTest, AppIdsAndLanguagesKeepTheirLimits) {
  // Named locals, because the table keeps only the pointers from c_str() and the strings must
  // outlive its loop.
  const std::wstring longest(256, L'a');
  const std::wstring too_long(257, L'a');
  // 129 characters of two bytes each: 258 bytes.
  const std::wstring too_long_wide(129, L'\x00e9');
  // The 256-byte limit comes from the app id check and is far below the general string limit. The
  // case of 129 characters would pass if characters were counted and fails only because bytes are.
  const TextCase app_ids[] = {
      {"null", nullptr, std::nullopt},
      {"empty", L"", std::nullopt},
      {"plain", L"app-one", "app-one"},
      {"256 bytes", longest.c_str(), std::string(256, 'a')},
      {"257 bytes", too_long.c_str(), std::nullopt},
      {"258 bytes in 129 characters", too_long_wide.c_str(), std::nullopt},
      {"slash", L"a/b", std::nullopt},
      {"backslash", L"a\\b", std::nullopt},
      {"leading dot", L".a", std::nullopt},
      {"inner dot", L"a.b", "a.b"},
      {"unpaired high surrogate", L"a\xD800", std::nullopt},
      {"unpaired low surrogate", L"\xDC00z", std::nullopt},
  };
  for (const TextCase& c : app_ids) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToAppId(c.text), c.expected);
  }
  // Unlike an app id, a language may be null or empty, and both give "". Five two-byte characters
  // fill the 10 bytes exactly; a sixth makes 12 and is refused.
  const TextCase languages[] = {
      {"null", nullptr, ""},
      {"empty", L"", ""},
      {"10 bytes", L"zh-hant-tw", "zh-hant-tw"},
      {"11 bytes", L"zh-hant-twx", std::nullopt},
      {"5 two-byte characters", L"\x00e9\x00e9\x00e9\x00e9\x00e9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"6 two-byte characters", L"\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9",
       std::nullopt},
      {"unpaired surrogate", L"en\xDC00", std::nullopt},
  };
  for (const TextCase& c : languages) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLanguage(c.text), c.expected);
  }
  // The same null argument is empty text to the optional form and a refusal to the required one.
  EXPECT_EQ(ToOptionalString(nullptr), "");
  EXPECT_EQ(ToRequiredString(nullptr), std::nullopt);
  EXPECT_EQ(ToRequiredString(L""), std::nullopt);
}

TEST(ComCallUtilsTest, PathsAndVersions) {
  EXPECT_EQ(ToRequiredFilePath(nullptr), std::nullopt);
  EXPECT_EQ(ToRequiredFilePath(L""), std::nullopt);
  EXPECT_EQ(ToRequiredFilePath(L"C:\\setup.exe"),
            base::FilePath(L"C:\\setup.exe"));
  EXPECT_EQ(ToOptionalFilePath(nullptr), base::FilePath());
  // An optional path may be absent but not malformed: the unpaired surrogate gives no value, where
  // null gives an empty path.
  EXPECT_EQ(ToOptionalFilePath(L"C:\\a\xD800"), std::nullopt);
  // The canonical text drops leading zeros, so "1.02" becomes "1.2", but adds no parts: "3" stays
  // "3".
  const struct {
    const wchar_t* text;
    std::optional<std::string> canonical;
  } versions[] = {
      {nullptr, std::nullopt}, {L"", std::nullopt},
      {L"1.02", "1.2"},        {L"3", "3"},
      {L"1..2", std::nullopt}, {L"not.a.version", std::nullopt},
      {L"1.2.3.4", "1.2.3.4"},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.text ? v.text : L"(null)");
    const std::optional<base::Version> version = ToVersion(v.text);
    // ASSERT, because the comparison below dereferences the expected text, which is absent in the
    // refused cases.
    ASSERT_EQ(version.has_value(), v.canonical.has_value());
    if (version) {
      EXPECT_EQ(version->GetString(), *v.canonical);
    }
  }
}

TEST(ComCallUtilsTest, RegistrationRequestsKeepEveryPartOrNone) {
  // The version is given as "1.02" so that the check below can tell the canonical text from the
  // caller's.
  std::optional<RegistrationRequest> request = ToRegistrationRequest(
      L"app", L"BRND", L"C:\\brand", L"ap-1", L"1.02", L"C:\\ecp", L"");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->app_id, "app");
  EXPECT_EQ(request->brand_code, "BRND");
  EXPECT_EQ(request->brand_path, base::FilePath(L"C:\\brand"));
  EXPECT_EQ(request->ap, "ap-1");
  EXPECT_EQ(request->version, "1.2");
  EXPECT_EQ(request->existence_checker_path, base::FilePath(L"C:\\ecp"));
  // An empty install id is stored as present.
  EXPECT_EQ(request->install_id, std::optional<std::string>(""));
  // Optional parts may be null.
  request = ToRegistrationRequest(L"app", nullptr, nullptr, nullptr, L"1",
                                  nullptr, nullptr);
  // Only the app id and the version are given here; those two are the parts that may not be null.
  ASSERT_TRUE(request);
  EXPECT_EQ(request->brand_code, "");
  EXPECT_EQ(request->install_id, std::optional<std::string>(""));
  // One bad part refuses the whole request.
  EXPECT_FALSE(ToRegistrationRequest(L".app", nullptr, nullptr, nullptr, L"1",
                                     nullptr, nullptr));
  EXPECT_FALSE(ToRegistrationRequest(L"app", nullptr, nullptr, nullptr, L"1..2",
                                     nullptr, nullptr));
  // The ap part could have been null, but malformed text is not treated as absent and refuses the
  // request.
  EXPECT_FALSE(ToRegistrationRequest(L"app", nullptr, nullptr, L"ap\xD800",
                                     L"1", nullptr, nullptr));
}

// A caller's number becomes a priority only when it names one.
TEST(ComCallUtilsTest, PrioritiesOutsideTheServicesAreRefused) {
  // Covers the values just outside the named range on both sides and the two ends of a 32-bit
  // long. The smallest is written as a subtraction because its magnitude does not fit in a
  // positive long of that size.
  const struct {
    long value;
    std::optional<UpdateService::Priority> priority;
  } cases[] = {
      {0, UpdateService::Priority::kUnknown},
      {1, UpdateService::Priority::kBackground},
      {2, UpdateService::Priority::kForeground},
      {3, std::nullopt},
      {-1, std::nullopt},
      {0x7fffffffL, std::nullopt},
      {-0x7fffffffL - 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToPriority(c.value), c.priority);
  }
}

}  // namespace
}  // namespace updater::com
