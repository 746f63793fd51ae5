// An application's own object boxed for a parcel: an opaque value with the
// functions that serialize and destroy it. Destroying an engaged object
// runs its destroyer.
#ifndef IPC_CORE_APP_OBJECT_H_
#define IPC_CORE_APP_OBJECT_H_

#include <stdint.h>

#include <utility>

#include "ipc_core/api_records.h"

namespace ipcz {

class AppObject {
 public:
  AppObject() = default;
  AppObject(uint64_t object,
            IpczApplicationObjectSerializer serializer,
            IpczApplicationObjectDestroyer destroyer)
      : object_(object),
        engaged_(true),
        serializer_(serializer),
        destroyer_(destroyer) {}
  AppObject(AppObject&& other)
      : object_(other.object_),
        engaged_(std::exchange(other.engaged_, false)),
        serializer_(other.serializer_),
        destroyer_(other.destroyer_) {}
  AppObject& operator=(AppObject&& other) {
    if (this != &other) {
      reset();
      object_ = other.object_;
      engaged_ = std::exchange(other.engaged_, false);
      serializer_ = other.serializer_;
      destroyer_ = other.destroyer_;
    }
    return *this;
  }
  ~AppObject() { reset(); }

  uint64_t object() const { return object_; }
  bool engaged() const { return engaged_; }
  IpczApplicationObjectSerializer serializer() const { return serializer_; }
  IpczApplicationObjectDestroyer destroyer() const { return destroyer_; }

  void reset() {
    if (std::exchange(engaged_, false) && destroyer_)
      destroyer_(object_, 0, nullptr);
  }
  // Disengages without running the destroyer.
  uint64_t release() {
    engaged_ = false;
    return object_;
  }
  // False without a serializer or when its sizing call answers 9.
  bool IsSerializable() const {
    if (!engaged_ || !serializer_)
      return false;
    return serializer_(object_, 0, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != IPCZ_RESULT_FAILED_PRECONDITION;
  }

 private:
  uint64_t object_ = 0;
  bool engaged_ = false;
  IpczApplicationObjectSerializer serializer_ = nullptr;
  IpczApplicationObjectDestroyer destroyer_ = nullptr;
};

}  // namespace ipcz

#endif  // IPC_CORE_APP_OBJECT_H_
