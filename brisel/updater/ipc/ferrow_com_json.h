// The JSON texts that a client hands to the maker's COM interface
// (IFerrowUpdater's SetPrefs and SendLogMessages). The server refuses a
// text of 16384 UTF-16 units or more and any character above 0x7F, so the
// texts are ASCII, with every other character as a \u escape (the server's
// JSON reader turns them back), and a list of log entries goes out as
// consecutive batches that each fit. A binary value cannot be written as
// JSON: the raw bytes of an entry ("str_bytes") stay behind, its repaired
// "str" travels.
#ifndef BRISEL_UPDATER_IPC_FERROW_COM_JSON_H_
#define BRISEL_UPDATER_IPC_FERROW_COM_JSON_H_

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

#include "base/values.h"

namespace updater {

// The longest text the server takes, in UTF-16 units (and ASCII bytes).
inline constexpr size_t kMaxFerrowComJsonLength = 16383;

// Compact JSON of `value` with every non-ASCII character escaped; none
// when the value cannot be written as JSON (a binary value, too deep).
std::optional<std::string> WriteAsciiJson(const base::Value& value);

// One call's worth of log entries.
struct LogMessageBatch {
  // A JSON list of at most the length asked for.
  std::string json;
  // How many of the given entries it stands for: the ones it carries and
  // those left out before them (and, in the last batch, after them).
  size_t entries = 0;
};

// The batches of `entries`, in order. An entry that cannot fit is sent with
// its texts cut at a character boundary, the longest first; an entry that is
// not a dictionary, or does not fit even without its texts, is left out and
// counted in `dropped` (if given).
std::vector<LogMessageBatch> SplitLogMessagesForCom(
    const base::Value::List& entries,
    size_t max_length = kMaxFerrowComJsonLength,
    size_t* dropped = nullptr);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_FERROW_COM_JSON_H_
