/*
 * Builds, sends, receives and checks node messages held as one flat run of bytes that data_ and
 * size_ describe, whichever container owns them. On the way out, Build lays down header and
 * record, arrays and objects are appended, and SerializeForTransport comes last, turning the
 * objects into bytes and transport handles. On the way in, the bytes are copied, the header is
 * checked, driver objects are rebuilt, and CheckParameters runs last because it tests object
 * indices against objects_. Arrays are named by offset from the message start, since growth can
 * move the buffer; offset 0 lies in the header and so means no array.
 */
#include "ipc_core/node_message.h"

#include <algorithm>

namespace ipcz {
namespace {

// Counted from the message start, not the record. The field takes bytes 16 to 19, so a message
// that passes the minimum header size holds it.
constexpr uint32_t kDriverObjectOffsetField = 16;

// Leads an array. num_bytes covers these 8 bytes and the padding as well as the elements, so it
// may exceed what num_elements needs.
struct ArrayPrefix {
  uint32_t num_bytes;
  uint32_t num_elements;
};

// Describes one attached object; its position in the array is the object's index. A data_offset of
// 0 means no serialized bytes, and the two 16-bit fields name a run of transport handles.
struct DriverObjectEntry {
  uint32_t data_offset;
  uint16_t first_handle;
  uint16_t num_handles;
};
// Entries are copied to and from the message as raw structs, so a size change would alter the wire
// layout.
static_assert(sizeof(DriverObjectEntry) == 8);

// Goes through memcpy because a received offset need not be 4-aligned.
uint32_t LoadU32(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

}  // namespace

NodeMessage::NodeMessage() = default;

NodeMessage::NodeMessage(NodeMessage&& other) {
  *this = std::move(other);
}

NodeMessage& NodeMessage::operator=(NodeMessage&& other) {
  if (this == &other)
    return *this;
  // The inline buffer moves by copy, so the view is rebuilt.
  const bool built = other.data_ && other.data_ == other.buffer_.data();
  // The test above has to come before this move, which leaves other.buffer_ unable to tell where
  // the view pointed.
  buffer_ = std::move(other.buffer_);
  received_ = std::move(other.received_);
  size_ = std::exchange(other.size_, 0);
  data_ = built ? buffer_.data() : (size_ ? received_.data() : nullptr);
  other.data_ = nullptr;
  growable_ = std::exchange(other.growable_, false);
  objects_ = std::move(other.objects_);
  // A moved-from InlinedVector may still report elements; clearing it leaves the source with no
  // objects.
  other.objects_.clear();
  transport_handles_ = std::move(other.transport_handles_);
  envelope_ = std::move(other.envelope_);
  return *this;
}

NodeMessage::~NodeMessage() = default;

NodeMessage NodeMessage::Build(const NodeMessageKind& kind) {
  NodeMessage message;
  message.growable_ = true;
  // Grow zero-fills, so the header's driver-object offset starts as 0 (none) and unwritten record
  // fields read as zero.
  message.Grow(kNodeMessageHeaderSize + kind.record_size);
  message.data_[0] = kNodeMessageHeaderSize;
  message.data_[1] = 0;
  message.data_[2] = kind.id;
  message.Write<uint32_t>(0, kind.record_size);
  message.Write<uint32_t>(4, 0);
  // Offset 0 is the record's own header, so it can stand for "no such field". Elsewhere the field
  // gets all one bits, as the zero fill would not read as null.
  if (kind.null_fragment_offset)
    message.Write<uint64_t>(kind.null_fragment_offset, ~uint64_t{0});
  return message;
}

// Extends the built message with zero bytes and does nothing for a smaller size. It may
// reallocate, so pointers into the message taken earlier are stale afterwards. Past the 128 inline
// bytes, capacity goes to at least 256 and then at least doubles, which keeps repeated appends
// cheap.
void NodeMessage::Grow(size_t new_size) {
  if (new_size <= size_)
    return;
  if (new_size > buffer_.capacity()) {
    buffer_.reserve(std::max<size_t>(
        {new_size, 2 * buffer_.capacity(), size_t{256}}));
  }
  buffer_.resize(new_size, 0);
  data_ = buffer_.data();
  size_ = new_size;
}

uint32_t NodeMessage::record_size() const {
  if (size_ < size_t{header_size()} + kParamsHeaderSize)
    return 0;
  return LoadU32(data_ + header_size());
}

// The sum is 64-bit so that a large offset cannot wrap. With a 56-byte record, a 4-byte field at
// 56 gives 60 and is absent.
bool NodeMessage::HasField(uint32_t offset, uint32_t width) const {
  return uint64_t{offset} + width <= record_size();
}

// Appends a zeroed array at the next 8-aligned offset and returns that offset, which the caller
// must store in a field. The data pointer may change, so fetch element pointers afterwards.
std::optional<uint32_t> NodeMessage::AllocateArray(uint64_t element_size,
                                                   uint64_t count) {
  if (count == 0)
    return 0u;
  // Keeps the product low enough that adding 15 below cannot wrap 64 bits.
  if (element_size > (~uint64_t{0} - 15) / count)
    return std::nullopt;
  // Adds the 8-byte prefix and rounds up to 8. Three 4-byte elements give 12 + 15 = 27, masked to
  // 24: prefix 8, elements 12, padding 4.
  const uint64_t num_bytes = (element_size * count + 15) & ~uint64_t{7};
  const uint64_t offset = (uint64_t{size_} + 7) & ~uint64_t{7};
  if (num_bytes > 0xffffffffu || count > 0xffffffffu ||
      offset + num_bytes > 0xffffffffu) {
    return std::nullopt;
  }
  Grow(static_cast<size_t>(offset + num_bytes));
  const ArrayPrefix prefix{static_cast<uint32_t>(num_bytes),
                           static_cast<uint32_t>(count)};
  memcpy(data_ + offset, &prefix, sizeof(prefix));
  return static_cast<uint32_t>(offset);
}

// Does no bounds check of its own; the count comes straight from the message bytes.
NodeMessage::ArrayView NodeMessage::GetArray(uint32_t offset) const {
  if (offset == 0)
    return {};
  return {data_ + offset + sizeof(ArrayPrefix), LoadU32(data_ + offset + 4)};
}

uint8_t* NodeMessage::MutableArrayData(uint32_t offset) {
  return data_ + offset + sizeof(ArrayPrefix);
}

// The returned index is what a driver-object field stores, and it stays right because later
// objects go behind it.
uint32_t NodeMessage::AppendDriverObject(OwnedDriverHandle object) {
  if (!object.is_valid())
    return kNoDriverObject;
  objects_.push_back(std::move(object));
  return static_cast<uint32_t>(objects_.size() - 1);
}

// The pair is first index and count, the two 32-bit halves of a driver-object-array field. Invalid
// handles are appended too and make the message refuse to serialize.
std::pair<uint32_t, uint32_t> NodeMessage::AppendDriverObjects(
    std::span<OwnedDriverHandle> objects) {
  const uint32_t first = static_cast<uint32_t>(objects_.size());
  for (OwnedDriverHandle& object : objects)
    objects_.push_back(std::move(object));
  return {first, static_cast<uint32_t>(objects.size())};
}

// The slot stays in place after the take, so the other indices keep their meaning.
OwnedDriverHandle NodeMessage::TakeDriverObject(uint32_t index) {
  if (index >= objects_.size())
    return OwnedDriverHandle();
  return std::move(objects_[index]);
}

// Asks each driver for sizes with no room offered. RESOURCE_EXHAUSTED is the one answer that
// counts as serializable; nothing is handed over.
bool NodeMessage::CanTransmitOn(IpczDriverHandle transport) const {
  for (const OwnedDriverHandle& object : objects_) {
    if (!object.is_valid())
      return false;
    size_t num_bytes = 0;
    size_t num_handles = 0;
    if (object.driver()->Serialize(object.handle(), transport, 0, nullptr,
                                   nullptr, &num_bytes, nullptr,
                                   &num_handles) !=
        IPCZ_RESULT_RESOURCE_EXHAUSTED) {
      return false;
    }
  }
  return true;
}

bool NodeMessage::SerializeForTransport(IpczDriverHandle transport) {
  if (objects_.empty())
    return true;
  // Tested before the first allocation, so an invalid object leaves the message bytes unchanged.
  for (const OwnedDriverHandle& object : objects_) {
    if (!object.is_valid())
      return false;
  }
  const std::optional<uint32_t> entries =
      AllocateArray(sizeof(DriverObjectEntry), objects_.size());
  if (!entries)
    return false;
  memcpy(data_ + kDriverObjectOffsetField, &*entries, 4);
  std::vector<IpczDriverHandle> handles;
  for (size_t i = 0; i < objects_.size(); ++i) {
    OwnedDriverHandle& object = objects_[i];
    size_t num_bytes = 0;
    size_t num_handles = 0;
    // The sizing call comes first so that space can be reserved. The limit of 0xffff keeps both
    // casts to uint16_t below exact.
    if (object.driver()->Serialize(object.handle(), transport, 0, nullptr,
                                   nullptr, &num_bytes, nullptr,
                                   &num_handles) !=
            IPCZ_RESULT_RESOURCE_EXHAUSTED ||
        handles.size() + num_handles > 0xffff) {
      return false;
    }
    DriverObjectEntry entry{0, static_cast<uint16_t>(handles.size()),
                            static_cast<uint16_t>(num_handles)};
    if (num_bytes) {
      const std::optional<uint32_t> data = AllocateArray(1, num_bytes);
      if (!data)
        return false;
      entry.data_offset = *data;
    }
    handles.resize(handles.size() + num_handles);
    if (object.driver()->Serialize(
            object.handle(), transport, 0, nullptr,
            num_bytes ? MutableArrayData(entry.data_offset) : nullptr,
            &num_bytes, handles.data() + entry.first_handle,
            &num_handles) != IPCZ_RESULT_OK) {
      return false;
    }
    // The driver now owns the object through its serialized form.
    object.release();
    // Written after the data allocation, which may have moved the buffer; the address is therefore
    // worked out again from the offset. Entry 2 lands at *entries + 8 + 16.
    memcpy(data_ + *entries + sizeof(ArrayPrefix) + i * sizeof(entry), &entry,
           sizeof(entry));
  }
  objects_.clear();
  transport_handles_ = std::move(handles);
  return true;
}

std::vector<uint8_t> NodeMessage::TakeReceivedBuffer() {
  // The view stays on the taken bytes' old place only while they live; a
  // taken message is not read again.
  data_ = nullptr;
  size_ = 0;
  return std::move(received_);
}

// Only appends the one-element array, 16 bytes with its prefix; the caller still has to write the
// offset into the record.
uint32_t NodeMessage::WriteFeatureMask(uint64_t mask) {
  const uint32_t offset = *AllocateArray(8, 1);
  memcpy(MutableArrayData(offset), &mask, 8);
  return offset;
}

// HasField covers records too short for the field. The array offset itself is not tested here and
// must have passed CheckParameters.
uint64_t NodeMessage::ReadFeatureMask(uint32_t field_offset) const {
  if (!HasField(field_offset, 4))
    return 0;
  const uint32_t offset = Read<uint32_t>(field_offset);
  const ArrayView array = GetArray(offset);
  if (array.count == 0)
    return 0;
  uint64_t mask;
  memcpy(&mask, array.data, 8);
  return mask;
}

// Checks and later reads both use this copy, so a sender changing its memory meanwhile cannot undo
// a check.
void NodeMessage::TakeBytes(std::span<const uint8_t> bytes) {
  received_.assign(bytes.begin(), bytes.end());
  data_ = received_.data();
  size_ = received_.size();
  growable_ = false;
}

// Version 0 must have exactly the known header size, while a later version may be longer. The
// record starts right after the header, so a multiple of 8 keeps it aligned.
bool NodeMessage::CheckHeader() const {
  if (size_ < kNodeMessageHeaderSize)
    return false;
  const uint32_t header = data_[0];
  const uint8_t version = data_[1];
  if (version == 0 ? header != kNodeMessageHeaderSize
                   : header < kNodeMessageHeaderSize) {
    return false;
  }
  return header <= size_ && header % 8 == 0;
}

// Accepts 0 as "no array". Each subtraction follows a test that keeps it from wrapping, and
// dividing avoids an overflowing product: num_bytes 24 with 8-byte elements leaves 16 / 8 = 2, so
// a count of 3 fails. element_size must not be 0.
bool NodeMessage::CheckArray(uint32_t offset, uint32_t element_size) const {
  if (offset == 0)
    return true;
  if (offset >= size_ || size_ - offset < sizeof(ArrayPrefix))
    return false;
  const uint32_t num_bytes = LoadU32(data_ + offset);
  const uint32_t count = LoadU32(data_ + offset + 4);
  if (num_bytes < sizeof(ArrayPrefix) || num_bytes > size_ - offset)
    return false;
  return (num_bytes - sizeof(ArrayPrefix)) / element_size >= count;
}

// static
void NodeMessage::VisitSerializedObjects(
    std::span<const uint8_t> bytes,
    const std::function<void(std::span<const uint8_t>)>& visit) {
  // A read-only view: nothing is copied, grown or closed.
  NodeMessage view;
  view.data_ = const_cast<uint8_t*>(bytes.data());
  view.size_ = bytes.size();
  if (view.size_ < kNodeMessageHeaderSize)
    return;
  const uint32_t entries = LoadU32(view.data_ + kDriverObjectOffsetField);
  if (entries == 0 || !view.CheckArray(entries, sizeof(DriverObjectEntry)))
    return;
  const ArrayView array = view.GetArray(entries);
  for (uint32_t i = 0; i < array.count; ++i) {
    DriverObjectEntry entry;
    memcpy(&entry, array.data + i * sizeof(entry), sizeof(entry));
    if (entry.data_offset == 0 || !view.CheckArray(entry.data_offset, 1))
      continue;
    const ArrayView object = view.GetArray(entry.data_offset);
    visit({object.data, object.count});
  }
}

// Rebuilds one object per entry and accounts for the received handles. It carries on after a bad
// entry, so that every handle is either claimed by an entry or closed at the end.
bool NodeMessage::DeserializeDriverObjects(
    IpczDriver* driver,
    std::span<const IpczDriverHandle> handles,
    IpczDriverHandle transport) {
  std::vector<bool> claimed(handles.size(), false);
  bool valid = true;
  const uint32_t entries = LoadU32(data_ + kDriverObjectOffsetField);
  if (entries != 0 && !CheckArray(entries, sizeof(DriverObjectEntry)))
    valid = false;
  if (entries != 0 && valid) {
    const ArrayView array = GetArray(entries);
    for (uint32_t i = 0; i < array.count; ++i) {
      DriverObjectEntry entry;
      memcpy(&entry, array.data + i * sizeof(entry), sizeof(entry));
      bool ok = CheckArray(entry.data_offset, 1) &&
                size_t{entry.first_handle} + entry.num_handles <=
                    handles.size();
      // No handle may serve two entries. If entry 0 took handles 0 and 1, an entry starting at 1
      // is refused; its handles are marked only after the whole run passes.
      for (size_t h = entry.first_handle;
           ok && h < size_t{entry.first_handle} + entry.num_handles; ++h) {
        ok = !claimed[h];
      }
      if (!ok) {
        valid = false;
        objects_.emplace_back();  // keeps later indices in place
        continue;
      }
      for (size_t h = entry.first_handle;
           h < size_t{entry.first_handle} + entry.num_handles; ++h) {
        claimed[h] = true;
      }
      const ArrayView bytes = GetArray(entry.data_offset);
      IpczDriverHandle object = IPCZ_INVALID_DRIVER_HANDLE;
      const IpczDriverHandle* object_handles =
          handles.data() + entry.first_handle;
      if (driver->Deserialize(bytes.data, bytes.count, object_handles,
                              entry.num_handles, transport, 0, nullptr,
                              &object) != IPCZ_RESULT_OK ||
          object == IPCZ_INVALID_DRIVER_HANDLE) {
        // A refusing driver leaves the handles with us.
        for (size_t h = 0; h < entry.num_handles; ++h)
          driver->Close(object_handles[h], 0, nullptr);
        valid = false;
        objects_.emplace_back();
        continue;
      }
      objects_.emplace_back(driver, object);
    }
  }
  // Handles passed to Deserialize are marked as claimed, even where it refused and they were
  // closed above, so this does not close them twice.
  for (size_t h = 0; h < handles.size(); ++h) {
    if (!claimed[h])
      driver->Close(handles[h], 0, nullptr);
  }
  return valid;
}

// Walks the kind's table over the record. Bytes beyond the last known version are accepted and
// ignored, which lets a newer sender add fields.
bool NodeMessage::CheckParameters(const NodeMessageKind& kind) const {
  const uint32_t header = header_size();
  if (size_ < size_t{header} + kParamsHeaderSize)
    return false;
  const uint32_t record = LoadU32(data_ + header);
  if (record > size_ - header || record % 8 != 0)
    return false;
  std::vector<bool> claimed(objects_.size(), false);
  for (const ParamsVersion& version : kind.versions) {
    // A record lacking version 0 is refused; one that stops before a later version is valid, and
    // HasField then reports those fields absent.
    if (uint64_t{version.offset} + version.size > record)
      return version.version != 0;
    for (const ParamField& field : version.fields) {
      const uint8_t* at = data_ + header + version.offset + field.offset;
      switch (field.kind) {
        case ParamFieldKind::kPlain:
          break;
        case ParamFieldKind::kArray:
          if (!CheckArray(LoadU32(at), field.array_element_size))
            return false;
          break;
        case ParamFieldKind::kEnum:
          if ((field.size == 1 ? *at : LoadU32(at)) > field.enum_maximum)
            return false;
          break;
        case ParamFieldKind::kDriverObject: {
          const uint32_t index = LoadU32(at);
          if (index == kNoDriverObject)
            break;
          // An object can be taken out just once, so two fields naming the same index are refused.
          if (index >= claimed.size() || claimed[index])
            return false;
          claimed[index] = true;
          break;
        }
        case ParamFieldKind::kDriverObjectArray: {
          // Held in 64 bits: first 0xffffffff with count 2 would wrap to 1 in 32 bits and pass the
          // range test.
          const uint64_t first = LoadU32(at);
          const uint64_t count = LoadU32(at + 4);
          if (first + count > claimed.size())
            return false;
          for (uint64_t i = first; i < first + count; ++i) {
            if (claimed[i])
              return false;
            claimed[i] = true;
          }
          break;
        }
      }
    }
  }
  return true;
}

bool NodeMessage::DeserializeFromTransport(
    IpczDriver* driver,
    std::span<const uint8_t> bytes,
    std::span<const IpczDriverHandle> handles,
    IpczDriverHandle transport,
    const NodeMessageKind* kind) {
  TakeBytes(bytes);
  // No object has taken the handles yet, so they are closed here before refusing.
  if (!CheckHeader()) {
    for (IpczDriverHandle handle : handles)
      driver->Close(handle, 0, nullptr);
    return false;
  }
  const bool objects_valid =
      DeserializeDriverObjects(driver, handles, transport);
  if (!objects_valid)
    return false;
  return !kind || CheckParameters(*kind);
}

// The objects go in before the checks because CheckParameters sizes its claims from objects_. The
// header's driver-object offset is not read on this path.
bool NodeMessage::DeserializeRelayed(std::span<const uint8_t> bytes,
                                     std::vector<OwnedDriverHandle> objects,
                                     const NodeMessageKind& kind) {
  TakeBytes(bytes);
  for (OwnedDriverHandle& object : objects)
    objects_.push_back(std::move(object));
  return CheckHeader() && CheckParameters(kind);
}

}  // namespace ipcz
