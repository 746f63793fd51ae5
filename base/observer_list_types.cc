/*
 * Gives the base of checked observers its defaulted, out-of-line constructor and destructor.
 */
#include "base/observer_list_types.h"

namespace base {

CheckedObserver::CheckedObserver() = default;
CheckedObserver::~CheckedObserver() = default;

}  // namespace base
