// The "download" step: fetches the package over its URLs through a chain
// of downloaders and reports one event per attempt.
#ifndef COMPONENTS_UPDATE_CLIENT_OP_DOWNLOAD_H_
#define COMPONENTS_UPDATE_CLIENT_OP_DOWNLOAD_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_downloader.h"
#include "components/update_client/pipeline.h"
#include "url/url.h"

namespace update_client {

// The event of one download attempt (type 14).
base::Value::Dict MakeDownloadEvent(const DownloadMetrics& metrics);

// Answers the action that cancels the download.
base::OnceClosure DownloadOperation(base::SharedRef<Configurator> config,
                                    const std::string& app_id,
                                    bool is_foreground,
                                    const std::vector<url::Url>& urls,
                                    int64_t size,
                                    const std::string& sha256_out,
                                    EventCallback event_callback,
                                    StateCallback state_callback,
                                    DownloadProgressCallback progress_callback,
                                    const base::FilePath& input,
                                    OperationCallback callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_DOWNLOAD_H_
