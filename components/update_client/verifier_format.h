// What CRX3 verification demands of a package before it may be unpacked.
#ifndef COMPONENTS_UPDATE_CLIENT_VERIFIER_FORMAT_H_
#define COMPONENTS_UPDATE_CLIENT_VERIFIER_FORMAT_H_

#include <stdint.h>

namespace update_client {

enum class VerifierFormat : int32_t {
  // No publisher proof is required.
  kCrx3 = 0,
  // A proof by the primary or the secondary publisher key.
  kCrx3WithPublisherOrSecondaryProof = 1,
  // A proof by the primary publisher key.
  kCrx3WithPublisherProof = 2,
  // A proof by the alternate publisher key.
  kCrx3WithAlternatePublisherProof = 3,
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_VERIFIER_FORMAT_H_
