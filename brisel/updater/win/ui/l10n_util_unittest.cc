#include "brisel/updater/win/ui/l10n_util.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/test/scoped_dump_capture.h"
#include "base/test/scoped_log_capture.h"
#include "brisel/updater/win/ui/message_ids.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr uint32_t kBeyondTheTable = 6436;

TEST(L10nUtilTest, LoadsTheMessageInTheNamedLanguage) {
  EXPECT_EQ(GetLocalizedString(kMsgInstallationComplete, L"en-us"),
            L"Installation complete");
  EXPECT_EQ(GetLocalizedString(kMsgInstallationComplete, L"de"),
            L"Installation abgeschlossen");
  EXPECT_EQ(GetLocalizedString(kMsgInstallationComplete, L"DE"),
            L"Installation abgeschlossen");
}

TEST(L10nUtilTest, AnEmptyLanguageIsTheUsersInterfaceLanguage) {
  EXPECT_EQ(GetLocalizedString(kMsgInstallationComplete, L""),
            GetLocalizedString(kMsgInstallationComplete, PickUiLanguage()));
}

TEST(L10nUtilTest, PicksTheFirstPreferredLanguageAsTheSystemNamesIt) {
  std::vector<std::wstring> languages;
  if (base::win::ReadPreferredUILanguages(&languages) && !languages.empty())
    EXPECT_EQ(PickUiLanguage(), languages.front());
  else
    EXPECT_EQ(PickUiLanguage(), L"en-us");
  EXPECT_FALSE(PickUiLanguage().empty());
}

TEST(L10nUtilTest, FillsThePlaceholders) {
  struct Case {
    uint32_t id;
    std::vector<std::wstring> replacements;
    std::wstring expected;
  } cases[] = {
      {kMsgInstallerTitle, {L"Brisel"}, L"Brisel Installer"},
      {kMsgSetupError,
       {L"5", L"Access denied"},
       L"Setup error: 5. Access denied"},
      // A missing replacement leaves nothing behind.
      {kMsgSetupError, {L"5"}, L"Setup error: 5. "},
      {kMsgSetupError, {}, L"Setup error: . "},
      // Replacement texts are not expanded again.
      {kMsgSetupError, {L"$2", L"$1"}, L"Setup error: $2. $1"},
      {kMsgInstallationComplete, {L"unused"}, L"Installation complete"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetLocalizedStringFormatted(c.id, c.replacements, L"en-us"),
              c.expected)
        << c.id;
  }
  EXPECT_EQ(
      GetLocalizedStringFormatted(kMsgInstallerTitle, L"Brisel", L"en-us"),
      L"Brisel Installer");
  EXPECT_EQ(GetLocalizedStringFormatted(kMsgSetupError, L"7", L"en-us"),
            L"Setup error: 7. ");
}

TEST(L10nUtilTest, AMissingStringIsEmptyWithOneLogLineAndOneDumpADay) {
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-2);
  base::test::ScopedDumpCapture dumps;
  base::test::ScopedLogCapture log;
  EXPECT_EQ(GetLocalizedString(kBeyondTheTable, L"en-us"), L"");
  EXPECT_EQ(GetLocalizedStringFormatted(kBeyondTheTable, L"x", L"en-us"), L"");
  logging::SetMinLogLevel(old_level);

  EXPECT_EQ(dumps.dump_count(), 1);
  EXPECT_EQ(dumps.uploaded_count(), 1);
  EXPECT_EQ(dumps.throttled_count(), 1);
  std::vector<std::string> lines;
  for (const auto& [severity, text] : log.lines) {
    if (text.rfind("6436, ", 0) == 0)
      lines.push_back(text);
  }
  ASSERT_EQ(lines.size(), 2u);
  // Base id, string id (en-us is offset 15), last error, language.
  EXPECT_EQ(lines[0].substr(0, 12), "6436, 6451, ");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 7), ", en-us");
  EXPECT_EQ(lines[0], lines[1]);
}

std::string AnnotationsWithValues() {
  std::map<std::string, std::string> values;
  for (auto* a = base::debug::CrashAnnotationList::Get()->head(); a;
       a = a->link_node()) {
    if (a->size() != 0) {
      values[a->name()] =
          std::string(static_cast<const char*>(a->value()), a->size());
    }
  }
  std::string text;
  for (const auto& [name, value] : values)
    text += name + "=" + value + ";";
  return text;
}

// In a fresh process, where the keys are made after their store exists.
TEST(L10nUtilDeathTest, TheDumpCarriesTheKeysAndTheyClearAfter) {
  EXPECT_EXIT(
      {
        base::debug::InitCrashKeyImplementation();
        static std::string seen;
        static int dumps = 0;
        base::debug::SetDumpWithoutCrashingFunction([] {
          ++dumps;
          seen = AnnotationsWithValues();
        });
        const bool empty =
            GetLocalizedString(kBeyondTheTable, L"en-us-x-longer-than-15")
                .empty();
        // Throttled: no second dump today.
        GetLocalizedString(kBeyondTheTable, L"en-us");
        std::fprintf(stderr, "%s|%d|%s\n", seen.c_str(), dumps,
                     AnnotationsWithValues().c_str());
        std::fflush(stderr);
        _exit(empty ? 3 : 4);
      },
      testing::ExitedWithCode(3),
      "DumpWithoutCrashing-file=brisel/updater/win/ui/l10n_util\\.cc;"
      "DumpWithoutCrashing-line=\\d+;"
      "l10_util-base_message_id=6436;l10_util-error_code=\\d+;"
      "l10_util-lang=en-us-x-longer-;l10_util-message_id=6451;\\|1\\|\n");
}

}  // namespace
}  // namespace updater
