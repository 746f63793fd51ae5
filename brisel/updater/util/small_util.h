// Small helpers the updater uses in many places: times and integers as
// preference values, the text of a boolean, a barrier of callbacks, the
// HRESULT of the last error, JSON with a depth limit, the preferred
// interface languages and a constant-time comparison of byte spans.
#ifndef BRISEL_UPDATER_UTIL_SMALL_UTIL_H_
#define BRISEL_UPDATER_UTIL_SMALL_UTIL_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/values.h"

namespace updater {

// "true" or "false".
std::string BoolToString(bool value);

// A string value of the time's microseconds since the Windows epoch.
base::Value TimeToValue(base::Time time);

// The integer of a string value of decimal digits; nothing for anything
// else.
std::optional<int64_t> ValueToInt64(const base::Value& value);
std::optional<int64_t> ValueToInt64(const base::Value* value);

// Compact JSON of `value` into `output`; `max_depth` must not exceed 200.
bool WriteJsonToString(const base::Value& value,
                       std::string* output,
                       size_t max_depth);

// A callback that runs `done` on its `count`-th run; with 0, `done` runs at
// once and the returned callback must never run.
base::RepeatingClosure MakeBarrierClosure(size_t count, base::OnceClosure done);

// The last Windows error as an HRESULT; E_FAIL when there was none.
HRESULT HResultFromLastError();

// Appends the calling thread's preferred interface languages with the
// user's and the system's fallbacks; false (nothing appended) when Windows
// gives none.
bool AppendThreadPreferredUILanguages(std::vector<std::wstring>& languages);

// Whether the spans hold the same bytes, in a time that depends only on the
// length; spans of different lengths are not read.
bool ByteSpansEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_SMALL_UTIL_H_
