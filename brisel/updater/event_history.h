// The event history: one JSON object per line in the scope's history file,
// each line one record of what this process did. Records come in START/END
// pairs that share an event id. This file holds the mechanism (the file, the
// common fields, synchronous and posted writes) and the POST_REQUEST pair
// the network fetcher writes.
#ifndef BRISEL_UPDATER_EVENT_HISTORY_H_
#define BRISEL_UPDATER_EVENT_HISTORY_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/values.h"

namespace base {
class FilePath;
}

namespace updater {

struct HistoryEventError {
  int32_t category = 0;
  int32_t code = 0;
  int32_t extracode1 = 0;
};

class HistoryEvent {
 public:
  virtual ~HistoryEvent();

  // The finished record: the common fields, then the type's own, or nothing
  // when the type refuses an incomplete record.
  std::optional<base::Value::Dict> ToValue() const;

  // Writes the record before returning.
  void Write() const;
  // Builds the record here and appends it to the file off this sequence.
  void WriteAsync() const;

  void AddError(const HistoryEventError& error);

  const std::string& event_id() const { return event_id_; }

 protected:
  // Takes the next event id of the process.
  HistoryEvent();
  HistoryEvent(const HistoryEvent&);
  HistoryEvent& operator=(const HistoryEvent&);

  // Adds "eventType", "bound" and the type's own fields to `common`.
  virtual std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const = 0;

  void set_event_id(std::string event_id) { event_id_ = std::move(event_id); }

 private:
  std::string event_id_;
  std::vector<HistoryEventError> errors_;
};

// The end of a network POST: "response" is the base64 of the response body,
// when one arrived.
class PostRequestEndEvent : public HistoryEvent {
 public:
  PostRequestEndEvent();
  PostRequestEndEvent(const PostRequestEndEvent&);
  ~PostRequestEndEvent() override;

  PostRequestEndEvent& SetResponse(std::string response);

 private:
  friend class PostRequestStartEvent;

  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<std::string> response_;
};

// The start of a network POST: "request" is the base64 of the posted body;
// it must be set, possibly to an empty text.
class PostRequestStartEvent : public HistoryEvent {
 public:
  PostRequestStartEvent();
  PostRequestStartEvent(const PostRequestStartEvent&);
  ~PostRequestStartEvent() override;

  PostRequestStartEvent& SetRequest(std::string request);

  // Writes this record with WriteAsync and returns its END record, which
  // carries this record's event id.
  PostRequestEndEvent WriteStartAndCreateEnd() const;

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<std::string> request_;
};

// Opens (creating it when missing) the history file at `path` for appending,
// first moving a file larger than `max_size` bytes to the ".old" name.
void OpenHistoryFile(const base::FilePath& path, uint64_t max_size);

// Appends one record as one line; blocking.
void WriteHistoryEvent(base::Value::Dict record);

// The decimal text of the next event id of the process.
std::string NewEventId();

// 16 random bytes, base64: the same for every record of the process.
const std::string& GetProcessToken();

}  // namespace updater

#endif  // BRISEL_UPDATER_EVENT_HISTORY_H_
