/*
 * Implements messages that hold either bytes with handles or a context not yet serialized, and
 * moves them through ipcz pipe ends. A message with a context is written as a box around the
 * message object itself, so a reader in the same process gets that object back, while
 * SerializeBoxed turns it into bytes on demand. Other messages are put as bytes and handles, with
 * the control portals of data pipes added at the tail. Read reverses this: it copies the parcel
 * into a new message, gives the portals back to their pipes and unwraps a boxed message.
 */
#include "mojo/core/core_message.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/feature_list.h"
#include "mojo/core/core_ipcz.h"
#include "ipc_core/parcel_handle.h"
#include "mojo/core/ipcz_driver/data_pipe.h"

namespace mojo::core {

namespace {

BASE_FEATURE(kMojoFixGeometricBufferGrowth,
             "MojoFixGeometricBufferGrowth",
             base::FEATURE_DISABLED_BY_DEFAULT);

constexpr size_t kMinBufferCapacity = 32;

bool GrowFromCapacity() {
  // Looked up once and then fixed for the process, so a buffer's growth rule can't change between
  // appends.
  static const bool enabled =
      base::FeatureList::IsEnabled(kMojoFixGeometricBufferGrowth);
  return enabled;
}

// Gives null both for a handle that boxes no driver object and for a driver object of another
// type. The result is borrowed from the box.
DataPipe* AsDataPipe(ipcz::IpczHandle handle) {
  DriverObject* object = PeekDriverObject(handle);
  return object && object->type() == DriverObjectType::kDataPipe
             ? static_cast<DataPipe*>(object)
             : nullptr;
}

}  // namespace

CoreMessage::CoreMessage() = default;

CoreMessage::~CoreMessage() {
  for (ipcz::IpczHandle handle : handles_) {
    if (handle)
      Ipcz().Close(handle, 0, nullptr);
  }
  if (destructor_)
    destructor_(context_);
}

MojoResult CoreMessage::ReserveCapacity(uint32_t capacity,
                                        uint32_t* buffer_capacity) {
  // The new buffer replaces the old one without a copy, so a message that already has bytes is
  // refused.
  if (context_ || committed_ || size_)
    return MOJO_RESULT_FAILED_PRECONDITION;
  const size_t new_capacity = std::max<size_t>(capacity, kMinBufferCapacity);
  buffer_ = std::make_unique<uint8_t[]>(new_capacity);
  capacity_ = new_capacity;
  data_ = buffer_.get();
  size_ = 0;
  if (buffer_capacity)
    *buffer_capacity = static_cast<uint32_t>(capacity_);
  return MOJO_RESULT_OK;
}

MojoResult CoreMessage::AppendData(uint32_t additional_bytes,
                                   const MojoHandle* handles,
                                   uint32_t num_handles,
                                   uint32_t flags,
                                   void** buffer,
                                   uint32_t* buffer_size) {
  if (context_ || committed_)
    return MOJO_RESULT_FAILED_PRECONDITION;
  const size_t new_size = size_ + additional_bytes;
  const size_t needed = std::max(new_size, kMinBufferCapacity);
  if (needed > capacity_) {
    // Example: 100 bytes reserved, 10 used and 95 appended, so 105 are needed. Doubling the size
    // gives max(20, 105) = 105, and the next byte appended grows the buffer again; doubling the
    // capacity gives 200.
    const size_t base = GrowFromCapacity() ? capacity_ : size_;
    const size_t new_capacity = std::max(2 * base, needed);
    auto grown = std::make_unique<uint8_t[]>(new_capacity);
    if (buffer_)
      memcpy(grown.get(), buffer_.get(), std::min(capacity_, new_size));
    buffer_ = std::move(grown);
    capacity_ = new_capacity;
  }
  data_ = buffer_.get();
  size_ = new_size;
  if (handles && num_handles)
    handles_.insert(handles_.end(), handles, handles + num_handles);
  CHECK_LE(capacity_, std::numeric_limits<uint32_t>::max());
  if (buffer)
    *buffer = data_;
  if (buffer_size)
    *buffer_size = static_cast<uint32_t>(capacity_);
  // Once this is set, further appends are refused and GetData works. Without the flag, more data
  // may still be added.
  committed_ = flags & MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE;
  return MOJO_RESULT_OK;
}

MojoResult CoreMessage::GetData(uint32_t flags,
                                void** buffer,
                                uint32_t* num_bytes,
                                MojoHandle* handles,
                                uint32_t* num_handles) {
  const bool take_handles =
      !(flags & MOJO_GET_MESSAGE_DATA_FLAG_IGNORE_HANDLES);
  // A received message is readable at once, one built here only after its size is committed.
  if (context_ || (!parcel_.is_valid() && !committed_))
    return MOJO_RESULT_FAILED_PRECONDITION;
  // Handles can leave the message only once. A message that never had handles doesn't get here and
  // can be read repeatedly.
  if (take_handles && handles_taken_)
    return MOJO_RESULT_NOT_FOUND;
  CHECK_LE(size_, std::numeric_limits<uint32_t>::max());
  if (buffer)
    *buffer = data_;
  if (num_bytes)
    *num_bytes = static_cast<uint32_t>(size_);
  if (!take_handles || handles_.empty())
    return MOJO_RESULT_OK;
  const uint32_t capacity = num_handles ? *num_handles : 0;
  // The count is written before the size check, so a caller refused below can make room and call
  // again; no handle has moved by then.
  if (num_handles)
    *num_handles = static_cast<uint32_t>(handles_.size());
  if (!handles || capacity < handles_.size())
    return MOJO_RESULT_RESOURCE_EXHAUSTED;
  std::copy(handles_.begin(), handles_.end(), handles);
  handles_.clear();
  handles_taken_ = true;
  return MOJO_RESULT_OK;
}

MojoResult CoreMessage::SetContext(uintptr_t context,
                                   MessageSerializer serializer,
                                   MessageDestructor destructor) {
  // A context of 0 passes this test even when one is set, and then replaces it without running its
  // destructor.
  if (context && context_)
    return MOJO_RESULT_ALREADY_EXISTS;
  if (parcel_.is_valid() || buffer_ || !handles_.empty())
    return MOJO_RESULT_FAILED_PRECONDITION;
  context_ = context;
  serializer_ = serializer;
  destructor_ = destructor;
  return MOJO_RESULT_OK;
}

MojoResult CoreMessage::GetContext(uintptr_t* context) {
  if (!context_)
    return MOJO_RESULT_NOT_FOUND;
  *context = context_;
  return MOJO_RESULT_OK;
}

MojoResult CoreMessage::Serialize() {
  if (parcel_.is_valid() || buffer_ || !handles_.empty())
    return MOJO_RESULT_FAILED_PRECONDITION;
  if (!serializer_)
    return MOJO_RESULT_NOT_FOUND;
  // AppendData refuses while a context is set, so the context is cleared before the serializer
  // fills this message through its handle. Clearing the destructor as well keeps ~CoreMessage from
  // running it a second time.
  const uintptr_t context = std::exchange(context_, 0);
  const MessageSerializer serializer = std::exchange(serializer_, nullptr);
  const MessageDestructor destructor = std::exchange(destructor_, nullptr);
  serializer(handle(), context);
  if (destructor)
    destructor(context);
  return MOJO_RESULT_OK;
}

MojoResult CoreMessage::ReportBad(const char* text, uint32_t length) {
  CHECK(text || !length);
  const std::string copy(text ? text : "", length);
  if (parcel_.is_valid()) {
    // Travels through ipcz as a plain integer, so the string must stay on the heap until the
    // rejection is received; it is deleted here only if RejectParcel fails.
    auto* context = new std::string("Received bad user message: " + copy);
    if (Ipcz().RejectParcel(parcel_.get(),
                            reinterpret_cast<uint64_t>(context), 0,
                            nullptr) == ipcz::IPCZ_RESULT_OK) {
      return MOJO_RESULT_OK;  // the receiver of the rejection frees it
    }
    delete context;
  }
  ReportProcessError(copy);
  return MOJO_RESULT_OK;
}

void CoreMessage::AttachDataPipePortals() {
  // Fixed before the loop, so the portals appended below are not visited. Handles [x, pipe A, pipe
  // B] become [x, pipe A, pipe B, portal A, portal B], the order AdoptParcel relies on.
  const size_t count = handles_.size();
  for (size_t i = 0; i < count; ++i) {
    if (DataPipe* pipe = AsDataPipe(handles_[i]))
      handles_.push_back(pipe->TakePortal());
  }
}

MojoResult CoreMessage::Write(MojoHandle pipe,
                              std::unique_ptr<CoreMessage> message) {
  if (!pipe || !message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  if (message->has_context()) {
    ipcz::BoxContents contents = {};
    contents.size = sizeof(contents);
    contents.type = ipcz::IPCZ_BOX_TYPE_APPLICATION_OBJECT;
    contents.object = reinterpret_cast<uint64_t>(message.get());
    contents.serializer = &CoreMessage::SerializeBoxed;
    contents.destroyer = &CoreMessage::DestroyBoxed;
    ipcz::IpczHandle box = 0;
    CHECK_EQ(Ipcz().Box(GetIpczNode(), &contents, 0, nullptr, &box),
             ipcz::IPCZ_RESULT_OK);
    (void)message.release();  // the box owns it
    const ipcz::IpczResult result =
        Ipcz().Put(pipe, nullptr, 0, &box, 1, 0, nullptr);
    // A failed Put leaves the box with this function; closing it also disposes of the message,
    // through DestroyBoxed.
    if (result != ipcz::IPCZ_RESULT_OK)
      Ipcz().Close(box, 0, nullptr);
    return result;
  }
  message->AttachDataPipePortals();
  const ipcz::IpczResult result =
      Ipcz().Put(pipe, message->data_, message->size_, message->handles_.data(),
                 message->handles_.size(), 0, nullptr);
  // On failure the handles stay listed in the message, so its destructor closes them, added
  // portals included, on return.
  switch (result) {
    case ipcz::IPCZ_RESULT_OK:
      message->handles_.clear();  // the parcel holds them now
      return MOJO_RESULT_OK;
    case ipcz::IPCZ_RESULT_NOT_FOUND:
      return MOJO_RESULT_FAILED_PRECONDITION;
    case ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED:
      return MOJO_RESULT_SHOULD_WAIT;
    default:
      return result;
  }
}

MojoResult CoreMessage::Read(MojoHandle pipe, MojoMessageHandle* out) {
  ipcz::IpczHandle parcel = 0;
  const ipcz::IpczResult result = Ipcz().Get(
      pipe, ipcz::IPCZ_GET_PARTIAL, nullptr, nullptr, nullptr, nullptr,
      nullptr, &parcel);
  if (result == ipcz::IPCZ_RESULT_UNAVAILABLE)
    return MOJO_RESULT_SHOULD_WAIT;
  if (result == ipcz::IPCZ_RESULT_NOT_FOUND)
    return MOJO_RESULT_FAILED_PRECONDITION;
  if (result != ipcz::IPCZ_RESULT_OK)
    return result;
  auto carrier = std::make_unique<CoreMessage>();
  carrier->AdoptParcel(parcel);
  // The carrier is returned itself unless it only wrapped another message; then it is destroyed on
  // return, along with its parcel.
  std::unique_ptr<CoreMessage> boxed = carrier->UnwrapBoxedMessage();
  *out = (boxed ? boxed.release() : carrier.release())->handle();
  return MOJO_RESULT_OK;
}

void CoreMessage::AdoptParcel(ipcz::IpczHandle parcel) {
  // Kept after the contents are copied out: GetData takes it as the sign of a readable message,
  // and ReportBad needs it to reject the parcel.
  parcel_ = ScopedIpczHandle(parcel);
  const void* data = nullptr;
  size_t num_bytes = 0;
  size_t num_handles = 0;
  uint64_t transaction = 0;
  // This first try offers no room for handles. If the parcel has some, the call fails but tells
  // their number, and the second try brings an array of that size.
  ipcz::IpczResult result =
      Ipcz().BeginGet(parcel, 0, nullptr, &data, &num_bytes, nullptr,
                      &num_handles, &transaction);
  if (result == ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED) {
    handles_.resize(num_handles);
    result = Ipcz().BeginGet(parcel, 0, nullptr, &data, &num_bytes,
                             handles_.data(), &num_handles, &transaction);
  }
  if (result != ipcz::IPCZ_RESULT_OK) {
    handles_.clear();
    return;
  }
  handles_.resize(num_handles);
  if (num_bytes) {
    // The bytes belong to the parcel and may be used only until EndGet, hence the copy.
    buffer_ = std::make_unique<uint8_t[]>(num_bytes);
    memcpy(buffer_.get(), data, num_bytes);
    data_ = buffer_.get();
  }
  capacity_ = size_ = num_bytes;
  Ipcz().EndGet(parcel, transaction, 0, nullptr, nullptr);

  // Give each data-pipe end the control portal that travelled behind the
  // other handles.
  std::vector<DataPipe*> pipes;
  for (ipcz::IpczHandle handle : handles_) {
    if (DataPipe* pipe = AsDataPipe(handle))
      pipes.push_back(pipe);
  }
  if (pipes.empty())
    return;
  const size_t n = handles_.size();
  const size_t k = pipes.size();
  bool matched = n >= k;
  // With n = 5 handles of which k = 2 are pipes, n - k is 3: the pipes take the portals at 3 and
  // 4, in order, and the list shrinks to 3.
  for (size_t i = 0; matched && i < k; ++i) {
    // The pipe owns the portal now. Zeroing the slot keeps the cleanup below from closing it
    // should a later pipe fail to match.
    if (pipes[i]->AdoptPortal(handles_[n - k + i]))
      handles_[n - k + i] = 0;
    else
      matched = false;
  }
  if (matched) {
    handles_.resize(n - k);
    return;
  }
  // Unmatched: the message keeps its payload and loses its handles, which
  // are closed rather than leaked.
  for (ipcz::IpczHandle handle : handles_) {
    if (handle)
      Ipcz().Close(handle, 0, nullptr);
  }
  handles_.clear();
}

std::unique_ptr<CoreMessage> CoreMessage::UnwrapBoxedMessage() {
  if (size_ != 0 || handles_.size() != 1)
    return nullptr;
  ipcz::BoxContents contents = {};
  contents.size = sizeof(contents);
  // Only peeks, because an ordinary message may also consist of a single box, and that one has to
  // stay attached as it is.
  if (Ipcz().Unbox(handles_[0], ipcz::IPCZ_UNBOX_PEEK, nullptr, &contents) !=
          ipcz::IPCZ_RESULT_OK ||
      (contents.type != ipcz::IPCZ_BOX_TYPE_APPLICATION_OBJECT &&
       contents.type != ipcz::IPCZ_BOX_TYPE_SUBPARCEL)) {
    return nullptr;
  }
  contents = {};
  contents.size = sizeof(contents);
  // This call consumes the box, so the slot is zeroed to keep the destructor from closing it
  // again.
  Ipcz().Unbox(std::exchange(handles_[0], 0), 0, nullptr, &contents);
  if (contents.type == ipcz::IPCZ_BOX_TYPE_APPLICATION_OBJECT) {
    return std::unique_ptr<CoreMessage>(
        reinterpret_cast<CoreMessage*>(contents.object));
  }
  ScopedIpczHandle subparcel(contents.object);
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // Asks only for the sizes: with no room offered, a parcel that holds bytes or handles answers
  // RESOURCE_EXHAUSTED and fills in both counts.
  if (Ipcz().Get(subparcel.get(), 0, nullptr, nullptr, &num_bytes, nullptr,
                 &num_handles, nullptr) != ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED) {
    return nullptr;
  }
  auto message = std::make_unique<CoreMessage>();
  void* buffer = nullptr;
  // The size is committed at once because this message has no parcel of its own, and GetData would
  // otherwise refuse it.
  if (num_bytes > std::numeric_limits<uint32_t>::max() ||
      message->AppendData(static_cast<uint32_t>(num_bytes), nullptr, 0,
                          MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE, &buffer,
                          nullptr) != MOJO_RESULT_OK) {
    return nullptr;
  }
  message->handles_.resize(num_handles);
  if (Ipcz().Get(subparcel.get(), 0, nullptr, buffer, &num_bytes,
                 message->handles_.data(), &num_handles,
                 nullptr) != ipcz::IPCZ_RESULT_OK) {
    message->handles_.clear();
    return nullptr;
  }
  return message;
}

ipcz::IpczResult CoreMessage::SerializeBoxed(uint64_t object,
                                             uint32_t flags,
                                             const void* options,
                                             void* data,
                                             size_t* num_bytes,
                                             ipcz::IpczHandle* handles,
                                             size_t* num_handles) {
  CoreMessage* message = reinterpret_cast<CoreMessage*>(object);
  // Only NOT_FOUND stops here. FAILED_PRECONDITION also comes back when an earlier call has
  // already serialized the message, as when ipcz first asks for the sizes and then returns with
  // enough room.
  if (message->Serialize() == MOJO_RESULT_NOT_FOUND)
    return ipcz::IPCZ_RESULT_FAILED_PRECONDITION;
  const size_t byte_capacity = num_bytes ? *num_bytes : 0;
  const size_t handle_capacity = num_handles ? *num_handles : 0;
  // Both needed sizes are written even when the call then fails, so the caller knows how much room
  // to bring.
  if (num_bytes)
    *num_bytes = message->size_;
  if (num_handles)
    *num_handles = message->handles_.size();
  if (byte_capacity < message->size_ ||
      handle_capacity < message->handles_.size()) {
    return ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED;
  }
  if ((byte_capacity && !data) || (handle_capacity && !handles))
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  if (message->size_)
    memcpy(data, message->data_, message->size_);
  // The handles pass to the caller. Their slots become 0, which the destructor skips when
  // DestroyBoxed deletes the message.
  for (size_t i = 0; i < message->handles_.size(); ++i)
    handles[i] = std::exchange(message->handles_[i], 0);
  return ipcz::IPCZ_RESULT_OK;
}

void CoreMessage::DestroyBoxed(uint64_t object,
                               uint32_t flags,
                               const void* options) {
  delete reinterpret_cast<CoreMessage*>(object);
}

}  // namespace mojo::core
