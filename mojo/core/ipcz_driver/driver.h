// The process's ipcz driver: every driver handle it sees is the address of
// a `DriverObject` holding one reference.
#ifndef MOJO_CORE_IPCZ_DRIVER_DRIVER_H_
#define MOJO_CORE_IPCZ_DRIVER_DRIVER_H_

#include "ipc_core/ipcz_driver.h"

namespace mojo::core {

// Made on first use and never destroyed.
ipcz::IpczDriver* GetIpczDriver();

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_DRIVER_H_
