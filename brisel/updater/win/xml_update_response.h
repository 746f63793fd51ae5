// The XML form of an update response (protocol "3.0"), as an offline
// manifest carries it: system requirements and, per application, its id,
// manifest version, install program with its arguments, and install data.
// Read through the MSXML 3 DOM; the parse is strict about the elements it
// knows and ignores the others.
#ifndef BRISEL_UPDATER_WIN_XML_UPDATE_RESPONSE_H_
#define BRISEL_UPDATER_WIN_XML_UPDATE_RESPONSE_H_

#include <optional>
#include <string>
#include <vector>

#include "brisel/updater/win/system_requirements.h"

namespace updater {

struct XmlData {
  std::string index;
  // The text of the element and all its descendants.
  std::string text;

  bool operator==(const XmlData&) const = default;
};

struct XmlApp {
  std::string app_id;
  // Only a valid dotted version is kept, as written.
  std::string manifest_version;
  // Of the first install action with a non-empty "run".
  std::string run;
  std::string arguments;
  std::vector<XmlData> data;

  bool operator==(const XmlApp&) const = default;
};

struct XmlUpdateResponse {
  SystemRequirements system_requirements;
  std::vector<XmlApp> apps;

  bool operator==(const XmlUpdateResponse&) const = default;
};

// None on any failure, which is logged. A document whose element is not
// "response" gives an empty response. The calling thread must have COM
// initialised.
std::optional<XmlUpdateResponse> ParseXmlUpdateResponse(const std::string& xml);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_XML_UPDATE_RESPONSE_H_
