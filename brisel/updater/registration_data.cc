/*
 * Defines the copy, move and destroy operations of RegistrationRequest out of line, all defaulted,
 * so each works member by member and needs no upkeep when fields change.
 */
#include "brisel/updater/registration_data.h"

namespace updater {

RegistrationRequest::RegistrationRequest() = default;
RegistrationRequest::RegistrationRequest(const RegistrationRequest&) = default;
RegistrationRequest::RegistrationRequest(RegistrationRequest&&) = default;
RegistrationRequest& RegistrationRequest::operator=(
    const RegistrationRequest&) = default;
RegistrationRequest& RegistrationRequest::operator=(RegistrationRequest&&) =
    default;
RegistrationRequest::~RegistrationRequest() = default;

}  // namespace updater
