// The installer user interface's string table as the update service reads
// it: a message by its base id in a language, and the user's interface
// language. The table itself comes with the installer user interface; until
// it is installed here, every message loads as empty text, and error texts
// hold only their extra-code and session parts.
#ifndef BRISEL_UPDATER_APP_LOCALIZED_STRINGS_H_
#define BRISEL_UPDATER_APP_LOCALIZED_STRINGS_H_

#include <string>

namespace updater {

class LocalizedStrings {
 public:
  virtual ~LocalizedStrings() = default;

  // The text of message `message_id` in `language`, the en-us text when the
  // language has none.
  virtual std::wstring GetLocalizedString(
      int message_id,
      const std::wstring& language) const = 0;
  // The first of the user's preferred interface languages, else "en-us".
  virtual std::wstring PickUiLanguage() const = 0;

  // The message with "$1" replaced by `replacement`.
  std::wstring GetLocalizedStringFormatted(int message_id,
                                           const std::wstring& replacement,
                                           const std::wstring& language) const;
};

// The process's table; never null.
const LocalizedStrings& GetLocalizedStrings();
// Not owned; null puts the process's own back.
void SetLocalizedStringsForTesting(const LocalizedStrings* strings);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_LOCALIZED_STRINGS_H_
