/*
 * Converts values to and from their stored and Windows forms, counts callback runs and compares
 * bytes. Only the barrier keeps state between calls: copies of its closure share one heap-held,
 * atomic count, so runs may come from several threads. Failures come back as an empty optional or
 * false; a broken precondition hits a CHECK.
 */
#include "brisel/updater/util/small_util.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/notreached.h"
#include "base/strings/string_number_conversions.h"

namespace updater {
namespace {

constexpr size_t kMaxJsonDepth = 200;

// MUI_MERGE_SYSTEM_FALLBACK | MUI_MERGE_USER_FALLBACK | MUI_LANGUAGE_NAME.
constexpr DWORD kPreferredLanguageFlags = 0x38;

// A OnceClosure is used up by its one run, so it sits here beside the count instead of among the
// repeating closure's own arguments.
struct BarrierState {
  BarrierState(size_t count, base::OnceClosure done)
      : remaining(static_cast<int32_t>(count)), done(std::move(done)) {}
  std::atomic<int32_t> remaining;
  base::OnceClosure done;
};

// fetch_sub returns the count before the step: with a count of 3 the runs see 3, 2 and 1, and the
// third runs `done`.
void RunBarrier(const std::shared_ptr<BarrierState>& state) {
  // Only the run that takes the count from 1 to 0 touches `done`; later
  // runs find it below zero.
  if (state->remaining.fetch_sub(1) == 1) {
    std::move(state->done).Run();
  }
}

void NeverRun() {
  // A barrier of zero has already run its closure.
  NOTREACHED();
}

}  // namespace

std::string BoolToString(bool value) {
  return value ? "true" : "false";
}

base::Value TimeToValue(base::Time time) {
  return base::Value(base::NumberToString(static_cast<long long>(
      time.ToDeltaSinceWindowsEpoch().InMicroseconds())));
}

std::optional<int64_t> ValueToInt64(const base::Value& value) {
  int64_t result = 0;
  if (!value.is_string() || !base::StringToInt64(value.GetString(), &result)) {
    return std::nullopt;
  }
  return result;
}

std::optional<int64_t> ValueToInt64(const base::Value* value) {
  return value ? ValueToInt64(*value) : std::nullopt;
}

bool WriteJsonToString(const base::Value& value,
                       std::string* output,
                       size_t max_depth) {
  CHECK(max_depth <= kMaxJsonDepth);
  output->clear();
  output->reserve(1024);
  return base::JsonWriter::Write(value, 0, output, max_depth);
}

base::RepeatingClosure MakeBarrierClosure(size_t count,
                                          base::OnceClosure done) {
  // Keeps the count within int32_t, since BarrierState casts it.
  CHECK(count < static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  if (count == 0) {
    std::move(done).Run();
    return base::BindRepeating(&NeverRun);
  }
  return base::BindRepeating(
      &RunBarrier, std::make_shared<BarrierState>(count, std::move(done)));
}

HRESULT HResultFromLastError() {
  const DWORD error = ::GetLastError();
  if (error == 0) {
    return E_FAIL;
  }
  // Codes with the top bit set are HRESULTs already, such as 0x80070057, and pass unchanged; 5
  // becomes 0x80070005.
  if (static_cast<HRESULT>(error) < 0) {
    return static_cast<HRESULT>(error);
  }
  return HRESULT_FROM_WIN32(error);
}

bool AppendThreadPreferredUILanguages(std::vector<std::wstring>& languages) {
  ULONG count = 0;
  ULONG length = 0;
  // With no buffer the call only reports the length needed, in characters with the closing NULs.
  if (!::GetThreadPreferredUILanguages(kPreferredLanguageFlags, &count, nullptr,
                                       &length) ||
      count == 0 || length == 0) {
    return false;
  }
  std::vector<wchar_t> buffer(length, L'\0');
  if (!::GetThreadPreferredUILanguages(kPreferredLanguageFlags, &count,
                                       buffer.data(), &length) ||
      count == 0) {
    return false;
  }
  // A multi-string: names ended by NULs, then one more NUL.
  const size_t usable = std::min<size_t>(length, buffer.size());
  std::wstring current;
  // Leaves out the closing NUL: "en-US\0en\0\0" has 10 characters, so i ends at 8, where the NUL
  // pushes the second name.
  for (size_t i = 0; i + 1 < usable; ++i) {
    if (buffer[i] != L'\0') {
      current.push_back(buffer[i]);
      continue;
    }
    if (!current.empty()) {
      languages.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) {
    languages.push_back(std::move(current));
  }
  return true;
}

bool ByteSpansEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) {
    return false;
  }
  // No early exit: the time depends on the length alone.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // XOR leaves a bit wherever the bytes differ (7 ^ 8 is 15), and OR keeps it to the end.
    difference = difference | (a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace updater
