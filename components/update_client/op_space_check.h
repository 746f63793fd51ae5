// The first step of every pipeline: enough free space for its downloads and
// their unpacked contents.
#ifndef COMPONENTS_UPDATE_CLIENT_OP_SPACE_CHECK_H_
#define COMPONENTS_UPDATE_CLIENT_OP_SPACE_CHECK_H_

#include <stdint.h>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/protocol_parser.h"

namespace update_client {

// D + C when the "download" sizes D equal the "crx3" sizes C, else D + 2C.
int64_t RequiredBytes(const ProtocolPipeline& pipeline);

// Fails with (1, 13, 0) and a download event when the volume of a new
// temporary directory has less free space than the pipeline needs; else
// passes `input` on.
base::OnceClosure SpaceCheckOperation(const ProtocolPipeline& pipeline,
                                      AvailableSpaceCallback get_available_space,
                                      EventCallback event_callback,
                                      const base::FilePath& input,
                                      OperationCallback callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_SPACE_CHECK_H_
