/*
 * Checks how a translation is picked for a list of language candidates and how the system's
 * language lists are read. The selection tests hand fixed candidates to the internal matcher, so
 * their results do not depend on the machine's settings. Expected values come from kTable or from
 * a small table local to the test. The last two tests call the public functions and so run against
 * the real settings of the user and thread.
 */
#include "base/test/check_death.h"
#include "base/win/i18n.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::win {
namespace {

// Sorted by name, as the installer's table is.
constexpr TranslationEntry kTable[] = {
    {L"de", 1},     {L"en-gb", 2},  {L"en-us", 3},  {L"es", 4},
    {L"es-419", 5}, {L"fil", 6},    {L"fr", 7},     {L"iw", 8},
    {L"no", 9},     {L"pt-br", 10}, {L"zh-cn", 11}, {L"zh-tw", 12},
};

// A test passes its own `table` when an entry has to be missing or added.
TranslationChoice Select(const std::vector<std::wstring>& candidates,
                         std::span<const TranslationEntry> table = kTable) {
  return internal::SelectTranslationFromCandidates(candidates, table);
}

struct SelectionCase {
  std::vector<std::wstring> candidates;
  // The expected matched_candidate: the candidate with its case kept, or "en-us" when the fallback
  // decides.
  const wchar_t* matched;
  const wchar_t* name;
};

TEST(SelectTranslationTest, ChoosesByExactTagAliasAndPrimaryLanguage) {
  // In the first row "FR-fr" has no exact entry, only its primary language "fr", so the exact "de"
  // wins although it comes second.
  const SelectionCase kCases[] = {
      {{L"FR-fr", L"de"}, L"de", L"de"},
      {{L"en-AU"}, L"en-AU", L"en-gb"},
      {{L"en-CA"}, L"en-CA", L"en-gb"},
      {{L"es-MX"}, L"es-MX", L"es-419"},
      {{L"es-ES"}, L"es-ES", L"es"},
      {{L"he"}, L"he", L"iw"},
      {{L"nb"}, L"nb", L"no"},
      {{L"tl"}, L"tl", L"fil"},
      {{L"zh-Hans"}, L"zh-Hans", L"zh-cn"},
      {{L"zh-SG"}, L"zh-SG", L"zh-cn"},
      {{L"zh-HK"}, L"zh-HK", L"zh-tw"},
      {{L"zh-Hant"}, L"zh-Hant", L"zh-tw"},
      // The alias needs exactly "zh-hant"; the primary language decides.
      {{L"zh-Hant-TW"}, L"zh-Hant-TW", L"zh-cn"},
      {{L"pt-PT"}, L"pt-PT", L"pt-br"},
      {{L"en-IN"}, L"en-IN", L"en-us"},
      // Exact and alias matches of any candidate beat primary languages.
      {{L"es-MX", L"he"}, L"he", L"iw"},
      {{L"ja", L"ko"}, L"en-us", L"en-us"},
      {{}, L"en-us", L"en-us"},
  };
  for (const SelectionCase& c : kCases) {
    const TranslationChoice choice = Select(c.candidates);
    EXPECT_EQ(choice.matched_candidate, c.matched) << c.matched;
    EXPECT_EQ(choice.translation_name, c.name) << c.matched;
  }
}

TEST(SelectTranslationTest, ExactMatchKeepsTheCandidatesCaseAndOffset) {
  // With "fr-fr" in the table both candidates match exactly, so the earlier one wins in spite of
  // its case.
  const TranslationEntry table[] = {{L"de", 1}, {L"en-us", 2}, {L"fr-fr", 3}};
  const TranslationChoice choice = Select({L"FR-fr", L"de"}, table);
  EXPECT_EQ(choice.matched_candidate, L"FR-fr");
  EXPECT_EQ(choice.translation_name, L"fr-fr");
  EXPECT_EQ(choice.offset, 3);
}

TEST(SelectTranslationTest, AliasesNeedTheirTargetInTheTable) {
  const TranslationEntry table[] = {{L"de", 1}, {L"en-us", 2}};
  // No "en-gb": the second pass takes "en" to "en-us".
  TranslationChoice choice = Select({L"en-AU"}, table);
  EXPECT_EQ(choice.translation_name, L"en-us");
  EXPECT_EQ(choice.matched_candidate, L"en-AU");
  EXPECT_EQ(choice.offset, 2);
  // No "iw": nothing matches "he", so the fallback decides.
  choice = Select({L"he"}, table);
  // Getting the table's name here and not "he" tells the fallback apart from a match by primary
  // language.
  EXPECT_EQ(choice.matched_candidate, L"en-us");
}

TEST(SelectTranslationTest, TableWithoutEnUsIsFatalWhenNothingMatches) {
  const TranslationEntry table[] = {{L"de", 1}};
  EXPECT_CHECK_DEATH(Select({L"ja"}, table));
}

TEST(PreferredLanguagesTest, UserAndThreadListsHaveNamesWithoutEmptyPieces) {
  for (bool (*read)(std::vector<std::wstring>*) :
       {&ReadPreferredUILanguages, &GetThreadPreferredUILanguageList}) {
    // The readers append, so this entry must survive and the size must reach at least 2.
    std::vector<std::wstring> languages = {L"kept"};
    ASSERT_TRUE(read(&languages));
    ASSERT_GE(languages.size(), 2u);
    EXPECT_EQ(languages[0], L"kept");
    for (const std::wstring& language : languages) {
      EXPECT_FALSE(language.empty());
      // The search covers the string's full length, so it finds a terminator left inside a piece.
      EXPECT_EQ(language.find(L'\0'), std::wstring::npos);
    }
  }
}

TEST(PreferredLanguagesTest, PreferredLanguageComesBeforeTheThreadsOnes) {
  // "FR" is the first candidate and matches "fr" exactly, so the thread's own languages cannot
  // change the result.
  const TranslationChoice choice = SelectTranslation(L"FR", kTable);
  EXPECT_EQ(choice.matched_candidate, L"FR");
  EXPECT_EQ(choice.translation_name, L"fr");
  EXPECT_EQ(choice.offset, 7);
}

}  // namespace
}  // namespace base::win
