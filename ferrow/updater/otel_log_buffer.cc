/*
 * Keeps the process's log lines in one locked, size-capped queue and hands them out as a list of
 * dictionaries. The message handler feeds Add, which makes room, appends the line and runs the
 * flush callback when enough entries are held; the callback's owner then calls TakeEntriesAsList,
 * which empties the queue and passes its contents to a sender. Callbacks and conversion run
 * outside the lock, because code they reach may log and so come back into Add on the same thread.
 */
#include "ferrow/updater/otel_log_buffer.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"

namespace ferrow {
namespace {

logging::LogMessageHandlerFunction g_previous_handler = nullptr;
bool g_handler_installed = false;

base::Value::Dict EntryToDict(OtelLogEntry entry) {
  // The dictionary stores plain ints, so an offset above 2147483647 ends the process here instead
  // of wrapping to a negative number.
  CHECK_LE(entry.message_start,
           static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  base::Value::Dict dict;
  dict.Set("severity", static_cast<int>(entry.severity));
  dict.Set("file", std::move(entry.file));
  dict.Set("line", static_cast<int>(entry.line));
  dict.Set("message_start", static_cast<int>(entry.message_start));
  // Noncharacters such as U+FDD0 are well-formed and pass unchanged. Other bad input goes through
  // UTF-16 and back, which puts U+FFFD in place of the broken bytes, while the original bytes are
  // kept beside it.
  if (base::IsStringUtf8AllowingNoncharacters(entry.text)) {
    dict.Set("str", std::move(entry.text));
  } else {
    dict.Set("str",
             base::ConvertUTF16ToUTF8(base::ConvertUTF8ToUTF16(entry.text)));
    dict.Set("str_bytes",
             base::Value::BlobStorage(entry.text.begin(), entry.text.end()));
  }
  return dict;
}

}  // namespace

// static
OtelLogBuffer& OtelLogBuffer::Get() {
  // Never destroyed: log messages may arrive until the process ends.
  static OtelLogBuffer* const buffer = new OtelLogBuffer();
  return *buffer;
}

void OtelLogBuffer::Add(int32_t severity,
                        const char* file,
                        int32_t line,
                        size_t message_start,
                        const std::string& text) {
  // A std::string cannot be built from a null pointer, so a null file becomes empty. The strings
  // are copied before the lock is taken, which keeps the locked part short.
  OtelLogEntry entry{severity, file ? file : "", line, message_start, text};
  base::RepeatingClosure flush;
  {
    base::AutoLock lock(lock_);
    const size_t size = entry.text.size() + entry.file.size();
    if (size > kMaxTextBytes) {
      // Larger than the whole buffer: keeping it would evict everything.
      ++dropped_;
      ++unreported_drops_;
      return;
    }
    bool dropped = false;
    // Both limits must hold after the append. At 20000 entries one eviction is enough, but a long
    // text may push out several short ones.
    while (!entries_.empty() && (entries_.size() >= kMaxEntries ||
                                 text_bytes_ + size > kMaxTextBytes)) {
      text_bytes_ -=
          entries_.front().text.size() + entries_.front().file.size();
      entries_.pop_front();
      ++dropped_;
      ++unreported_drops_;
      dropped = true;
    }
    text_bytes_ += size;
    entries_.push_back(std::move(entry));
    // A full buffer asked for its flush when it filled; asking again on
    // every new line would post a flush per line while the owner catches
    // up. The check shares the append's lock: every logged line passes here.
    if (!dropped && FlushDueLocked(/*force=*/false)) {
      flush = flush_callback_;
    }
  }
  if (flush) {
    flush.Run();
  }
}

// With a threshold of 100, counts of 100 and 200 are due and 150 is due only when forced; 99 is
// not due even then.
bool OtelLogBuffer::FlushDueLocked(bool force) const {
  const uint64_t count = entries_.size();
  return flush_threshold_ != 0 && count >= flush_threshold_ &&
         (force || count % flush_threshold_ == 0) && !!flush_callback_;
}

void OtelLogBuffer::MaybeFlush(bool force) {
  base::RepeatingClosure callback;
  {
    base::AutoLock lock(lock_);
    if (!FlushDueLocked(force)) {
      return;
    }
    callback = flush_callback_;
  }
  callback.Run();
}

void OtelLogBuffer::SetFlushCallback(base::RepeatingClosure callback) {
  base::RepeatingClosure old;
  {
    base::AutoLock lock(lock_);
    // The old callback is destroyed when the function returns, after the lock is released, so
    // destructors of its bound arguments cannot run under the lock. The forced check that follows
    // picks up lines logged before a callback existed.
    old = std::exchange(flush_callback_, std::move(callback));
  }
  MaybeFlush(true);
}

// Either path ends in `done`: at once when there is nothing to send, otherwise through the reply,
// which the sender must therefore run.
void OtelLogBuffer::TakeEntriesAsList(SendCallback send,
                                      base::OnceClosure done) {
  std::deque<OtelLogEntry> entries;
  uint64_t drops = 0;
  {
    base::AutoLock lock(lock_);
    entries.swap(entries_);
    text_bytes_ = 0;
    drops = std::exchange(unreported_drops_, 0);
  }
  if (drops) {
    // Logged after the lock is released: the line itself goes into the
    // emptied buffer and travels with the next flush.
    FERROW_LOG(WARNING) << "The telemetry log buffer dropped " << drops
                        << " entries";
  }
  if (entries.empty()) {
    std::move(done).Run();
    return;
  }
  std::move(send).Run(
      EntriesToList(std::move(entries)),
      base::BindOnce(
          [](base::OnceClosure done, int result) {
            FERROW_VLOG(1)
                << "FerrowSendLogMessages flush completed with result: "
                << result;
            std::move(done).Run();
          },
          std::move(done)));
}

uint64_t OtelLogBuffer::dropped_count() const {
  base::AutoLock lock(lock_);
  return dropped_;
}

size_t OtelLogBuffer::size() const {
  base::AutoLock lock(lock_);
  return entries_.size();
}

void OtelLogBuffer::ResetForTesting() {
  // Declared before the lock so that it is destroyed after the unlock.
  base::RepeatingClosure old;
  base::AutoLock lock(lock_);
  entries_.clear();
  text_bytes_ = 0;
  dropped_ = 0;
  unreported_drops_ = 0;
  old = std::move(flush_callback_);
  flush_callback_ = base::RepeatingClosure();
}

// static
base::Value::List OtelLogBuffer::EntriesToList(
    std::deque<OtelLogEntry> entries) {
  base::Value::List list;
  for (OtelLogEntry& entry : entries) {
    list.Append(EntryToDict(std::move(entry)));
  }
  return list;
}

void InstallOtelLogMessageHandler() {
  // A second install would save OtelLogMessageHandler as its own predecessor, and the next log
  // line would recurse without end.
  CHECK(!g_handler_installed) << "InstallOtelLogMessageHandler called twice";
  g_handler_installed = true;
  g_previous_handler = logging::GetLogMessageHandler();
  logging::SetLogMessageHandler(&OtelLogMessageHandler);
}

bool OtelLogMessageHandler(int severity,
                           const char* file,
                           int line,
                           size_t message_start,
                           const std::string& str) {
  OtelLogBuffer::Get().Add(severity, file, line, message_start, str);
  // The line is buffered even if the earlier handler swallows it. With no earlier handler the
  // result is false, and normal logging goes on.
  return g_previous_handler &&
         g_previous_handler(severity, file, line, message_start, str);
}

void ResetOtelLogMessageHandlerForTesting() {
  // Without an install there is nothing to restore, and setting the null pointer would remove a
  // handler set by someone else.
  if (g_handler_installed) {
    logging::SetLogMessageHandler(g_previous_handler);
  }
  g_previous_handler = nullptr;
  g_handler_installed = false;
}

}  // namespace ferrow
