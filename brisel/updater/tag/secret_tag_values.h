// Masks the values of the tag attributes that carry secrets (the enrollment
// token and an application's installer data) in text that is about to be
// logged, written to the event history or put into a crash key: the tag
// travels on the updater's own command line.
#ifndef BRISEL_UPDATER_TAG_SECRET_TAG_VALUES_H_
#define BRISEL_UPDATER_TAG_SECRET_TAG_VALUES_H_

#include <string>
#include <string_view>

namespace updater {

// What a secret value is replaced with.
inline constexpr char kSecretTagValueMask[] = "*****";

// `command_line` with the value of every "etoken" and "installerdata"
// attribute replaced by the mask, wherever the tag parser would take one:
// names in any case, at the start of an attribute, with blanks around the
// name and the "=". A value runs to the next "&" or the end of its argument
// (an unquoted blank, or a quote, as the Windows argument splitter reads
// the text).
std::string MaskSecretTagValues(std::string_view command_line);

// The same for one argument as the program received it (already split, so
// blanks and quotes are part of the argument and a value runs to the next
// "&" or the end).
std::string MaskSecretTagValuesInArgument(std::string_view argument);

}  // namespace updater

#endif  // BRISEL_UPDATER_TAG_SECRET_TAG_VALUES_H_
