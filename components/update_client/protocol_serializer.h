// Writes an update request as the text the update server reads.
#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_H_

#include <string>

namespace update_client {

struct ProtocolRequest;

class ProtocolSerializer {
 public:
  ProtocolSerializer(const ProtocolSerializer&) = delete;
  ProtocolSerializer& operator=(const ProtocolSerializer&) = delete;
  virtual ~ProtocolSerializer() = default;

  // The request's text; empty when it cannot be written.
  virtual std::string Serialize(const ProtocolRequest& request) const = 0;

 protected:
  ProtocolSerializer() = default;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_H_
