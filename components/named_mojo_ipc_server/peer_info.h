// What a named server learns of a caller before it admits it.
#ifndef COMPONENTS_NAMED_MOJO_IPC_SERVER_PEER_INFO_H_
#define COMPONENTS_NAMED_MOJO_IPC_SERVER_PEER_INFO_H_

#include <windows.h>

#include <stdint.h>

#include <optional>

#include "base/process/process.h"
#include "base/win/sid.h"

namespace named_mojo_ipc_server {

struct PeerInfo {
  PeerInfo() = default;
  PeerInfo(PeerInfo&&) = default;
  PeerInfo& operator=(PeerInfo&&) = default;

  uint32_t pid = 0;
  // Held only with the open-peer-process option.
  base::Process process;
  // 0xFFFFFFFF where the system offers no session query.
  uint32_t session_id = 0xFFFFFFFF;
  // The caller's token: its user, its integrity level (the relative id of
  // its mandatory label, 0x2000 medium) and whether it is an administrator
  // (a group that is enabled, not one kept for denying only).
  std::optional<base::win::SecurityId> user;
  DWORD integrity_level = 0;
  bool is_administrator = false;
};

}  // namespace named_mojo_ipc_server

#endif  // COMPONENTS_NAMED_MOJO_IPC_SERVER_PEER_INFO_H_
