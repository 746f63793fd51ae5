// Windows queries of the updater about the interactive user.
#ifndef BRISEL_UPDATER_UTIL_WIN_UTIL_H_
#define BRISEL_UPDATER_UTIL_WIN_UTIL_H_

#include <windows.h>

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/win/scoped_handle.h"

namespace updater {

// An impersonation token of the user whose desktop shell ("EXPLORER.EXE")
// runs in the active console session, with query, duplicate, impersonate
// and assign-primary access; none when there is no such process or a step
// fails.
std::optional<base::win::ScopedHandle> GetLoggedOnUserToken();

// Either a value or a failed HRESULT.
template <typename T>
class HResultOr {
 public:
  HResultOr(T value) : value_(std::move(value)) {}  // NOLINT: like a value.
  static HResultOr Error(HRESULT error) {
    CHECK(FAILED(error));
    return HResultOr(error, 0);
  }

  bool has_value() const { return value_.has_value(); }
  const T& value() const {
    CHECK(has_value());
    return *value_;
  }
  HRESULT error() const {
    CHECK(!has_value());
    return error_;
  }

 private:
  HResultOr(HRESULT error, int) : error_(error) {}

  std::optional<T> value_;
  HRESULT error_ = S_OK;
};

// Whether the client of the COM call this thread is serving belongs to the
// administrators group. Outside a COM call there is no caller to vouch for:
// the answer is false (never the server's own rights, which a machine-wide
// server would otherwise lend to every caller).
HResultOr<bool> IsCOMCallerAdmin();

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_WIN_UTIL_H_
