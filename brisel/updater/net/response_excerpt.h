// What the log and the event history keep of a response body: its size and
// a bounded excerpt, with the contents of the update protocol's data items
// (which the installer-data path treats as secret) replaced by their sizes.
#ifndef BRISEL_UPDATER_NET_RESPONSE_EXCERPT_H_
#define BRISEL_UPDATER_NET_RESPONSE_EXCERPT_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace updater {

// The most bytes of a body an excerpt keeps.
inline constexpr size_t kResponseExcerptSize = 1024;

// At most kResponseExcerptSize bytes of `body`. A body that reads as JSON
// (after the update protocol's ")]}'" prefix, when there) and has data
// items is written out again with the "#text" of every item of a "data"
// list replaced by "(N bytes)"; other text is cut as it is. A cut excerpt
// ends in "...".
std::string ResponseExcerpt(std::string_view body);

// "N bytes: " and the excerpt, for a log line.
std::string ResponseLogText(std::string_view body);

}  // namespace updater

#endif  // BRISEL_UPDATER_NET_RESPONSE_EXCERPT_H_
