// Every text the updater shows to a person, from the program's string table:
// a message by its base id in the language the caller names, else in the
// user's interface language, else in en-us.
#ifndef BRISEL_UPDATER_WIN_UI_L10N_UTIL_H_
#define BRISEL_UPDATER_WIN_UI_L10N_UTIL_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/win/i18n.h"

namespace updater {

// The languages of the table, sorted by code; an entry's offset is its
// position and is added to a message's base id to give the string id.
std::span<const base::win::TranslationEntry> GetUiLanguageTable();

// The first of the user's preferred interface languages as the system names
// it ("en-US"), or "en-us" when there is none.
std::wstring PickUiLanguage();

// The text of message `base_message_id` in `lang` (a language code, or empty
// for the user's), from the string table of the module this code is linked
// into; empty when the string cannot be loaded.
std::wstring GetLocalizedString(uint32_t base_message_id,
                                const std::wstring& lang);

// The message with "$1" and "$2" filled from `replacements`; a placeholder
// without a replacement disappears.
std::wstring GetLocalizedStringFormatted(
    uint32_t base_message_id,
    const std::vector<std::wstring>& replacements,
    const std::wstring& lang);
std::wstring GetLocalizedStringFormatted(uint32_t base_message_id,
                                         const std::wstring& replacement,
                                         const std::wstring& lang);

// The caption of the installer's boxes: "<bundle> Installer", with the
// product's own name for an empty `bundle_name`.
std::wstring GetInstallerCaption(const std::wstring& bundle_name,
                                 const std::wstring& lang);

// The text the metainstaller shows for its exit code and extra code (a
// Windows error); empty for a code that has no message.
std::wstring GetLocalizedMetainstallerErrorString(uint32_t exit_code,
                                                  uint32_t extra_code,
                                                  const std::wstring& lang);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_UI_L10N_UTIL_H_
