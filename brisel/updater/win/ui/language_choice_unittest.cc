// The language choice, seen through a string table whose every string is
// its language's code.
#include <windows.h>

#include <string>
#include <vector>

#include "base/win/i18n.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "brisel/updater/win/ui/message_ids.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr uint32_t kMsgLast = kMsgRunAsAdministrator;

// The user locale the CTest entry names in ZEMBLA_WINE_LOCALE ("fr_CA.UTF-8"
// gives "fr-CA"), which the runner hands to Wine; without one, the runner's
// C.UTF-8, which Wine takes as en-US.
std::wstring NamedUserLocale() {
  wchar_t value[64] = {};
  const DWORD length =
      ::GetEnvironmentVariableW(L"ZEMBLA_WINE_LOCALE", value, 64);
  if (length == 0 || length >= 64)
    return L"en-US";
  std::wstring locale(value, length);
  locale = locale.substr(0, locale.find_first_of(L".@"));
  for (wchar_t& c : locale) {
    if (c == L'_')
      c = L'-';
  }
  return locale;
}

// The thread's preferred UI languages, which follow the named language
// among the candidates.
std::vector<std::wstring> ThreadLanguages() {
  std::vector<std::wstring> languages;
  base::win::GetThreadPreferredUILanguageList(&languages);
  return languages;
}

TEST(LanguageChoiceTest, EveryCodeOfTheTableChoosesItsOwnSlot) {
  for (const base::win::TranslationEntry& entry : GetUiLanguageTable()) {
    const std::wstring code(entry.name);
    EXPECT_EQ(GetLocalizedString(1600, code), code);
    EXPECT_EQ(GetLocalizedString(kMsgLast, code), code);
  }
}

TEST(LanguageChoiceTest, GermanIsTheSlotTwelveAfterTheBase) {
  EXPECT_EQ(GetLocalizedString(kMsgInstallationComplete, L"de"), L"de");
  const wchar_t* text = nullptr;
  ASSERT_EQ(::LoadStringW(nullptr, 1690, reinterpret_cast<wchar_t*>(&text), 0),
            2);
  EXPECT_EQ(std::wstring(text, 2), L"de");
}

// The cases below adapt their expectations to the user's language, so a
// locale that never reached Wine would leave them passing as en-US.
TEST(LanguageChoiceTest, TheUserLocaleIsTheOneTheEntryNames) {
  const std::wstring expected = NamedUserLocale();
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  ASSERT_GT(::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 0);
  EXPECT_EQ(std::wstring(name), expected);
  wchar_t ui_name[LOCALE_NAME_MAX_LENGTH] = {};
  ASSERT_GT(
      ::LCIDToLocaleName(MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT),
                         ui_name, LOCALE_NAME_MAX_LENGTH, 0),
      0);
  EXPECT_EQ(std::wstring(ui_name), expected);
  const std::vector<std::wstring> thread = ThreadLanguages();
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(thread.front(), expected);
}

// The test runs under three user languages (the CTest entries set the
// locale): en-US and fr-CA, which have entries of their own, and he-IL,
// which matches nothing, so that the search ends at en-us. Exact entries and
// aliases of every candidate come before any primary-language rule.
TEST(LanguageChoiceTest, AliasesRegionsAndFallbacks) {
  const std::wstring locale = NamedUserLocale();
  const std::vector<std::wstring> thread = ThreadLanguages();
  ASSERT_FALSE(thread.empty());
  ASSERT_EQ(thread.front(), locale) << "the named locale was not applied";
  int column;
  if (locale == L"en-US")
    column = 0;
  else if (locale == L"fr-CA")
    column = 1;
  else if (locale == L"he-IL")
    column = 2;
  else
    FAIL() << "no expectations for the user language " << locale;

  struct Case {
    const wchar_t* lang;
    const wchar_t* expected[3];  // en-US, fr-CA, he-IL users.
  } cases[] = {
      {L"en-us", {L"en-us", L"en-us", L"en-us"}},
      {L"EN-US", {L"en-us", L"en-us", L"en-us"}},
      {L"de", {L"de", L"de", L"de"}},
      {L"en-AU", {L"en-gb", L"en-gb", L"en-gb"}},
      {L"en-ZA", {L"en-gb", L"en-gb", L"en-gb"}},
      {L"es-ES", {L"es", L"es", L"es"}},
      {L"nb", {L"no", L"no", L"no"}},
      {L"tl", {L"fil", L"fil", L"fil"}},
      {L"pt-PT", {L"pt-pt", L"pt-pt", L"pt-pt"}},
      {L"sr-Latn", {L"sr-latn", L"sr-latn", L"sr-latn"}},
      {L"zh-HK", {L"zh-hk", L"zh-hk", L"zh-hk"}},
      {L"zh-MO", {L"zh-tw", L"zh-tw", L"zh-tw"}},
      {L"zh-Hant", {L"zh-tw", L"zh-tw", L"zh-tw"}},
      {L"zh-Hans", {L"zh-cn", L"zh-cn", L"zh-cn"}},
      // Primary languages count only when no candidate has an entry.
      {L"pt", {L"en-us", L"fr-ca", L"pt-br"}},
      {L"pt-AO", {L"en-us", L"fr-ca", L"pt-br"}},
      {L"es-MX", {L"en-us", L"fr-ca", L"es-419"}},
      {L"zh", {L"en-us", L"fr-ca", L"zh-cn"}},
      {L"en", {L"en-us", L"fr-ca", L"en-us"}},
      // No entry, no alias, no primary-language rule: the next candidate
      // decides, and en-us ends the search.
      {L"he", {L"en-us", L"fr-ca", L"en-us"}},
      {L"fr-FR", {L"en-us", L"fr-ca", L"en-us"}},
      {L"xx-YY", {L"en-us", L"fr-ca", L"en-us"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetLocalizedString(kMsgInstallationComplete, c.lang),
              c.expected[column])
        << c.lang;
  }
}

TEST(LanguageChoiceTest, WithoutALanguageTheUsersFirstLanguageLeads) {
  const std::wstring expected =
      GetLocalizedString(kMsgInstallationComplete, PickUiLanguage());
  EXPECT_EQ(GetLocalizedString(kMsgInstallationComplete, L""), expected);
}

}  // namespace
}  // namespace updater
