/*
 * Keeps one of three kinds of content, with kind_ telling which member is in use. Each constructor
 * fills one member and sets the tag; the single-kind take methods move that member out and mark
 * the box empty. Peek reports the content as raw values, and Take builds on it by then giving up
 * the box's ownership, so that what was reported belongs to the caller.
 */
#include "ipc_core/object_box.h"

#include <utility>

namespace ipcz {

ObjectBox::ObjectBox(OwnedDriverHandle driver_object)
    : HandleObject(HandleObjectType::kBox),
      kind_(Kind::kDriverObject),
      driver_object_(std::move(driver_object)) {}

ObjectBox::ObjectBox(AppObject app_object)
    : HandleObject(HandleObjectType::kBox),
      kind_(Kind::kAppObject),
      app_object_(std::move(app_object)) {}

ObjectBox::ObjectBox(Ref<ParcelHandle> subparcel)
    : HandleObject(HandleObjectType::kBox),
      kind_(Kind::kSubparcel),
      subparcel_(std::move(subparcel)) {}

ObjectBox::~ObjectBox() = default;

IpczResult ObjectBox::Close() {
  driver_object_.reset();
  app_object_.reset();
  subparcel_.reset();
  kind_ = Kind::kEmpty;
  return IPCZ_RESULT_OK;
}

bool ObjectBox::CanSendFrom(Router& sender) {
  switch (kind_) {
    case Kind::kEmpty:
      return false;
    case Kind::kDriverObject:
      return driver_object_.IsSerializable();
    case Kind::kAppObject:
      // Whether it really serializes is found when it leaves the node.
      return true;
    case Kind::kSubparcel: {
      Parcel* parcel = subparcel_->parcel();
      // A subparcel place still waiting for its parcel has no object that could refuse.
      if (!parcel)
        return true;
      for (Ref<HandleObject>& object : parcel->objects_view()) {
        // One null or unsendable object refuses the whole subparcel. A box inside it comes back
        // through this method, so nesting is followed down.
        if (!object || !object->CanSendFrom(sender))
          return false;
      }
      return true;
    }
  }
  return false;
}

OwnedDriverHandle ObjectBox::TakeDriverObject() {
  kind_ = Kind::kEmpty;
  return std::move(driver_object_);
}

AppObject ObjectBox::TakeAppObject() {
  kind_ = Kind::kEmpty;
  return std::move(app_object_);
}

Ref<ParcelHandle> ObjectBox::TakeSubparcel() {
  kind_ = Kind::kEmpty;
  return std::move(subparcel_);
}

IpczResult ObjectBox::Peek(BoxContents& contents) {
  switch (kind_) {
    case Kind::kEmpty:
      return IPCZ_RESULT_INVALID_ARGUMENT;
    case Kind::kDriverObject:
      contents.type = IPCZ_BOX_TYPE_DRIVER_OBJECT;
      contents.object = driver_object_.handle();
      break;
    case Kind::kAppObject:
      contents.type = IPCZ_BOX_TYPE_APPLICATION_OBJECT;
      contents.object = app_object_.object();
      contents.serializer = app_object_.serializer();
      contents.destroyer = app_object_.destroyer();
      break;
    case Kind::kSubparcel:
      contents.type = IPCZ_BOX_TYPE_SUBPARCEL;
      // A borrowed pointer: no reference is added for the caller.
      contents.object = reinterpret_cast<uint64_t>(subparcel_.get());
      break;
  }
  return IPCZ_RESULT_OK;
}

IpczResult ObjectBox::Take(BoxContents& contents) {
  const IpczResult result = Peek(contents);
  if (result != IPCZ_RESULT_OK)
    return result;
  switch (kind_) {
    case Kind::kEmpty:
      break;
    case Kind::kDriverObject:
      // Peek has already copied the handle into contents, so it is given up without closing;
      // otherwise Close below would close what the caller now owns.
      driver_object_.release();
      break;
    case Kind::kAppObject:
      app_object_.release();
      break;
    case Kind::kSubparcel:
      // Replaces the borrowed pointer from Peek with a handle that carries the box's own
      // reference.
      contents.object = HandleObject::ToHandle(std::move(subparcel_));
      break;
  }
  Close();
  return IPCZ_RESULT_OK;
}

}  // namespace ipcz
