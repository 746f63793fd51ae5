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

// `text` with the value of every "etoken=" and "installerdata=" attribute
// (names in any case, at the start of an attribute) replaced by the mask;
// a value ends at "&", a quote, a blank or the end of the text.
std::string MaskSecretTagValues(std::string_view text);

}  // namespace updater

#endif  // BRISEL_UPDATER_TAG_SECRET_TAG_VALUES_H_
