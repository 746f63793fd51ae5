/*
 * Checks the lookup, formatting and failure reporting of the updater's strings against literal
 * texts or, where the answer depends on the machine, against the same lookup made through
 * PickUiLanguage() or GetTextForSystemError(). Failure reporting is watched from two sides: one
 * test captures log lines and dumps in the running process, the other runs in a child process and
 * prints the crash keys as they stand during and after a dump. Both provoke the failure with
 * kBeyondTheTable, an id past the end of the table.
 */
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
#include "brisel/updater/util/system_error_text.h"
#include "brisel/updater/win/ui/message_ids.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The bases in message_ids.h lie 78 apart and the last one is 6358, so 6358 + 78 = 6436 is the
// first id after the last message's block. A message added at the end of the table would take this
// value, and the 6436 and 6451 expected below would have to move with it.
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
  // The expected value depends on the machine: the first preferred language in the system's own
  // spelling, or en-us when the list can't be read or is empty.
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
  // The lowered level lets the lookup's log lines reach the capture. The old level is put back
  // before the expectations, so an assertion that ends the test early can't leave it changed.
  logging::SetMinLogLevel(-2);
  base::test::ScopedDumpCapture dumps;
  base::test::ScopedLogCapture log;
  EXPECT_EQ(GetLocalizedString(kBeyondTheTable, L"en-us"), L"");
  EXPECT_EQ(GetLocalizedStringFormatted(kBeyondTheTable, L"x", L"en-us"), L"");
  logging::SetMinLogLevel(old_level);

  // Two failed lookups ask for two dumps: the first is taken and uploaded, the second is held back
  // by the throttle.
  EXPECT_EQ(dumps.dump_count(), 1);
  EXPECT_EQ(dumps.uploaded_count(), 1);
  EXPECT_EQ(dumps.throttled_count(), 1);
  std::vector<std::string> lines;
  for (const auto& [severity, text] : log.lines) {
    if (text.rfind("6436, ", 0) == 0)
      lines.push_back(text);
  }
  // Each failed lookup logs its line even when its dump is throttled. The assertion ends the test
  // here if a line is missing, before lines[1] could be read out of range.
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
    // A cleared key has size 0 and is left out, and the map sorts the others by name, so the text
    // doesn't depend on the order in which the keys were linked.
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
          // This lambda captures nothing and reaches seen and dumps because they are static. The
          // keys have to be read here, during the dump, since they are empty again after the
          // lookup. The language arrives cut to 15 characters, en-us-x-longer-, while 6451 = 6436
          // + 15 shows that the lookup settled on en-us.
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

TEST(L10nUtilTest, NamesTheMetainstallersExitCodes) {
  const std::wstring access_denied = GetTextForSystemError(5);
  // With an empty system text, the cases with extra code 5 would pass even if nothing were
  // appended.
  ASSERT_FALSE(access_denied.empty());
  struct Case {
    uint32_t exit_code;
    uint32_t extra_code;
    std::wstring expected;
  } cases[] = {
      // The separator stays when there is no extra code.
      {73011, 0, L"Setup error: TEMP_DIR_FAILED. "},
      {73124, 5,
       L"Setup error: RUN_SETUP_FAILED_COULD_NOT_CREATE_PROCESS. " +
           access_denied},
      {73126, 0, L"Setup error: UNABLE_TO_GET_EXE_PATH. "},
      {73119, 5,
       L"Failed to run setup with elevated privileges. " + access_denied},
      {73119, 0,
       L"Failed to run setup with elevated privileges. " +
           GetTextForSystemError(0)},
      {73125, 5,
       L"Installation failed because your version of Windows is not "
       L"supported."},
      // Handed over to another process, or unknown: nothing to show.
      {73500, 3, L""},
      {73010, 0, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetLocalizedMetainstallerErrorString(c.exit_code, c.extra_code,
                                                   L"en-us"),
              c.expected)
        << c.exit_code;
  }
  // A language of the table; an empty one is the user's.
  EXPECT_EQ(GetLocalizedMetainstallerErrorString(73011, 0, L"de"),
            GetLocalizedStringFormatted(
                kMsgSetupError,
                std::vector<std::wstring>{L"TEMP_DIR_FAILED", L""}, L"de"));
  EXPECT_EQ(GetLocalizedMetainstallerErrorString(73125, 0, L""),
            GetLocalizedString(kMsgWindowsNotSupported, PickUiLanguage()));
}

TEST(L10nUtilTest, CaptionsWithTheBundleOrTheProductName) {
  EXPECT_EQ(GetInstallerCaption(L"Brisel Beta", L"en-us"),
            L"Brisel Beta Installer");
  EXPECT_EQ(GetInstallerCaption(L"", L"en-us"), L"Varnel Installer");
  EXPECT_EQ(GetInstallerCaption(L"", L""),
            GetLocalizedStringFormatted(
                kMsgInstallerTitle,
                GetLocalizedString(kMsgProductName, PickUiLanguage()),
                PickUiLanguage()));
}

}  // namespace
}  // namespace updater
