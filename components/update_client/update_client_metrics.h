// How long the update client's slow steps take, and whether the server's
// proofs held, as histograms meant for upload.
#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_METRICS_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_METRICS_H_

#include <string_view>

#include "base/time/time.h"

namespace update_client::metrics {

// Each records into "<histogram>.<suffix>" and then into "<histogram>"; the
// callers pass the application id as the suffix.
void LogDownloadDuration(base::TimeDelta duration, std::string_view suffix);
void LogUnzipDuration(base::TimeDelta duration, std::string_view suffix);

void LogCupValidation(bool valid);
void LogCupValidationDuration(base::TimeDelta duration);

}  // namespace update_client::metrics

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_METRICS_H_
