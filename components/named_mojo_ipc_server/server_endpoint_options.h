// How a named mojo IPC server listens and whom it invites how.
#ifndef COMPONENTS_NAMED_MOJO_IPC_SERVER_SERVER_ENDPOINT_OPTIONS_H_
#define COMPONENTS_NAMED_MOJO_IPC_SERVER_SERVER_ENDPOINT_OPTIONS_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <variant>

namespace named_mojo_ipc_server {

struct ServerEndpointOptions {
  // None selects PeerConnection mode; a number or a text names the one pipe
  // of an invitation.
  using MessagePipeId = std::variant<std::monostate, uint64_t, std::string>;

  ServerEndpointOptions(std::wstring server_name, MessagePipeId message_pipe_id)
      : ServerEndpointOptions(std::move(server_name),
                              std::move(message_pipe_id),
                              0) {}
  ServerEndpointOptions(std::wstring server_name,
                        MessagePipeId message_pipe_id,
                        uint32_t extra_invitation_flags)
      : server_name(std::move(server_name)),
        message_pipe_id(std::move(message_pipe_id)),
        extra_invitation_flags(extra_invitation_flags) {}

  // Never empty.
  std::wstring server_name;
  MessagePipeId message_pipe_id;
  // Added to every invitation sent (2: the caller is untrusted).
  uint32_t extra_invitation_flags = 0;
  // SDDL of the pipe; empty selects the named channel's default.
  std::wstring security_descriptor;
  // Open each caller's process into its PeerInfo; callers that cannot be
  // opened are refused.
  bool open_peer_process = false;
};

}  // namespace named_mojo_ipc_server

#endif  // COMPONENTS_NAMED_MOJO_IPC_SERVER_SERVER_ENDPOINT_OPTIONS_H_
