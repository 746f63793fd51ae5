#include "brisel/updater/tag/secret_tag_values.h"

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/tag/tag_args.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(SecretTagValuesTest, MasksOnlyTheSecretAttributes) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"", ""},
      {"updater.exe --wake --system", "updater.exe --wake --system"},
      {"--install=\"appguid={A}&etoken=1234&lang=en\"",
       "--install=\"appguid={A}&etoken=*****&lang=en\""},
      {"--install=etoken=1234", "--install=etoken=*****"},
      {"etoken=1234", "etoken=*****"},
      {"ETOKEN=ab&EToken=cd", "ETOKEN=*****&EToken=*****"},
      {"--appargs=\"appguid={A}&installerdata=%7B%22k%22%7D\" --silent",
       "--appargs=\"appguid={A}&installerdata=*****\" --silent"},
      // A name that only ends in a secret name is not one.
      {"myetoken=1234&xinstallerdata=5", "myetoken=1234&xinstallerdata=5"},
      // An empty value stays empty; a name without "=" is no attribute.
      {"etoken=&etoken", "etoken=&etoken"},
      // Outside quotes a blank ends the argument, and with it the value.
      {"installerdata=a b", "installerdata=***** b"},
      {"--install=etoken=1234 --silent", "--install=etoken=***** --silent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecretTagValues(c.text), c.masked) << c.text;
  }
}

// The parser trims blanks around names and values, and inside quotes a
// blank belongs to the argument.
TEST(SecretTagValuesTest, MasksWhatTheParserAcceptsAroundBlanksAndQuotes) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"\"--install=appguid={A}&etoken =1234&lang=en\"",
       "\"--install=appguid={A}&etoken =*****&lang=en\""},
      {"\"--install=appguid={A}&etoken= 1234&lang=en\"",
       "\"--install=appguid={A}&etoken= *****&lang=en\""},
      {"\"--install=appguid={A}& etoken \t=\v 1234 &lang=en\"",
       "\"--install=appguid={A}& etoken \t=\v *****&lang=en\""},
      {"--install=\"etoken= 1234\" --silent",
       "--install=\"etoken= *****\" --silent"},
      {"\"--appargs=appguid={A}&installerdata=a b c\" --silent",
       "\"--appargs=appguid={A}&installerdata=*****\" --silent"},
      // An escaped quote is part of the value, not its end.
      {"\"--appargs=appguid={A}&installerdata=a\\\"b c\" --x",
       "\"--appargs=appguid={A}&installerdata=*****\" --x"},
      // Quoting that opens inside the value keeps its quotes.
      {"--appargs=appguid={A}&installerdata=a\"b c\"d --x",
       "--appargs=appguid={A}&installerdata=*****\"\" --x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecretTagValues(c.text), c.masked) << c.text;
  }
}

TEST(SecretTagValuesTest, AnArgumentIsMaskedToItsEnd) {
  const struct {
    const char* argument;
    const char* masked;
  } cases[] = {
      {"--install=appguid={A}&etoken=1234&lang=en",
       "--install=appguid={A}&etoken=*****&lang=en"},
      {"--install=appguid={A}& etoken = 1234 ",
       "--install=appguid={A}& etoken = *****"},
      {"--appargs=appguid={A}&installerdata=a b\"c d",
       "--appargs=appguid={A}&installerdata=*****"},
      {"--wake", "--wake"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecretTagValuesInArgument(c.argument), c.masked)
        << c.argument;
  }
}

// Every placement of blanks that the parser accepts for a secret leaves no
// trace of the secret in the masked command line or argument.
TEST(SecretTagValuesTest, NoSecretThatTheParserAcceptsSurvivesTheMask) {
  constexpr char kToken[] = "0123abcd-abcd-4ef0-9a9a-00112233aabb";
  constexpr char kData[] = "%7B%22secret%22%7D x";
  const char* const blanks[] = {"", " ", "\t", "  ", "\v", "\f", "\r\n"};
  int tried = 0;
  for (const char* before_name : blanks) {
    for (const char* after_name : blanks) {
      for (const char* after_equals : blanks) {
        const std::string tag = std::string("appguid={A}&") + before_name +
                                "EToken" + after_name + "=" + after_equals +
                                kToken + after_name + "&lang=en";
        const std::string installer_data =
            std::string("appguid={a}&") + before_name + "installerData" +
            after_name + "=" + after_equals + kData;
        tagging::TagArgs args;
        ASSERT_EQ(tagging::ParseTag(tag, installer_data, args),
                  tagging::ErrorCode::kSuccess)
            << tag;
        ASSERT_EQ(args.enrollment_token, kToken);
        ASSERT_EQ(args.apps[0].encoded_installer_data, kData);

        base::CommandLine command_line(base::FilePath(L"updater.exe"));
        command_line.AppendSwitchUTF8("install", tag);
        command_line.AppendSwitchUTF8("appargs", installer_data);
        command_line.AppendSwitch("silent");
        const std::string text = MaskSecretTagValues(
            base::ConvertWideToUTF8(command_line.ToString()));
        EXPECT_EQ(text.find("0123abcd"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_NE(text.find("--silent"), std::string::npos) << text;
        for (const std::wstring& entry : command_line.argv()) {
          const std::string masked =
              MaskSecretTagValuesInArgument(base::ConvertWideToUTF8(entry));
          EXPECT_EQ(masked.find("0123abcd"), std::string::npos) << masked;
          EXPECT_EQ(masked.find("secret"), std::string::npos) << masked;
        }
        ++tried;
      }
    }
  }
  EXPECT_EQ(tried, 7 * 7 * 7);
}

}  // namespace
}  // namespace updater
