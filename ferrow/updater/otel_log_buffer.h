// The process-wide telemetry log buffer: every log message of the process
// is kept here as a structured entry until the hook object takes the
// entries out, as the list that travels to the server and that the OTLP
// exporter reads. The buffer asks for a flush through a callback each time
// another hundred entries have arrived.
#ifndef FERROW_UPDATER_OTEL_LOG_BUFFER_H_
#define FERROW_UPDATER_OTEL_LOG_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "base/values.h"

namespace ferrow {

struct OtelLogEntry {
  int32_t severity = 0;
  std::string file;
  int32_t line = 0;
  uint64_t message_start = 0;
  std::string text;
};

class OtelLogBuffer {
 public:
  // Runs the list of entries and a reply that takes the service's result.
  using ReplyCallback = base::OnceCallback<void(int)>;
  using SendCallback =
      base::OnceCallback<void(base::Value::List, ReplyCallback)>;

  static constexpr uint64_t kFlushThreshold = 100;
  // The buffer never grows past these: in a process without a flush route
  // every line of the run would otherwise stay in memory. The oldest
  // entries go first, and each one dropped is counted.
  static constexpr size_t kMaxEntries = 20000;
  static constexpr size_t kMaxTextBytes = 16 * 1024 * 1024;

  static OtelLogBuffer& Get();

  OtelLogBuffer(const OtelLogBuffer&) = delete;
  OtelLogBuffer& operator=(const OtelLogBuffer&) = delete;

  void Add(int32_t severity,
           const char* file,
           int32_t line,
           size_t message_start,
           const std::string& text);

  void MaybeFlush(bool force);

  // May be run on any thread, after the buffer's lock has been released.
  void SetFlushCallback(base::RepeatingClosure callback);

  void TakeEntriesAsList(SendCallback send, base::OnceClosure done);

  // Entries dropped by the cap since the process started.
  uint64_t dropped_count() const;
  size_t size() const;

  // Empties the buffer, forgets the callback and the drop count.
  void ResetForTesting();

  // Builds the list form of entries (the "str" text repaired to UTF-8 and
  // the raw bytes as "str_bytes" when the text is not well-formed).
  static base::Value::List EntriesToList(std::deque<OtelLogEntry> entries);

 private:
  OtelLogBuffer() = default;
  ~OtelLogBuffer() = delete;

  // Whether the entries held call for a flush; under `lock_`.
  bool FlushDueLocked(bool force) const;

  mutable base::Lock lock_;
  std::deque<OtelLogEntry> entries_;
  size_t text_bytes_ = 0;
  uint64_t dropped_ = 0;
  // Drops not yet reported in the log.
  uint64_t unreported_drops_ = 0;
  const uint64_t flush_threshold_ = kFlushThreshold;
  base::RepeatingClosure flush_callback_;
};

// Remembers the process's current log-message handler and installs
// `OtelLogMessageHandler` in its place; once per process.
void InstallOtelLogMessageHandler();

bool OtelLogMessageHandler(int severity,
                           const char* file,
                           int line,
                           size_t message_start,
                           const std::string& str);

// Lets a test install the handler again in the same process.
void ResetOtelLogMessageHandlerForTesting();

}  // namespace ferrow

#endif  // FERROW_UPDATER_OTEL_LOG_BUFFER_H_
