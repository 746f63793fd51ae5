// A data-pipe end: a one-way byte stream through a ring in a shared region
// both ends map. The ends tell each other how many bytes they wrote or
// consumed by 4-byte counts on a pair of control portals; each end applies
// the counts it received before each operation.
#ifndef MOJO_CORE_IPCZ_DRIVER_DATA_PIPE_H_
#define MOJO_CORE_IPCZ_DRIVER_DATA_PIPE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>

#include "base/synchronization/lock.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"
#include "mojo/core/ipcz_driver/data_pipe_ring.h"
#include "mojo/core/ipcz_driver/portal_holder.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/system_records.h"

namespace mojo::core {

// The options of a new pipe; a capacity of 0 means the default.
struct DataPipeOptions {
  uint32_t struct_size;
  uint32_t flags;
  uint32_t element_size;
  uint32_t capacity;
};
static_assert(sizeof(DataPipeOptions) == 16);

inline constexpr uint32_t kDefaultDataPipeCapacity = 65536;

// Flags of the copying transfers.
inline constexpr uint32_t MOJO_WRITE_DATA_FLAG_ALL_OR_NONE = 1;
inline constexpr uint32_t MOJO_READ_DATA_FLAG_ALL_OR_NONE = 1;
inline constexpr uint32_t MOJO_READ_DATA_FLAG_DISCARD = 2;
inline constexpr uint32_t MOJO_READ_DATA_FLAG_QUERY = 4;
inline constexpr uint32_t MOJO_READ_DATA_FLAG_PEEK = 8;

class DataPipe : public DriverObject {
 public:
  enum class Kind : uint32_t { kProducer = 0, kConsumer = 1 };
  static constexpr size_t kHeaderSize = 24;

  // Makes a connected pair and boxes both ends into the outputs.
  static MojoResult CreatePair(uint32_t element_size,
                               uint32_t capacity,
                               MojoHandle* producer,
                               MojoHandle* consumer);
  // A received end, or null when `data` or `handles` are refused. The end
  // gets its control portal when its message is read.
  static ipcz::Ref<DataPipe> Deserialize(
      std::span<const uint8_t> data,
      std::span<base::win::ScopedHandle> handles);

  Kind kind() const { return kind_; }

  MojoResult WriteData(const void* bytes, uint32_t* num_bytes, uint32_t flags);
  MojoResult BeginWriteData(void** buffer, uint32_t* buffer_size);
  MojoResult EndWriteData(uint32_t num_bytes);
  MojoResult ReadData(void* bytes, uint32_t* num_bytes, uint32_t flags);
  MojoResult BeginReadData(const void** buffer, uint32_t* buffer_size);
  MojoResult EndReadData(uint32_t num_bytes);

  // False without a control portal or when it cannot be queried.
  bool GetSignals(SignalsState* state);
  // Applies the counts the peer sent since the last call.
  void FlushUpdatesFromPeer();
  // The control portal, not owned, for a trap to watch; 0 when none.
  ipcz::IpczHandle control_portal();

  // For messages that carry the end: the control portal leaves with the
  // message and is given back on arrival. Virtual for tests of messages.
  virtual ipcz::IpczHandle TakePortal();
  // False when `portal` cannot be queried; the caller keeps it then.
  virtual bool AdoptPortal(ipcz::IpczHandle portal);

  // DriverObject:
  void Close() override;
  bool IsSerializable() const override;
  bool GetSerializedDimensions(const Transport* transmitter,
                               size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(const Transport* transmitter,
                 std::span<uint8_t> data,
                 std::span<base::win::ScopedHandle> handles) override;

 protected:
  DataPipe(Kind kind, uint32_t element_size);
  ~DataPipe() override;

 private:
  DataPipe(Kind kind,
           uint32_t element_size,
           ipcz::Ref<SharedBuffer> buffer,
           DataPipeRing ring);

  // The holder, with a reference for a call outside the lock; null when
  // there is no portal.
  ipcz::Ref<PortalHolder> Holder();
  // Closes the open two-phase transfer `open` and applies `num_bytes` of
  // it to the ring.
  MojoResult EndTwoPhase(std::optional<std::span<uint8_t>>& open,
                         uint32_t num_bytes,
                         bool (DataPipeRing::*apply)(size_t));
  // Puts `n` on the control portal; false when the put fails.
  static bool Notify(const ipcz::Ref<PortalHolder>& holder, uint32_t n);
  bool IsMultiple(uint64_t n) const { return n % element_size_ == 0; }

  const Kind kind_;
  const uint32_t element_size_;
  mutable base::Lock lock_;
  ipcz::Ref<PortalHolder> portal_;
  ipcz::Ref<SharedBuffer> buffer_;
  DataPipeRing ring_;
  std::optional<std::span<uint8_t>> write_in_progress_;
  std::optional<std::span<uint8_t>> read_in_progress_;
  bool transferred_ = false;
  bool peer_closed_ = false;
  bool new_data_ = false;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_DATA_PIPE_H_
