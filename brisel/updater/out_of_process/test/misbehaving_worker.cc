// A worker that fails its parent on purpose, started in the place of the
// updater: it accepts the invitation as the updater does, reads the first
// request and then, as the environment variable MISBEHAVING_WORKER says:
//   "exit"     ends with 0 without replying;
//   "crash"    is ended by force, as a crashed or killed worker is;
//   "reply11"  answers a patch request with status 11, which no patch has;
//   "hold"     never answers, and ends with 0 when the parent closes;
//   "priority" answers a puffin request with 1 when it runs at idle
//              priority, else 0;
//   "damage"   answers with a valid reply whose parameters are damaged by
//              the seed in MISBEHAVING_WORKER_SEED (a damaged header can
//              name an interface the reply then waits for forever).
// After answering it ends with 0 when the parent closes.
#include <windows.h>

#include <random>
#include <string>

#include "base/command_line.h"
#include "base/environment.h"
#include "components/services/patch_service/public/mojom/file_patcher.h"
#include "components/services/unzip/public/mojom/unzipper.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/test/service_mutation.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/system/invitation.h"
#include "mojo/public/cpp/system/wait.h"

int wmain(int argc, wchar_t** argv) {
  base::CommandLine::Init(0, nullptr);
  const std::string behaviour =
      base::Environment::Create()->GetVar("MISBEHAVING_WORKER").value_or("");
  mojo::test::InitIpcForTesting();
  mojo::PlatformChannelEndpoint endpoint =
      mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(
          *base::CommandLine::Current());
  if (!endpoint.is_valid())
    return 91;
  const mojo::MojoHandle pipe = mojo::AcceptInvitation(std::move(endpoint));
  if (!pipe)
    return 92;
  if (mojo::Wait(pipe, mojo::MOJO_HANDLE_SIGNAL_READABLE) !=
      mojo::MOJO_RESULT_OK) {
    return 93;
  }
  mojo::MojoMessageHandle raw = 0;
  if (mojo::MojoReadMessage(pipe, nullptr, &raw) != mojo::MOJO_RESULT_OK)
    return 94;
  mojo::Message request = mojo::Message::CreateFromMessageHandle(&raw);
  if (behaviour == "crash")
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);
  if (behaviour == "reply11" && !request.IsNull()) {
    mojo::test::WriteMessage(
        pipe, patch::mojom::BuildPatchReply(request.name(),
                                            request.request_id(), 11));
    // The parent refuses the reply and closes; the worker goes with it.
    mojo::Wait(pipe, mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  }
  if (behaviour == "hold")
    mojo::Wait(pipe, mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  if (behaviour == "priority" && !request.IsNull()) {
    const bool idle =
        ::GetPriorityClass(::GetCurrentProcess()) == IDLE_PRIORITY_CLASS;
    mojo::test::WriteMessage(
        pipe, patch::mojom::BuildPatchReply(
                  request.name(), request.request_id(), idle ? 1 : 0));
    mojo::Wait(pipe, mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  }
  if (behaviour == "damage" && !request.IsNull()) {
    const std::string seed = base::Environment::Create()
                                 ->GetVar("MISBEHAVING_WORKER_SEED")
                                 .value_or("0");
    std::mt19937 rng(static_cast<uint32_t>(std::stoul(seed)));
    mojo::Message reply =
        request.name() == unzip::mojom::kDecodeXzOrdinal
            ? unzip::mojom::BuildDecodeXzReply(request.request_id(), true)
            : patch::mojom::BuildPatchReply(request.name(),
                                            request.request_id(), 0);
    const size_t start = static_cast<size_t>(reply.payload() - reply.data());
    const size_t size = reply.data_num_bytes() - start;
    for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
      reply.mutable_data()[start + rng() % size] ^=
          static_cast<uint8_t>(1 + rng() % 255);
    }
    mojo::test::WriteMessage(pipe, std::move(reply));
    mojo::Wait(pipe, mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  }
  ::ExitProcess(0);
}
