// The common base of every object an ipcz handle can name: node, portal
// (the router itself), box, transport and parcel handle.
#ifndef IPC_CORE_HANDLE_OBJECT_H_
#define IPC_CORE_HANDLE_OBJECT_H_

#include <stdint.h>

#include "ipc_core/ref.h"

namespace ipcz {

class Router;

// Result codes shared by the entry points, the system API and the driver.
enum IpczResult : uint32_t {
  IPCZ_RESULT_OK = 0,
  IPCZ_RESULT_UNKNOWN = 2,
  IPCZ_RESULT_INVALID_ARGUMENT = 3,
  IPCZ_RESULT_NOT_FOUND = 5,
  IPCZ_RESULT_ALREADY_EXISTS = 6,
  IPCZ_RESULT_PERMISSION_DENIED = 7,
  IPCZ_RESULT_RESOURCE_EXHAUSTED = 8,
  IPCZ_RESULT_FAILED_PRECONDITION = 9,
  IPCZ_RESULT_ABORTED = 10,
  IPCZ_RESULT_OUT_OF_RANGE = 11,
  IPCZ_RESULT_UNIMPLEMENTED = 12,
  IPCZ_RESULT_UNAVAILABLE = 14,
};

// An ipcz handle: 0 for none, else a value the process's handle table gave
// out, standing for one reference to a `HandleObject`. A value the table
// does not hold (closed, sent away, never given out) names nothing.
using IpczHandle = uint64_t;
inline constexpr IpczHandle IPCZ_INVALID_HANDLE = 0;

enum class HandleObjectType : uint32_t {
  kNode = 0,
  kPortal = 1,
  kBox = 2,
  kTransport = 3,
  kParcel = 4,
};

class HandleObject : public RefCounted {
 public:
  HandleObjectType type() const { return type_; }

  virtual IpczResult Close() = 0;
  // Whether this object may travel in a parcel put on `sender`.
  virtual bool CanSendFrom(Router& sender) { return false; }

  // Enters the reference in the handle table; the value stands for it.
  static IpczHandle ToHandle(Ref<HandleObject> object);
  // Takes the reference back out of the table; null for a value that
  // names nothing.
  static Ref<HandleObject> TakeFromHandle(IpczHandle handle);
  // The object behind a handle, without taking over its reference; null
  // for a value that names nothing.
  static HandleObject* FromHandle(IpczHandle handle);

 protected:
  explicit HandleObject(HandleObjectType type) : type_(type) {}
  ~HandleObject() override = default;

 private:
  const HandleObjectType type_;
};

}  // namespace ipcz

#endif  // IPC_CORE_HANDLE_OBJECT_H_
