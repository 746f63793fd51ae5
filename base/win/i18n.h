// The user's preferred UI languages and the choice of one of the program's
// built-in translations for them, with fixed aliases, regional fallbacks
// and "en-us" as the last resort.
#ifndef BASE_WIN_I18N_H_
#define BASE_WIN_I18N_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::win {

// Appends the user's preferred UI languages ("en-US", ...); false when there
// are none or the system call fails.
bool ReadPreferredUILanguages(std::vector<std::wstring>* languages);

// Appends the calling thread's preferred UI languages with the system and
// user fallbacks merged in; false when a call fails or there are none.
bool GetThreadPreferredUILanguageList(std::vector<std::wstring>* languages);

// One built-in translation: its lower-case language tag and the number the
// caller associates with it.
struct TranslationEntry {
  std::wstring_view name;
  int offset;
};

struct TranslationChoice {
  // The candidate as given (case kept) that led to the choice, or the
  // fallback's table name.
  std::wstring matched_candidate;
  std::wstring translation_name;
  int offset = 0;
};

// Matches `preferred_language` (when not empty), then the thread's preferred
// UI languages, against `table`, which is sorted by name in UTF-16 order and
// holds "en-us".
TranslationChoice SelectTranslation(std::wstring_view preferred_language,
                                    std::span<const TranslationEntry> table);

namespace internal {

// The matching of SelectTranslation for a given candidate list.
TranslationChoice SelectTranslationFromCandidates(
    const std::vector<std::wstring>& candidates,
    std::span<const TranslationEntry> table);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_I18N_H_
