// The operations of real pipelines, bound to what each needs of its
// pipeline's context and of the configurator's services.
#ifndef COMPONENTS_UPDATE_CLIENT_OPERATION_FACTORY_IMPL_H_
#define COMPONENTS_UPDATE_CLIENT_OPERATION_FACTORY_IMPL_H_

#include "base/memory/ref_counted.h"
#include "components/update_client/pipeline.h"

namespace update_client {

base::SharedRef<OperationFactory> MakeOperationFactory();

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OPERATION_FACTORY_IMPL_H_
