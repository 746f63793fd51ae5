/*
 * Builds control messages and sends them through the owning endpoint client. A flush is a run
 * request whose closure waits in pending_flush_callback_; the reply, a connection error or the
 * destructor runs it, whichever comes first. Replies come back through RunReplyForwarder, which
 * decodes them for the callback given to SendRun.
 */
#include "mojo/public/cpp/bindings/control_message_proxy.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace mojo {

ControlMessageProxy::ControlMessageProxy(InterfaceEndpointClient* owner)
    : owner_(owner) {}

ControlMessageProxy::~ControlMessageProxy() {
  RunFlushCallback();
}

void ControlMessageProxy::SendRun(const RunInput& input, RunCallback callback) {
  Message message = BuildRunMessage(input);
  owner_->SendControlWithReply(
      &message, std::make_unique<RunReplyForwarder>(std::move(callback)));
}

void ControlMessageProxy::SendRunOrClosePipe(const RunOrClosePipeInput& input) {
  Message message = BuildRunOrClosePipeMessage(input);
  owner_->SendControl(&message);
}

void ControlMessageProxy::SendMessageAck() {
  SendRunOrClosePipe({RunOrClosePipeInput::kMessageAck});
}

void ControlMessageProxy::SendIdleNotice() {
  SendRunOrClosePipe({RunOrClosePipeInput::kIdleNotice});
}

void ControlMessageProxy::FlushAsyncForTesting(base::OnceClosure closure) {
  if (encountered_error_) {
    // No reply can be expected after an error, so the closure is posted instead of stored. The
    // caller never sees it run inside this call.
    base::CurrentSequencedTaskRunner()->PostTask(
        base::Location("FlushAsyncForTesting", __FILE__, __LINE__),
        std::move(closure));
    return;
  }
  pending_flush_callback_ = std::move(closure);
  // The reply forwarder may outlive this proxy only inside the endpoint
  // client's pending replies, which the client drops before the proxy.
  SendRun({RunInput::kFlushRequest},
          base::BindOnce(
              [](ControlMessageProxy* proxy, std::optional<RunOutput>) {
                proxy->RunFlushCallback();
              },
              base::Unretained(this)));
}

void ControlMessageProxy::FlushForTesting() {
  // Nestable tasks are allowed so that a flush begun inside a running task can still process the
  // tasks that bring its reply.
  base::RunLoop loop(base::RunLoop::Type::kNestableTasksAllowed);
  FlushAsyncForTesting(loop.MakeQuitCallback());
  loop.Run(base::Location("FlushForTesting", __FILE__, __LINE__));
}

void ControlMessageProxy::OnConnectionError() {
  // Set before the callback runs, so a flush started from within it takes the posted path and does
  // not wait for a reply.
  encountered_error_ = true;
  RunFlushCallback();
}

void ControlMessageProxy::RunFlushCallback() {
  // The member is emptied before the closure runs. This limits each closure to one run and lets it
  // store a new flush without having that one wiped afterwards.
  if (pending_flush_callback_)
    std::exchange(pending_flush_callback_, base::OnceClosure()).Run();
}

bool RunReplyForwarder::Accept(Message* message) {
  ValidationContext context(message->payload(), message->payload_num_bytes(), 0,
                            0, message, "ControlResponseValidator");
  std::optional<RunOutput> output;
  if (!ReadRunResponseMessage(message, &context, &output))
    return false;
  // Uses up the callback, so a forwarder serves one reply. A reply that fails to decode leaves it
  // unrun.
  std::move(callback_).Run(output);
  return true;
}

}  // namespace mojo
