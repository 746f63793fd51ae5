// HostToAscii for programs whose URLs have ASCII hosts by construction (the
// metainstaller's come from the build's own host names, which the configure
// step holds to letters, digits, dots and dashes): it stands in for ICU's
// UTS 46 conversion of host_idna.cc, which would bring all of ICU, and
// refuses every host that would need it. Such a host then makes its URL
// invalid, with an error line that says why, instead of being converted
// some other way.
//
// Linked as an object (target url_ascii_hosts), its definition is the
// program's, and the linker never takes host_idna.cc from the url archive;
// should anything else of that member be needed, the link fails on the
// duplicate definition rather than mixing the two.
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "url/host_normalization.h"

namespace url {

bool HostToAscii(std::u16string_view text, CanonicalOutput<char16_t>*) {
  LOG(ERROR) << "The host \"" << base::ConvertUTF16ToUTF8(text)
             << "\" needs IDNA, which this program does not have: its URL is "
                "invalid.";
  return false;
}

}  // namespace url
