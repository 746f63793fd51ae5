// The metainstaller's string table: the messages it shows, in every
// language, with the texts of the updater's whole table; and its error box
// texts, read from that table as the program reads them (this test program
// carries the same table).
#include <windows.h>

#include <optional>
#include <set>
#include <string>

#include "brisel/updater/util/system_error_text.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "brisel/updater/win/ui/message_ids.h"
#include "brisel/updater/win/ui/test/program_strings.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr uint32_t kMetainstallerMessages[] = {METAINSTALLER_MESSAGES};
constexpr uint32_t kFirstId = 1600;
constexpr uint32_t kLastId = 1600 + 62 * 78 - 1;

using test::ProgramStrings;

// `format` with "$1" and "$2" replaced.
std::wstring Fill(std::wstring format,
                  const std::wstring& first,
                  const std::wstring& second = L"") {
  for (const auto& [mark, text] :
       {std::pair<std::wstring, std::wstring>{L"$1", first}, {L"$2", second}}) {
    const size_t at = format.find(mark);
    if (at != std::wstring::npos)
      format.replace(at, mark.size(), text);
  }
  return format;
}

TEST(MetainstallerStringsTest, TheProgramsCarryTheirMessagesAndNoOther) {
  const ProgramStrings updater(UPDATER_EXE_PATH);
  ASSERT_TRUE(updater.loaded()) << ::GetLastError();
  const std::set<uint32_t> messages(std::begin(kMetainstallerMessages),
                                    std::end(kMetainstallerMessages));
  ASSERT_EQ(messages.size(), std::size(kMetainstallerMessages));
  const size_t language_count = GetUiLanguageTable().size();
  ASSERT_EQ(language_count, 78u);
  for (const wchar_t* path : {VANTREL_EXE_PATH, TEST_VANTREL_PATH}) {
    SCOPED_TRACE(path);
    const ProgramStrings program(path);
    ASSERT_TRUE(program.loaded()) << ::GetLastError();
    for (uint32_t id = kFirstId; id <= kLastId; ++id) {
      const uint32_t base_id = kFirstId + (id - kFirstId) / 78 * 78;
      const std::optional<std::wstring> text = program.Load(id);
      if (!messages.contains(base_id)) {
        EXPECT_FALSE(text.has_value()) << id;
        continue;
      }
      ASSERT_TRUE(text.has_value()) << id;
      EXPECT_FALSE(text->empty()) << id;
      EXPECT_EQ(*text, updater.Load(id).value_or(L"")) << id;
    }
  }
}

// Every text of the error box in every language is that language's own: a
// message missing from the table would come out in en-us.
TEST(MetainstallerStringsTest, ErrorBoxTextsInEveryLanguage) {
  const ProgramStrings updater(UPDATER_EXE_PATH);
  ASSERT_TRUE(updater.loaded()) << ::GetLastError();
  const std::wstring access_denied = GetTextForSystemError(5);
  ASSERT_FALSE(access_denied.empty());
  for (const base::win::TranslationEntry& language : GetUiLanguageTable()) {
    const std::wstring code(language.name);
    SCOPED_TRACE(code);
    const int offset = language.offset;
    EXPECT_EQ(GetLocalizedMetainstallerErrorString(73011, 0, code),
              Fill(updater.Text(kMsgSetupError, offset), L"TEMP_DIR_FAILED"));
    EXPECT_EQ(
        GetLocalizedMetainstallerErrorString(73124, 5, code),
        Fill(updater.Text(kMsgSetupError, offset),
             L"RUN_SETUP_FAILED_COULD_NOT_CREATE_PROCESS", access_denied));
    EXPECT_EQ(GetLocalizedMetainstallerErrorString(73119, 5, code),
              Fill(updater.Text(kMsgElevationFailed, offset), access_denied));
    EXPECT_EQ(GetLocalizedMetainstallerErrorString(73125, 0, code),
              updater.Text(kMsgWindowsNotSupported, offset));
    EXPECT_EQ(GetInstallerCaption(L"", code),
              Fill(updater.Text(kMsgInstallerTitle, offset),
                   updater.Text(kMsgProductName, offset)));
    EXPECT_EQ(GetInstallerCaption(L"Bundle", code),
              Fill(updater.Text(kMsgInstallerTitle, offset), L"Bundle"));
  }
}

}  // namespace
}  // namespace updater
