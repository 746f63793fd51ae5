// HostToAscii with ICU's UTS 46 converter, in a file of its own: it is the
// only way from the URL code into ICU, so a program that must never meet a
// host beyond ASCII can link host_ascii_only.cc's HostToAscii instead
// (target url_ascii_hosts) and none of ICU.
#include <unicode/uidna.h>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "url/host_normalization.h"

namespace url {

bool HostToAscii(std::u16string_view text, CanonicalOutput<char16_t>* output) {
  static UIDNA* const uts46 = [] {
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t context_j =
        base::FeatureList::IsEnabled(base::features::kUseIDNAContextJRules)
            ? UIDNA_CHECK_CONTEXTJ
            : 0;
    UIDNA* converter = uidna_openUTS46(UIDNA_CHECK_BIDI | context_j |
                                           UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &status);
    CHECK(U_SUCCESS(status) && converter);
    return converter;
  }();
  // Length limits and hyphen placement are not enforced for URL hosts.
  constexpr uint32_t kIgnoredErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

  while (true) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII(uts46, text.data(), static_cast<int32_t>(text.size()),
                          output->data(), output->capacity(), &info, &status);
    const uint32_t errors = info.errors & ~kIgnoredErrors;
    if (U_SUCCESS(status) && errors == 0) {
      if (length == 0)
        return false;
      output->SetLength(length);
      return true;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR || errors != 0)
      return false;
    output->Resize(length);
  }
}

}  // namespace url
