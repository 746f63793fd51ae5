/*
 * Checks how a tag such as "appguid=x&brand=B" and the installer data beside it turn into a
 * TagArgs, and which ErrorCode a bad input gives. The parsing tests call Parse with a fresh
 * TagArgs and then read its fields, while Name turns a code into text for the naming tests. One
 * layer up, GetTagArgsForCommandLine is fed command lines made for the test, and the accessors
 * read the command line of the process itself. That command line and the minimum log level are
 * shared by the whole process, so a test that changes them puts them back. The last test feeds
 * randomly damaged input to ParseTag.
 */
#include "brisel/updater/tag/tag_args.h"

#include <stdint.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace updater {
namespace tagging {
namespace {

// Gives the name of a code after checking that the three ways to write it agree, so each test that
// calls it also covers both stream forms. A mismatch fails the test but still returns the log
// stream's text.
std::string Name(ErrorCode error) {
  logging::LogStream os;
  WriteTagParseErrorCode(os, error);
  // The log stream and the standard one write the name that the plain form
  // gives.
  EXPECT_EQ(os.text(), TagParseErrorCodeName(error));
  std::ostringstream standard;
  standard << error;
  EXPECT_EQ(standard.str(), os.text());
  return os.text();
}

// Puts the installer data last so that it can be left out; std::nullopt then stands for no
// installer data at all, which is a different argument from an empty string.
ErrorCode Parse(std::string_view tag,
                TagArgs& args,
                std::optional<std::string_view> installer_data = std::nullopt) {
  return ParseTag(tag, installer_data, args);
}

// The application id is lower-cased, "{ABC}" to "{abc}", but the recorded tag and the attribute
// list keep the case they came in. With no "bundlename" in the tag, the bundle takes the
// application's name.
TEST(TagArgsTest, ParsesOneApplication) {
  TagArgs args;
  ASSERT_EQ(Parse("appguid={ABC}&appname=Foo&needsadmin=Prefers", args),
            ErrorCode::kSuccess);
  // This has to be an ASSERT: the lines below index apps[0], which would be undefined on an empty
  // vector. The other size checks in these tests guard their indexing in the same way.
  ASSERT_EQ(args.apps.size(), 1u);
  EXPECT_EQ(args.apps[0].app_id, "{abc}");
  EXPECT_EQ(args.apps[0].app_name, "Foo");
  EXPECT_EQ(args.apps[0].needs_admin, NeedsAdmin::kPrefers);
  EXPECT_EQ(args.bundle_name, "Foo");
  EXPECT_EQ(args.tag_string, "appguid={ABC}&appname=Foo&needsadmin=Prefers");
  using Pair = std::pair<std::string, std::string>;
  // The list keeps the attributes in tag order, with the values' own case, so the comparison also
  // fails on a changed order.
  EXPECT_EQ(args.attributes,
            (std::vector<Pair>{Pair("appguid", "{ABC}"), Pair("appname", "Foo"),
                               Pair("needsadmin", "Prefers")}));
}

// None of these attributes needs an application, so apps stays empty. "flighting=TRUE" shows that
// booleans are matched without regard to case, while the token keeps its mixed case.
TEST(TagArgsTest, FillsEveryGlobalAttribute) {
  TagArgs args;
  ASSERT_EQ(
      Parse("bundlename=Bundle&iid=I1&brand=BR&client=CL&tarqaexperiments=e=1"
            "&referral=RF&browser=3&lang=de&flighting=TRUE&usagestats=1"
            "&etoken=0123abcd-ABCD-4ef0-9a9A-00112233aabb&runtime=true"
            "&bundledprefs=%7B%22a%22%3A1%7D",
            args),
      ErrorCode::kSuccess);
  EXPECT_EQ(args.bundle_name, "Bundle");
  EXPECT_EQ(args.installation_id, "I1");
  EXPECT_EQ(args.brand_code, "BR");
  EXPECT_EQ(args.client_id, "CL");
  // Only the first "=" separates name and value.
  EXPECT_EQ(args.experiment_labels, "e=1");
  EXPECT_EQ(args.referral_id, "RF");
  EXPECT_EQ(args.browser_type, 3);
  EXPECT_EQ(args.language, "de");
  EXPECT_TRUE(args.flighting);
  EXPECT_EQ(args.usage_stats_enable, true);
  EXPECT_EQ(args.enrollment_token, "0123abcd-ABCD-4ef0-9a9A-00112233aabb");
  ASSERT_TRUE(args.runtime_mode);
  // No "needsadmin" follows "runtime=true", so the runtime mode exists but its own needs_admin
  // stays unset.
  EXPECT_FALSE(args.runtime_mode->needs_admin);
  // The value is unescaped before it is stored: %7B%22a%22%3A1%7D becomes {"a":1}.
  EXPECT_EQ(args.prefs_json, "{\"a\":1}");
  EXPECT_TRUE(args.apps.empty());
}

// Each "appguid" opens a new application, and the application attributes after it go to that one
// until the next "appguid". So "appname=M" and "needsadmin=TRUE" land in apps[1], and "ap", given
// only before "appguid=B", stays empty there.
TEST(TagArgsTest, FillsEveryApplicationAttribute) {
  TagArgs args;
  ASSERT_EQ(Parse("appguid=A&ap=beta&experiments=x&appname=N&needsadmin=false"
                  "&installdataindex=idx&untrusteddata=u%3D1&appguid=B"
                  "&appname=M&needsadmin=TRUE",
                  args),
            ErrorCode::kSuccess);
  ASSERT_EQ(args.apps.size(), 2u);
  EXPECT_EQ(args.apps[0].app_id, "a");
  EXPECT_EQ(args.apps[0].ap, "beta");
  EXPECT_EQ(args.apps[0].experiment_labels, "x");
  EXPECT_EQ(args.apps[0].app_name, "N");
  EXPECT_EQ(args.apps[0].needs_admin, NeedsAdmin::kNo);
  EXPECT_EQ(args.apps[0].install_data_index, "idx");
  EXPECT_EQ(args.apps[0].untrusted_data, "u=1");
  EXPECT_EQ(args.apps[1].app_id, "b");
  EXPECT_EQ(args.apps[1].app_name, "M");
  EXPECT_EQ(args.apps[1].needs_admin, NeedsAdmin::kYes);
  EXPECT_TRUE(args.apps[1].ap.empty());
  // The first application names the bundle.
  EXPECT_EQ(args.bundle_name, "N");
}

// One row of the table below: a tag that is parsed without installer data, and the code it must
// give.
struct ErrorCase {
  const char* tag;
  ErrorCode expected;
};

TEST(TagArgsTest, EveryTagErrorCodeHasItsInput) {
  // Several rows differ by one detail. "browser=1x" shows that the whole value must be a number,
  // and 99999999999 is more than 32 bits hold. The bad tokens have a last digit "g", one digit too
  // many, and a "0" where the first hyphen belongs. "%5B1%5D" decodes to [1], which is valid JSON
  // but no object, and "%7B" to a lone opening brace.
  const ErrorCase kCases[] = {
      {"appguid=x", ErrorCode::kSuccess},
      {"colour=red", ErrorCode::kUnrecognizedName},
      {"appguid=x&colour=red", ErrorCode::kUnrecognizedName},
      {"appguid=x&path=a/b", ErrorCode::kTagIsInvalid},
      {"/", ErrorCode::kTagIsInvalid},
      // "/" is refused before anything else, even an unknown name.
      {"colour=red&x=/", ErrorCode::kTagIsInvalid},
      {"brand", ErrorCode::kAttributeMustHaveValue},
      {"brand=", ErrorCode::kAttributeMustHaveValue},
      {"appguid=x&appname=", ErrorCode::kAttributeMustHaveValue},
      {"runtime=true&needsadmin=", ErrorCode::kAttributeMustHaveValue},
      {"appname=Foo", ErrorCode::kApp_AppIdNotSpecified},
      {"needsadmin=true", ErrorCode::kApp_AppIdNotSpecified},
      {"appguid=x&experiments=%20",
       ErrorCode::kApp_ExperimentLabelsCannotBeWhitespace},
      {"appguid=%C3%A9", ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=x&appname=%20%20", ErrorCode::kApp_AppNameCannotBeWhitespace},
      {"appguid=x&needsadmin=maybe", ErrorCode::kApp_NeedsAdminValueIsInvalid},
      {"bundlename=%20", ErrorCode::kGlobal_BundleNameCannotBeWhitespace},
      {"tarqaexperiments=%20%20",
       ErrorCode::kGlobal_ExperimentLabelsCannotBeWhitespace},
      {"browser=-1", ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"browser=default", ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"browser=1x", ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"browser=99999999999", ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"flighting=yes", ErrorCode::kGlobal_FlightingValueIsNotABoolean},
      {"usagestats=3", ErrorCode::kGlobal_UsageStatsValueIsInvalid},
      {"usagestats=true", ErrorCode::kGlobal_UsageStatsValueIsInvalid},
      {"runtime=sometimes", ErrorCode::kGlobal_RuntimeModeValueIsInvalid},
      {"runtime=persist&needsadmin=x",
       ErrorCode::kRuntimeMode_NeedsAdminValueIsInvalid},
      {"etoken=not-a-guid", ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=0123abcd-abcd-4ef0-9a9a-00112233aabg",
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=0123abcd-abcd-4ef0-9a9a-00112233aabbc",
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=0123abcd0abcd-4ef0-9a9a-00112233aabb",
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"bundledprefs=%5B1%5D", ErrorCode::kGlobal_BundledPrefsJsonIsInvalid},
      {"bundledprefs=%7B", ErrorCode::kGlobal_BundledPrefsJsonIsInvalid},
  };
  // Each row gets its own TagArgs, because a failed parse leaves the fields it had already filled.
  // The tag is streamed into the message so that a failure names its row.
  for (const ErrorCase& c : kCases) {
    TagArgs args;
    EXPECT_EQ(Parse(c.tag, args), c.expected) << c.tag;
    if (c.expected != ErrorCode::kSuccess) {
      // Only a whole tag is recorded.
      EXPECT_TRUE(args.tag_string.empty()) << c.tag;
      EXPECT_TRUE(args.attributes.empty()) << c.tag;
    }
  }
}

// A row with both inputs. The tag is parsed first, and the installer data can only refer to
// applications which that tag has created.
struct InstallerDataCase {
  const char* tag;
  const char* installer_data;
  ErrorCode expected;
};

TEST(TagArgsTest, EveryInstallerDataErrorCodeHasItsInput) {
  // The first row fails although the tag has an application: installer data must name its own
  // "appguid" before the first "installerdata". An id that the tag lacks is an error when no
  // earlier id matched, as with "b" here. Empty installer data is accepted.
  const InstallerDataCase kCases[] = {
      {"appguid=a", "installerdata=x",
       ErrorCode::kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId},
      {"appguid=a", "appguid=b&installerdata=x",
       ErrorCode::kAppInstallerData_AppIdNotFound},
      {"appguid=a", "appguid=a&installerdata=x/y", ErrorCode::kTagIsInvalid},
      {"appguid=a", "appguid=a&other=x", ErrorCode::kUnrecognizedName},
      {"appguid=a",
       "appguid=a&installerdata=", ErrorCode::kAttributeMustHaveValue},
      {"appguid=a", "appguid=a&installerdata",
       ErrorCode::kAttributeMustHaveValue},
      // Installer-data ids are not decoded: this one is ASCII and unmatched.
      {"appguid=a", "appguid=%C3%A9",
       ErrorCode::kAppInstallerData_AppIdNotFound},
      {"appguid=a", "appguid=\xC3\xA9", ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=a", "", ErrorCode::kSuccess},
      // A failing tag leaves the installer data unread.
      {"colour=red", "installerdata=x", ErrorCode::kUnrecognizedName},
  };
  for (const InstallerDataCase& c : kCases) {
    TagArgs args;
    EXPECT_EQ(Parse(c.tag, args, c.installer_data), c.expected)
        << c.tag << " / " << c.installer_data;
  }
}

// Traced through: "{b}" matches the second application, which gets %7Bx%7D. "{A}" then gets
// "raw%20a". "none" matches nothing, so "{A}" stays current and "z" replaces its earlier value.
// The spaces around names and values are dropped.
TEST(TagArgsTest, InstallerDataGoesToTheNamedApplication) {
  TagArgs args;
  ASSERT_EQ(Parse("appguid={A}&appguid={B}", args,
                  " appguid={b} & installerdata=%7Bx%7D & appguid={A}"
                  " & installerdata=raw%20a &appguid=none&installerdata=z"),
            ErrorCode::kSuccess);
  ASSERT_EQ(args.apps.size(), 2u);
  // Installer data keeps its escapes; an unmatched id keeps the earlier one.
  EXPECT_EQ(args.apps[1].encoded_installer_data, "%7Bx%7D");
  EXPECT_EQ(args.apps[0].encoded_installer_data, "z");
}

// Each block parses into a TagArgs of its own, so no value carries over from one rule to the next.
TEST(TagArgsTest, ValueRules) {
  {
    TagArgs args;
    // A number outside the known browser types is no error but becomes 0, unlike "-1" or
    // "default", which fail in the table above.
    ASSERT_EQ(Parse("browser=7", args), ErrorCode::kSuccess);
    EXPECT_EQ(args.browser_type, 0);
  }
  {
    TagArgs args;
    // Repeated names are applied in order and the last one decides: "usagestats=2" is valid and
    // undoes the 1 before it.
    ASSERT_EQ(Parse("browser=4&usagestats=1&usagestats=2", args),
              ErrorCode::kSuccess);
    EXPECT_EQ(args.browser_type, 4);
    EXPECT_FALSE(args.usage_stats_enable);
  }
  {
    TagArgs args;
    ASSERT_EQ(Parse("usagestats=0&flighting=False", args), ErrorCode::kSuccess);
    EXPECT_EQ(args.usage_stats_enable, false);
    EXPECT_FALSE(args.flighting);
  }
  {
    TagArgs args;
    // After "runtime", "needsadmin" belongs to the runtime mode, so it needs no application,
    // whereas a tag of "needsadmin=true" alone fails.
    ASSERT_EQ(Parse("runtime=persist&needsadmin=true", args),
              ErrorCode::kSuccess);
    ASSERT_TRUE(args.runtime_mode);
    EXPECT_EQ(args.runtime_mode->needs_admin, NeedsAdmin::kYes);
    EXPECT_TRUE(args.apps.empty());
  }
  {
    // With an application and a runtime section the runtime one wins.
    TagArgs args;
    ASSERT_EQ(Parse("appguid=x&runtime=false&needsadmin=prefers", args),
              ErrorCode::kSuccess);
    EXPECT_EQ(args.runtime_mode->needs_admin, NeedsAdmin::kPrefers);
    EXPECT_FALSE(args.apps[0].needs_admin);
  }
  {
    TagArgs args;
    // A global attribute between two application attributes does not end the application: "ap"
    // still reaches "x" after "lang".
    ASSERT_EQ(Parse("appguid=x&lang=de&ap=beta", args), ErrorCode::kSuccess);
    EXPECT_EQ(args.language, "de");
    EXPECT_EQ(args.apps[0].ap, "beta");
  }
  {
    TagArgs args;
    // Attribute names are matched without regard to case. Of the values, only the id is
    // lower-cased.
    ASSERT_EQ(Parse("AppGUID=X&APPNAME=y", args), ErrorCode::kSuccess);
    EXPECT_EQ(args.apps[0].app_id, "x");
    EXPECT_EQ(args.apps[0].app_name, "y");
  }
  {
    TagArgs args;
    // Spaces, tabs and line ends around a name or value are trimmed, and the empty pieces between
    // and after the "&" signs are skipped. That leaves two attributes of the six pieces.
    ASSERT_EQ(Parse(" brand = X &&& \t lang=en\r\n&", args),
              ErrorCode::kSuccess);
    EXPECT_EQ(args.brand_code, "X");
    EXPECT_EQ(args.language, "en");
    EXPECT_EQ(args.attributes.size(), 2u);
  }
}

// The tag is split at "&" and "=" before its values are decoded. That is why "%26%3D" can put both
// characters into a name without starting a new attribute.
TEST(TagArgsTest, EscapesAreDecodedExceptUnsafeOnes) {
  TagArgs args;
  ASSERT_EQ(Parse("appguid=x&appname=My%20App%2B+%26%3D&ap=%2Fbeta%5C"
                  "&untrusteddata=a%0Ab%00",
                  args),
            ErrorCode::kSuccess);
  // "+" stays "+"; "&" and "=" arrive escaped and are decoded.
  EXPECT_EQ(args.apps[0].app_name, "My App++&=");
  // Escaped separators are decoded (the raw "/" check ran before).
  EXPECT_EQ(args.apps[0].ap, "/beta\\");
  // Control characters stay escaped.
  EXPECT_EQ(args.apps[0].untrusted_data, "a%0Ab%00");
}

// Attributes are applied from left to right until one fails. "brand" and the application come
// before "browser=zz" and are kept, and "lang" after it is never reached. The bundle name stays
// empty although the application has a name, because it is taken over only once the whole tag has
// parsed.
TEST(TagArgsTest, PartialArgumentsSurviveAFailure) {
  TagArgs args;
  EXPECT_EQ(Parse("brand=B&appguid=x&appname=N&browser=zz&lang=de", args),
            ErrorCode::kGlobal_BrowserTypeIsInvalid);
  EXPECT_EQ(args.brand_code, "B");
  ASSERT_EQ(args.apps.size(), 1u);
  EXPECT_EQ(args.apps[0].app_name, "N");
  EXPECT_TRUE(args.language.empty());
  EXPECT_TRUE(args.bundle_name.empty());
}

TEST(TagArgsTest, ErrorCodeNames) {
  EXPECT_EQ(Name(ErrorCode::kSuccess), "ErrorCode::kSuccess");
  EXPECT_EQ(
      Name(ErrorCode::
               kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId),
      "ErrorCode::kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId");
  EXPECT_EQ(Name(ErrorCode::kGlobal_BundledPrefsJsonIsInvalid),
            "ErrorCode::kGlobal_BundledPrefsJsonIsInvalid");
  EXPECT_EQ(Name(ErrorCode::kTagNotFound), "ErrorCode::kTagNotFound");
  // Pins the number as well as the name, so inserting or removing a code ahead of this one fails
  // here.
  EXPECT_EQ(static_cast<int>(ErrorCode::kTagNotFound), 19);
  // Each of the 21 codes has a name of its own.
  std::vector<std::string> names;
  for (int i = 0; i <= 20; ++i) {
    const std::string name = Name(static_cast<ErrorCode>(i));
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(name.rfind("ErrorCode::k", 0), 0u) << name;
    for (const std::string& other : names) {
      EXPECT_NE(name, other);
    }
    names.push_back(name);
  }
  // 21 is the first value past the last code. It has no name and is written as its number.
  EXPECT_EQ(Name(static_cast<ErrorCode>(21)), "ErrorCode(21)");
}

TEST(TagArgsTest, CommandLine) {
  {
    const TagParsingResult result = GetTagArgsForCommandLine(
        base::CommandLine::FromString(L"updater.exe --install="));
    // No tag at all is not an error: an empty "install" switch and a missing one both give
    // kSuccess without arguments. A caller must therefore test tag_args before using it, whatever
    // the error says.
    EXPECT_FALSE(result.tag_args);
    EXPECT_EQ(result.error, ErrorCode::kSuccess);
  }
  {
    const TagParsingResult result = GetTagArgsForCommandLine(
        base::CommandLine::FromString(L"updater.exe --wake"));
    EXPECT_FALSE(result.tag_args);
    EXPECT_EQ(result.error, ErrorCode::kSuccess);
  }
  {
    // The first switch is quoted as a whole because its value has a space, which the parser keeps.
    // "--appargs" carries the installer data, and its "{a}" finds the application given as "{A}"
    // since ids are lower-cased.
    const TagParsingResult result =
        GetTagArgsForCommandLine(base::CommandLine::FromString(
            L"updater.exe \"--install=appguid={A}&appname=App One\" "
            L"--appargs=appguid={a}&installerdata=%7B%22k%22%7D"));
    ASSERT_TRUE(result.tag_args);
    EXPECT_EQ(result.error, ErrorCode::kSuccess);
    EXPECT_EQ(result.tag_args->apps[0].app_name, "App One");
    EXPECT_EQ(result.tag_args->apps[0].encoded_installer_data, "%7B%22k%22%7D");
  }
  {
    // "install" wins over "handoff"; a failure keeps the partial arguments.
    const TagParsingResult result =
        GetTagArgsForCommandLine(base::CommandLine::FromString(
            L"updater.exe --handoff=appguid=h --install=appguid=i&bad=1"));
    ASSERT_TRUE(result.tag_args);
    EXPECT_EQ(result.error, ErrorCode::kUnrecognizedName);
    // "appguid=i" was applied before "bad=1" failed, so exactly that application is there, and "h"
    // from the other switch is not.
    ASSERT_EQ(result.tag_args->apps.size(), 1u);
    EXPECT_EQ(result.tag_args->apps[0].app_id, "i");
  }
  {
    const TagParsingResult result = GetTagArgsForCommandLine(
        base::CommandLine::FromString(L"updater.exe --handoff=appguid=h"));
    ASSERT_TRUE(result.tag_args);
    EXPECT_EQ(result.tag_args->apps[0].app_id, "h");
  }
}

TEST(TagArgsTest, FailureIsLoggedAtVerboseLevelOne) {
  const logging::LogSeverity previous = logging::GetMinLogLevel();
  // Lowering the minimum to -1 lets messages of verbose level 1 through to the capture.
  logging::SetMinLogLevel(-1);
  base::test::ScopedLogCapture capture;
  GetTagArgsForCommandLine(
      base::CommandLine::FromString(L"updater.exe --install=colour=red"));
  logging::SetMinLogLevel(previous);
  bool found = false;
  for (const auto& [severity, text] : capture.lines) {
    found |= text == "Tag parsing returned ErrorCode::kUnrecognizedName.";
  }
  EXPECT_TRUE(found);
}

TEST(TagArgsTest, ProcessAccessorsWithoutATag) {
  // The test program carries no "install" or "handoff" switch.
  EXPECT_FALSE(GetTagArgs().tag_args);
  EXPECT_FALSE(GetAppArgs("{a}"));
  EXPECT_EQ(GetTagLanguage(), "");
  EXPECT_EQ(GetDecodedInstallDataFromAppArgs("{a}"), "");
  EXPECT_EQ(GetInstallDataIndexFromAppArgs("{a}"), "");
}

// Installer data that does not decode is logged by its length: it may
// carry secrets, and verbose level 1 is on by default.
TEST(TagArgsTest, UndecodableInstallerDataIsNotLogged) {
  base::CommandLine::Init(0, nullptr);
  // The accessor under test takes no command line, so the one of the process is replaced and later
  // restored from this copy.
  const base::CommandLine saved = *base::CommandLine::Current();
  *base::CommandLine::Current() = base::CommandLine::FromString(
      L"updater.exe --install=appguid={A} "
      L"--appargs=appguid={a}&installerdata=s3cr3t%01tail");
  const logging::LogSeverity previous = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  // Starts with a text that the call must overwrite, so the empty result below can only come from
  // the call.
  std::string decoded = "untouched";
  std::vector<std::string> lines;
  {
    base::test::ScopedLogCapture capture;
    // Asks with "{A}" though the id is stored in lower case; the log line expected below shows
    // that the application was found.
    decoded = GetDecodedInstallDataFromAppArgs("{A}");
    for (const auto& [severity, text] : capture.lines) {
      lines.push_back(text);
    }
  }
  logging::SetMinLogLevel(previous);
  *base::CommandLine::Current() = saved;

  EXPECT_EQ(decoded, "");
  bool found = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    // The 13 bytes are the still escaped text: 6 for "s3cr3t", 3 for "%01" and 4 for "tail". The
    // escaped control character is what keeps it from decoding.
    found |= line == "Failed to decode encoded installer data: [13 bytes]";
  }
  EXPECT_TRUE(found);
}

// Damaged tags and installer data: every one gets a verdict within the 21
// codes, a success records exactly the tag, and nothing crashes or hangs.
TEST(TagArgsTest, MutatedTagsGetAVerdict) {
  // Only the third seed has both applications, "a" and "b", that the installer data below names.
  const std::string kSeeds[] = {
      "appguid=" ZEMBLA_SAMPLE_APP_ID
      "&appname=Bundle%20App"
      "&needsadmin=prefers&ap=x64-stable&lang=en&brand=GGLS&usagestats=1"
      "&iid={11111111-2222-3333-4444-555555555555}&browser=2&flighting=true",
      "runtime=persist&needsadmin=true&etoken=0123abcd-abcd-4ef0-9a9a-"
      "00112233aabb&bundledprefs=%7B%22a%22%3A%5B1%2C2%5D%7D",
      "appguid=a&appguid=b&experiments=k%3Dv&installdataindex=i"
      "&untrusteddata=x%3D1&tarqaexperiments=t&referral=r&client=c",
  };
  const std::string kInstallerData =
      "appguid=b&installerdata=%7B%22d%22%3A1%7D&appguid=a&installerdata=q";
  const char kAlphabet[] = "&=%/ \t\"{}-0123456789abcdefAF+\x80\xC3\xA9\x01";
  // A fixed seed gives the same inputs on each run, so a failure can be repeated. Adding or moving
  // a call to random() changes all inputs after it.
  std::mt19937 random(20261217);
  int successes = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string tag = kSeeds[i % std::size(kSeeds)];
    std::string data = kInstallerData;
    // Every fifth round damages the installer data and leaves the tag whole; the other rounds do
    // the reverse.
    std::string& target = (i % 5 == 0) ? data : tag;
    const int edits = 1 + random() % 4;
    for (int e = 0; e < edits && !target.empty(); ++e) {
      // The position may equal the size, which is valid for inserting at the end. Erasing and
      // overwriting check for it and then do nothing.
      const size_t at = random() % (target.size() + 1);
      // The -1 leaves out the terminating zero of the literal.
      const char c = kAlphabet[random() % (sizeof(kAlphabet) - 1)];
      switch (random() % 4) {
        case 0:
          target.insert(at, 1, c);
          break;
        case 1:
          if (at < target.size()) {
            target.erase(at, 1 + random() % 8);
          }
          break;
        case 2:
          if (at < target.size()) {
            target[at] = c;
          }
          break;
        default:
          // May cut the text down to nothing, in which case the loop condition ends the edits.
          target = target.substr(0, at);
          break;
      }
    }
    TagArgs args;
    const ErrorCode error = ParseTag(tag, data, args);
    const int value = static_cast<int>(error);
    // kTagNotFound lies within the range but is excluded, since ParseTag is handed a tag and has
    // none to look for.
    ASSERT_TRUE(value >= 0 && value <= 20 && error != ErrorCode::kTagNotFound)
        << tag;
    TagArgs again;
    // Parsing the same input into a second TagArgs must give the same code, so the verdict cannot
    // depend on anything left from the first run.
    ASSERT_EQ(ParseTag(tag, data, again), error) << tag;
    if (error == ErrorCode::kSuccess) {
      ++successes;
      EXPECT_EQ(args.tag_string, tag);
      for (const TagAppArgs& app : args.apps) {
        for (char c : app.app_id) {
          EXPECT_FALSE(c >= 'A' && c <= 'Z') << tag;
        }
      }
    }
  }
  // The damage leaves some tags whole.
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace tagging
}  // namespace updater
