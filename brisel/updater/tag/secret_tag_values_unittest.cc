#include "brisel/updater/tag/secret_tag_values.h"

#include <string>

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
      {"installerdata=a b", "installerdata=***** b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecretTagValues(c.text), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace updater
