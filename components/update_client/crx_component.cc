/*
 * Defines the special members of the component description as plain member-wise defaults, so
 * copying or moving it runs no code of its own.
 */
#include "components/update_client/crx_component.h"

namespace update_client {

CrxComponent::CrxComponent() = default;
CrxComponent::CrxComponent(const CrxComponent&) = default;
CrxComponent::CrxComponent(CrxComponent&&) noexcept = default;
CrxComponent& CrxComponent::operator=(const CrxComponent&) = default;
CrxComponent& CrxComponent::operator=(CrxComponent&&) noexcept = default;
CrxComponent::~CrxComponent() = default;

}  // namespace update_client
