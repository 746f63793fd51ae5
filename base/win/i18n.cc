/*
 * Reads the preferred UI languages from Windows and picks a translation for them.
 * SelectTranslation puts an explicit preference ahead of the thread's languages, and the
 * candidates then go through two passes over the table: exact names and aliases for all of them
 * first, then a short list of primary-language fallbacks. A direct match of a later candidate
 * therefore beats a fallback of an earlier one. If neither pass finds an entry, en-us is used.
 */
#include "base/win/i18n.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "base/check.h"
#include "base/strings/string_util.h"

namespace base::win {

namespace {

using LanguageFunction = BOOL(WINAPI*)(DWORD, PULONG, PZZWSTR, PULONG);

// Both MUI queries: ask for the size, then fill a zeroed buffer with the
// NUL-separated names and split it, dropping empty pieces.
bool ReadLanguageList(LanguageFunction function,
                      DWORD flags,
                      std::vector<std::wstring>* languages) {
  ULONG count = 0;
  ULONG size = 0;
  // With no buffer and a size of 0 the call only reports the needed length in characters,
  // terminators included.
  if (!function(flags, &count, nullptr, &size) || size == 0)
    return false;
  std::wstring buffer(size, L'\0');
  if (!function(flags, &count, buffer.data(), &size) || count == 0)
    return false;
  // The list ends with a second terminator.
  buffer.resize(std::min<size_t>(size, buffer.size()));
  // For en-US and de-DE the size is 13: two names of 5, a terminator after each, and the closing
  // one removed here. The split then finds names at 0 and 6 and skips the empty piece at 12.
  if (!buffer.empty())
    buffer.pop_back();
  size_t start = 0;
  while (start <= buffer.size()) {
    size_t end = buffer.find(L'\0', start);
    if (end == std::wstring::npos)
      end = buffer.size();
    if (end > start)
      languages->push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// The entry named exactly `name`; the table is sorted by name.
const TranslationEntry* Find(std::span<const TranslationEntry> table,
                             std::wstring_view name) {
  // Tags are lower-cased before they get here, so the table's names must be lower-case as well as
  // sorted. lower_bound yields the first name not less than the one sought, hence the equality
  // check.
  auto it = std::lower_bound(
      table.begin(), table.end(), name,
      [](const TranslationEntry& entry, std::wstring_view value) {
        return entry.name < value;
      });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

struct Alias {
  std::wstring_view from;
  std::wstring_view to;
};

// Both sides are lower-case, like the tags they are compared with.
constexpr Alias kAliases[] = {
    {L"en-au", L"en-gb"},   {L"en-ca", L"en-gb"},   {L"en-nz", L"en-gb"},
    {L"en-za", L"en-gb"},   {L"es-es", L"es"},      {L"he", L"iw"},
    {L"nb", L"no"},         {L"tl", L"fil"},        {L"zh-sg", L"zh-cn"},
    {L"zh-hans", L"zh-cn"}, {L"zh-chs", L"zh-cn"},  {L"zh-hk", L"zh-tw"},
    {L"zh-mo", L"zh-tw"},   {L"zh-hant", L"zh-tw"}, {L"zh-cht", L"zh-tw"},
};

constexpr Alias kPrimaryFallbacks[] = {
    {L"en", L"en-us"},
    {L"es", L"es-419"},
    {L"pt", L"pt-br"},
    {L"zh", L"zh-cn"},
};

// The entry the first pass picks for a lower-cased tag.
const TranslationEntry* MatchExactOrAlias(
    std::span<const TranslationEntry> table,
    std::wstring_view tag) {
  if (const TranslationEntry* entry = Find(table, tag))
    return entry;
  for (const Alias& alias : kAliases) {
    // The alias target may itself be absent from the table; the result is then null and the next
    // candidate gets its turn.
    if (alias.from == tag)
      return Find(table, alias.to);
  }
  return nullptr;
}

// The entry the second pass picks for a lower-cased tag.
const TranslationEntry* MatchPrimaryLanguage(
    std::span<const TranslationEntry> table,
    std::wstring_view tag) {
  // The part before the first hyphen: es-mx gives es, which leads to es-419. Without a hyphen,
  // find returns npos and substr keeps the whole tag.
  const std::wstring_view primary = tag.substr(0, tag.find(L'-'));
  for (const Alias& fallback : kPrimaryFallbacks) {
    if (fallback.from == primary)
      return Find(table, fallback.to);
  }
  return nullptr;
}

TranslationChoice MakeChoice(std::wstring_view candidate,
                             const TranslationEntry& entry) {
  return TranslationChoice{std::wstring(candidate), std::wstring(entry.name),
                           entry.offset};
}

}  // namespace

bool ReadPreferredUILanguages(std::vector<std::wstring>* languages) {
  return ReadLanguageList(&::GetUserPreferredUILanguages, MUI_LANGUAGE_NAME,
                          languages);
}

bool GetThreadPreferredUILanguageList(std::vector<std::wstring>* languages) {
  return ReadLanguageList(
      &::GetThreadPreferredUILanguages,
      MUI_LANGUAGE_NAME | MUI_MERGE_SYSTEM_FALLBACK | MUI_MERGE_USER_FALLBACK,
      languages);
}

TranslationChoice SelectTranslation(std::wstring_view preferred_language,
                                    std::span<const TranslationEntry> table) {
  std::vector<std::wstring> candidates;
  if (!preferred_language.empty())
    candidates.emplace_back(preferred_language);
  // The result can be ignored: names are added only after both queries succeed, and an empty
  // candidate list still ends at en-us.
  GetThreadPreferredUILanguageList(&candidates);
  return internal::SelectTranslationFromCandidates(candidates, table);
}

namespace internal {

TranslationChoice SelectTranslationFromCandidates(
    const std::vector<std::wstring>& candidates,
    std::span<const TranslationEntry> table) {
  // Runs parallel to `candidates`: matching uses the lower-cased tag, while the choice reports the
  // candidate as it was spelled.
  std::vector<std::wstring> tags;
  tags.reserve(candidates.size());
  for (const std::wstring& candidate : candidates)
    tags.push_back(ToLowerAscii(candidate));

  // With candidates en-ie and de and a table of de and en-us, this pass finds nothing for en-ie
  // but matches de, so de wins before en-ie could fall back to en-us.
  for (size_t i = 0; i < tags.size(); ++i) {
    if (const TranslationEntry* entry = MatchExactOrAlias(table, tags[i]))
      return MakeChoice(candidates[i], *entry);
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    if (const TranslationEntry* entry = MatchPrimaryLanguage(table, tags[i]))
      return MakeChoice(candidates[i], *entry);
  }
  const TranslationEntry* fallback = Find(table, L"en-us");
  // Each table must contain en-us; without it the process stops here.
  CHECK(fallback);
  return MakeChoice(fallback->name, *fallback);
}

}  // namespace internal

}  // namespace base::win
