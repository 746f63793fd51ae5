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

// The batches of `entries` (each a JSON list of at most `max_length`
// characters), in order. An entry whose text alone cannot fit is sent with
// its "str" cut at a character boundary; an entry that is not a dictionary,
// or cannot fit at all, is left out and counted in `dropped` (if given).
std::vector<std::string> SplitLogMessagesForCom(
    const base::Value::List& entries,
    size_t max_length = kMaxFerrowComJsonLength,
    size_t* dropped = nullptr);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_FERROW_COM_JSON_H_
