// Makes the parser and the serializer of the update protocol; the
// configurator hands out the factory, so the protocol's text form is chosen
// in one place.
#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_

#include <memory>

namespace update_client {

class ProtocolParser;
class ProtocolSerializer;

class ProtocolHandlerFactory {
 public:
  ProtocolHandlerFactory(const ProtocolHandlerFactory&) = delete;
  ProtocolHandlerFactory& operator=(const ProtocolHandlerFactory&) = delete;
  virtual ~ProtocolHandlerFactory() = default;

  // A new parser for one answer.
  virtual std::unique_ptr<ProtocolParser> CreateParser() const = 0;
  virtual std::unique_ptr<ProtocolSerializer> CreateSerializer() const = 0;

 protected:
  ProtocolHandlerFactory() = default;
};

// The JSON parser and serializer.
class ProtocolHandlerFactoryJson final : public ProtocolHandlerFactory {
 public:
  ProtocolHandlerFactoryJson() = default;
  ~ProtocolHandlerFactoryJson() override = default;

  std::unique_ptr<ProtocolParser> CreateParser() const override;
  std::unique_ptr<ProtocolSerializer> CreateSerializer() const override;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_
