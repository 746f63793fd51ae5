// What message pipes need of a data-pipe end: its control portal leaves with
// a message that carries the end and is given back to it on arrival. The
// data transfer itself is the data-pipe end's own business.
#ifndef MOJO_CORE_DATA_PIPE_H_
#define MOJO_CORE_DATA_PIPE_H_

#include "ipc_core/handle_object.h"
#include "mojo/core/driver_object.h"

namespace mojo::core {

class DataPipe : public DriverObject {
 public:
  // Moves the control portal out (0 when there is none).
  virtual ipcz::IpczHandle TakePortal() = 0;
  // Takes `portal` as the control portal of a received end; false when the
  // portal cannot be queried (the portal is then not taken).
  virtual bool AdoptPortal(ipcz::IpczHandle portal) = 0;

 protected:
  DataPipe() : DriverObject(DriverObjectType::kDataPipe) {}
};

}  // namespace mojo::core

#endif  // MOJO_CORE_DATA_PIPE_H_
