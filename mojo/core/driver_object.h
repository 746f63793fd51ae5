// The base of every object of mojo core that lives behind an ipcz box:
// transports, shared buffers and mappings, platform handles, data-pipe ends,
// traps and invitations.
#ifndef MOJO_CORE_DRIVER_OBJECT_H_
#define MOJO_CORE_DRIVER_OBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <span>

namespace base::win {
class ScopedHandle;
}

namespace mojo::core {

class Transport;

enum class DriverObjectType : uint32_t {
  kTransport = 0,
  kSharedBuffer = 1,
  kSharedBufferMapping = 2,
  kTransmissiblePlatformHandle = 3,
  kWrappedPlatformHandle = 4,
  kDataPipe = 5,
  kTrap = 6,
  kInvitation = 7,
};

class DriverObject {
 public:
  DriverObject(const DriverObject&) = delete;
  DriverObject& operator=(const DriverObject&) = delete;

  DriverObjectType type() const { return type_; }

  // Taking a reference to an object already released, or at the maximum,
  // ends the process.
  void AcquireRef();
  void ReleaseRef();

  // Called when the handle of the box holding the object is closed.
  virtual void Close() {}
  virtual bool IsSerializable() const { return false; }
  // The data bytes and handle count of the serialized form over
  // `transmitter`; false when the object cannot be serialized there.
  virtual bool GetSerializedDimensions(const Transport* transmitter,
                                       size_t* num_bytes,
                                       size_t* num_handles);
  // Writes exactly the dimensions' data and moves the object's handles into
  // `handles`; false on failure.
  virtual bool Serialize(const Transport* transmitter,
                         std::span<uint8_t> data,
                         std::span<base::win::ScopedHandle> handles);

 protected:
  explicit DriverObject(DriverObjectType type) : type_(type) {}
  virtual ~DriverObject() = default;

 private:
  std::atomic<int32_t> ref_count_{1};
  const DriverObjectType type_;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_DRIVER_OBJECT_H_
