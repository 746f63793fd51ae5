/*
 * Each call builds a new JSON parser or serializer owned by the caller, so nothing parsed for one
 * answer carries over into another parser.
 */
#include "components/update_client/protocol_handler.h"

#include "components/update_client/protocol_parser_json.h"
#include "components/update_client/protocol_serializer_json.h"

namespace update_client {

std::unique_ptr<ProtocolParser> ProtocolHandlerFactoryJson::CreateParser()
    const {
  return std::make_unique<ProtocolParserJson>();
}

std::unique_ptr<ProtocolSerializer>
ProtocolHandlerFactoryJson::CreateSerializer() const {
  return std::make_unique<ProtocolSerializerJson>();
}

}  // namespace update_client
