// The JSON answer of protocol "4.0": ")]}'" and then
// {"response": {"protocol": "4.0", "daystart": {...}, "apps": [...]}}. An
// application that cannot be read is left out with a message; the answer as
// a whole fails only on its prefix, its syntax, a missing "response" or the
// wrong protocol.
#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_JSON_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_JSON_H_

#include <string_view>

#include "components/update_client/protocol_parser.h"

namespace update_client {

class ProtocolParserJson final : public ProtocolParser {
 public:
  ProtocolParserJson() = default;
  ~ProtocolParserJson() override = default;

 private:
  bool DoParse(std::string_view response) override;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_JSON_H_
