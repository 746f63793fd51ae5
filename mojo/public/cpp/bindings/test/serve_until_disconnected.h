// What a test child that serves one interface does once it accepted its
// invitation: serve `impl` on the pipe until the peer closes it.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_SERVE_UNTIL_DISCONNECTED_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_SERVE_UNTIL_DISCONNECTED_H_

#include "base/run_loop.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"

namespace mojo::test {

// Runs the current thread's loop until the connection closes.
template <typename Interface>
void ServeUntilDisconnected(Interface* impl, MojoHandle pipe) {
  base::RunLoop loop;
  Receiver<Interface> receiver(impl, PendingReceiverEndpoint(pipe));
  receiver.set_disconnect_handler(loop.MakeQuitCallback());
  loop.Run();
}

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_SERVE_UNTIL_DISCONNECTED_H_
