// The JSON form of an update request: {"request": {...}}, compact, with the
// keys of every object in ascending byte order. Empty and default values are
// left out as the server expects; what each key carries is in
// protocol_serializer_json.cc.
#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_JSON_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_JSON_H_

#include <string>

#include "components/update_client/protocol_serializer.h"

namespace update_client {

// With this switch on the process command line the request does not offer
// the "xz" and "zucc" operations.
inline constexpr char kSwitchComponentUpdaterCompatProtocols[] =
    "component-updater-compat-protocols";

class ProtocolSerializerJson final : public ProtocolSerializer {
 public:
  ProtocolSerializerJson() = default;
  ~ProtocolSerializerJson() override = default;

  // An empty event object in the request is a programming error.
  std::string Serialize(const ProtocolRequest& request) const override;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_JSON_H_
