/*
 * Serves message texts and an interface language from a built-in table that holds no texts.
 * GetLocalizedStrings hands out that table unless a test has put its own in the shared pointer.
 */
#include "brisel/updater/app/localized_strings.h"

#include <vector>

#include "brisel/updater/util/small_util.h"

namespace updater {
namespace {

// Until the installer user interface brings its string table.
class EmptyStringTable : public LocalizedStrings {
 public:
  std::wstring GetLocalizedString(int, const std::wstring&) const override {
    return std::wstring();
  }
  std::wstring PickUiLanguage() const override {
    std::vector<std::wstring> languages;
    if (AppendThreadPreferredUILanguages(languages) && !languages.empty() &&
        !languages.front().empty()) {
      return languages.front();
    }
    return L"en-us";
  }
};

const LocalizedStrings* g_strings_for_testing = nullptr;

}  // namespace

std::wstring LocalizedStrings::GetLocalizedStringFormatted(
    int message_id,
    const std::wstring& replacement,
    const std::wstring& language) const {
  std::wstring text = GetLocalizedString(message_id, language);
  // Replaces the first "$1" and no other: "$1 of $1" with "5" gives "5 of $1". Text without the
  // mark, such as the built-in table's empty string, comes back unchanged.
  if (const size_t at = text.find(L"$1"); at != std::wstring::npos) {
    text.replace(at, 2, replacement);
  }
  return text;
}

const LocalizedStrings& GetLocalizedStrings() {
  static const EmptyStringTable table;
  return g_strings_for_testing ? *g_strings_for_testing : table;
}

void SetLocalizedStringsForTesting(const LocalizedStrings* strings) {
  g_strings_for_testing = strings;
}

}  // namespace updater
