/*
 * Records how long update steps took and whether validation succeeded, in histograms found by name
 * on each call. Each duration function supplies its name and upper limit and ends in RecordTime;
 * those that take a suffix record the same sample twice, under the suffixed name and under the
 * plain one.
 */
#include "components/update_client/update_client_metrics.h"

#include <string>

#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"

namespace update_client::metrics {
namespace {

constexpr int32_t kFlags = base::HistogramBase::kUmaTargetedHistogramFlag;
constexpr size_t kBuckets = 50;

void RecordTime(std::string_view name,
                base::TimeDelta duration,
                base::TimeDelta maximum) {
  // The range is in milliseconds, so a maximum of one hour gives 1 to 3600000. Longer times, even
  // an infinite one, count in the last bucket.
  base::Histogram::FactoryGet(
      name, 1, static_cast<int32_t>(maximum.InMilliseconds()), kBuckets, kFlags)
      ->AddTimeMilliseconds(duration);
}

void RecordTimeWithSuffix(std::string_view name,
                          base::TimeDelta duration,
                          std::string_view suffix,
                          base::TimeDelta maximum) {
  RecordTime(std::string(name) + "." + std::string(suffix), duration, maximum);
  RecordTime(name, duration, maximum);
}

}  // namespace

void LogDownloadDuration(base::TimeDelta duration, std::string_view suffix) {
  RecordTimeWithSuffix("UpdateClient.DownloadTime2", duration, suffix,
                       base::Hours(1));
}

void LogUnzipDuration(base::TimeDelta duration, std::string_view suffix) {
  RecordTimeWithSuffix("UpdateClient.UnzipTime", duration, suffix,
                       base::Minutes(3));
}

void LogCupValidation(bool valid) {
  base::BooleanHistogram::FactoryGet("UpdateClient.CupValidationResult", kFlags)
      ->AddBoolean(valid);
}

void LogCupValidationDuration(base::TimeDelta duration) {
  RecordTime("UpdateClient.CupValidationTime", duration, base::Seconds(10));
}

}  // namespace update_client::metrics
