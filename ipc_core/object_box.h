// A handle object that carries one thing through a parcel: a driver object,
// an application object, or (made only on arrival) a subparcel. Its single
// owner calls it; it has no lock.
#ifndef IPC_CORE_OBJECT_BOX_H_
#define IPC_CORE_OBJECT_BOX_H_

#include "ipc_core/api_records.h"
#include "ipc_core/app_object.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/owned_driver_handle.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/ref.h"

namespace ipcz {

class ObjectBox : public HandleObject {
 public:
  enum class Kind {
    kEmpty = 0,
    kDriverObject = 1,
    kAppObject = 2,
    kSubparcel = 3
  };

  explicit ObjectBox(OwnedDriverHandle driver_object);
  explicit ObjectBox(AppObject app_object);
  explicit ObjectBox(Ref<ParcelHandle> subparcel);

  Kind kind() const { return kind_; }
  const OwnedDriverHandle& driver_object() const { return driver_object_; }
  const Ref<ParcelHandle>& subparcel() const { return subparcel_; }

  // Move the contents out for a parcel leaving the node; the box is left
  // empty.
  OwnedDriverHandle TakeDriverObject();
  AppObject TakeAppObject();
  Ref<ParcelHandle> TakeSubparcel();

  // HandleObject:
  IpczResult Close() override;
  bool CanSendFrom(Router& sender) override;

  // Reports the contents and leaves them in the box.
  IpczResult Peek(BoxContents& contents);
  // Moves the contents out to the caller and leaves the box empty.
  IpczResult Take(BoxContents& contents);

 private:
  ~ObjectBox() override;

  Kind kind_;
  OwnedDriverHandle driver_object_;
  AppObject app_object_;
  Ref<ParcelHandle> subparcel_;
};

}  // namespace ipcz

#endif  // IPC_CORE_OBJECT_BOX_H_
