#include "brisel/updater/event_history.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace updater {
namespace {

constexpr size_t kMaxJsonDepth = 200;

// Process-wide and never destroyed: writes may still be posted at exit.
base::Lock& HistoryFileLock() {
  static base::Lock* const lock = new base::Lock();
  return *lock;
}

// Guarded by HistoryFileLock().
base::win::ScopedHandle& HistoryFile() {
  static base::win::ScopedHandle* const file = new base::win::ScopedHandle();
  return *file;
}

std::atomic<uint32_t> g_next_event_id{0};

std::string DecimalMicroseconds(base::TimeDelta delta) {
  return base::NumberToString(static_cast<long long>(delta.InMicroseconds()));
}

void ReportIncompleteRecord(const base::Location& location) {
  base::debug::DumpWithoutCrashing(location, base::Days(1));
}

}  // namespace

HistoryEvent::HistoryEvent() : event_id_(NewEventId()) {}

HistoryEvent::HistoryEvent(const HistoryEvent&) = default;

HistoryEvent& HistoryEvent::operator=(const HistoryEvent&) = default;

HistoryEvent::~HistoryEvent() = default;

std::optional<base::Value::Dict> HistoryEvent::ToValue() const {
  base::Value::Dict common;
  common.Set("eventId", event_id_);
  common.Set("deviceUptime",
             DecimalMicroseconds(base::TimeTicks::Now() - base::TimeTicks()));
  common.Set("pid", static_cast<int>(::GetCurrentProcessId()));
  common.Set("processToken", GetProcessToken());
  if (!errors_.empty()) {
    base::Value::List errors;
    for (const HistoryEventError& error : errors_) {
      base::Value::Dict entry;
      entry.Set("category", error.category);
      entry.Set("code", error.code);
      entry.Set("extracode1", error.extracode1);
      errors.Append(base::Value(std::move(entry)));
    }
    common.Set("errors", std::move(errors));
  }
  return BuildEvent(std::move(common));
}

void HistoryEvent::Write() const {
  std::optional<base::Value::Dict> record = ToValue();
  if (!record) {
    ReportIncompleteRecord(FROM_HERE);
    return;
  }
  WriteHistoryEvent(std::move(*record));
}

void HistoryEvent::WriteAsync() const {
  std::optional<base::Value::Dict> record = ToValue();
  if (!record) {
    ReportIncompleteRecord(FROM_HERE);
    return;
  }
  // One task per record: the lines need not keep the order of the calls,
  // eventId pairs them and deviceUptime orders them.
  base::PostTaskOnPool(
      FROM_HERE,
      base::TaskAttributes()
          .WithPriority(base::TaskPriority::kUserBlocking)
          .MayBlock()
          .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown),
      base::BindOnce(&WriteHistoryEvent, std::move(*record)));
}

void HistoryEvent::AddError(const HistoryEventError& error) {
  errors_.push_back(error);
}

PostRequestEndEvent::PostRequestEndEvent() = default;

PostRequestEndEvent::PostRequestEndEvent(const PostRequestEndEvent&) = default;

PostRequestEndEvent::~PostRequestEndEvent() = default;

PostRequestEndEvent& PostRequestEndEvent::SetResponse(std::string response) {
  response_ = std::move(response);
  return *this;
}

std::optional<base::Value::Dict> PostRequestEndEvent::BuildEvent(
    base::Value::Dict common) const {
  common.Set("eventType", "POST_REQUEST");
  common.Set("bound", "END");
  if (response_) {
    common.Set("response", *response_);
  }
  return common;
}

PostRequestStartEvent::PostRequestStartEvent() = default;

PostRequestStartEvent::PostRequestStartEvent(const PostRequestStartEvent&) =
    default;

PostRequestStartEvent::~PostRequestStartEvent() = default;

PostRequestStartEvent& PostRequestStartEvent::SetRequest(std::string request) {
  request_ = std::move(request);
  return *this;
}

PostRequestEndEvent PostRequestStartEvent::WriteStartAndCreateEnd() const {
  WriteAsync();
  PostRequestEndEvent end;
  end.set_event_id(event_id());
  return end;
}

std::optional<base::Value::Dict> PostRequestStartEvent::BuildEvent(
    base::Value::Dict common) const {
  if (!request_) {
    VLOG(1) << "Failed to build PostRequestStartEvent, request is empty";
    return std::nullopt;
  }
  common.Set("eventType", "POST_REQUEST");
  common.Set("bound", "START");
  common.Set("request", *request_);
  return common;
}

void OpenHistoryFile(const base::FilePath& path, uint64_t max_size) {
  base::AutoLock lock(HistoryFileLock());
  HistoryFile().Close();

  const std::optional<int64_t> size = base::QueryFileSize(path);
  if (size && static_cast<uint64_t>(*size) > max_size) {
    const base::FilePath old_path(path.value() + L".old");
    base::DeleteFile(old_path);
    if (!::MoveFileW(path.value().c_str(), old_path.value().c_str())) {
      VPLOG(1) << "Failed to rotate event history log";
    }
  }

  HistoryFile().Set(
      ::CreateFileW(path.value().c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void WriteHistoryEvent(base::Value::Dict record) {
  base::AutoLock lock(HistoryFileLock());
  if (!HistoryFile().IsValid()) {
    VLOG(1) << "Failed to write history event: logging not initialized";
    return;
  }
  std::optional<std::string> json = base::WriteJson(record, kMaxJsonDepth);
  if (!json) {
    VLOG(1) << "Failed to write history event: JSON serialization failed";
    return;
  }
  json->push_back('\n');
  DWORD written = 0;
  if (!::WriteFile(HistoryFile().Get(), json->data(),
                   static_cast<DWORD>(json->size()), &written, nullptr)) {
    VPLOG(1) << "Failed to write history event";
    return;
  }
  if (written < json->size()) {
    VLOG(1) << "Failed to write history event: unable to write complete JSON "
               "message. Wrote "
            << written << " out of " << json->size() << " bytes";
    return;
  }
  const std::string* type = record.FindString("eventType");
  const std::string* bound = record.FindString("bound");
  VLOG(2) << "Emitted a " << (type ? *type : "(unknown)") << " "
          << (bound ? *bound : "INSTANT") << " event to the history log";
}

std::string NewEventId() {
  return base::NumberToString(g_next_event_id.fetch_add(1));
}

const std::string& GetProcessToken() {
  static const std::string* const token = [] {
    uint8_t bytes[16];
    base::FillRandomBytes(bytes);
    return new std::string(base::Base64Encode(bytes));
  }();
  return *token;
}

}  // namespace updater
