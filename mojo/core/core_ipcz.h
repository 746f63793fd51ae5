// The process-wide ipcz state of mojo core: the one node, its configuration,
// boxing of driver objects, and the process error handler.
#ifndef MOJO_CORE_CORE_IPCZ_H_
#define MOJO_CORE_CORE_IPCZ_H_

#include <stdint.h>

#include <string_view>

#include "ipc_core/handle_object.h"
#include "ipc_core/ipcz_entry_points.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"
#include "mojo/core/system_records.h"

namespace mojo::core {

struct NodeConfig {
  uint8_t is_broker;
  uint8_t allocates_own_memory;
  uint8_t enable_independent_id_allocation;
};
static_assert(sizeof(NodeConfig) == 3);

// Creates the process's node; true on success.
bool InitIpczDriverNode(const NodeConfig& config);
ipcz::IpczHandle GetIpczNode();
const NodeConfig& GetNodeConfig();
inline ipcz::IpczEntryPoints& Ipcz() {
  return *ipcz::GetIpczEntryPoints();
}

// Boxes `object`; the box takes over the reference.
ipcz::IpczHandle BoxDriverObject(ipcz::Ref<DriverObject> object);
// The driver object in a box handle, or null; adds no reference.
DriverObject* PeekDriverObject(ipcz::IpczHandle handle);
// Consumes the box handle in every case.
ipcz::Ref<DriverObject> UnboxDriverObject(ipcz::IpczHandle handle);

void SetDefaultProcessErrorHandler(ProcessErrorHandler handler);
void ReportProcessError(std::string_view text);

}  // namespace mojo::core

#endif  // MOJO_CORE_CORE_IPCZ_H_
