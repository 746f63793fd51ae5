// The test side of scripted_test_child.exe: starts the worker, invites it
// into this process's node with one pipe, and runs portal script commands
// there.
#ifndef MOJO_CORE_TEST_SCRIPTED_CHILD_H_
#define MOJO_CORE_TEST_SCRIPTED_CHILD_H_

#include <windows.h>

#include <string>
#include <utility>

#include "base/process/process.h"
#include "mojo/core/ipcz_driver/invitation.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/child_process.h"
#include "mojo/core/test/portal_script.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core::test {

class ScriptedChild {
 public:
  explicit ScriptedChild(const SystemThunks& t) : t_(t) {}
  ~ScriptedChild() {
    if (control_)
      t_.Close(control_);
  }
  ScriptedChild(const ScriptedChild&) = delete;
  ScriptedChild& operator=(const ScriptedChild&) = delete;

  // False when the worker could not be started or invited.
  bool Start() {
    ChildOnPipe child = StartChildOnPipe(L"scripted_test_child.exe", L"");
    if (!child.server.IsValid())
      return false;
    process_ = std::move(child.process);
    MojoHandle invitation = 0;
    if (t_.CreateInvitation(nullptr, &invitation) != MOJO_RESULT_OK)
      return false;
    const uint32_t slot0 = 0;
    if (t_.AttachMessagePipeToInvitation(invitation, &slot0, 4, nullptr,
                                         &control_) != MOJO_RESULT_OK) {
      t_.Close(invitation);
      return false;
    }
    struct {
      uint32_t size;
      uint32_t kind;
      uint64_t value;
    } record = {16, 3, reinterpret_cast<uint64_t>(child.server.Take())};
    const TransportEndpointRecord endpoint = {sizeof(endpoint), 0, 1, 0,
                                              &record};
    if (t_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0,
                          nullptr) != MOJO_RESULT_OK) {
      t_.Close(invitation);
      return false;
    }
    return true;
  }

  // Sends a command without waiting for its reply.
  bool Send(const ScriptMessage& command) {
    return WriteScriptMessage(t_, control_, command) == MOJO_RESULT_OK;
  }
  // The next reply; "error: worker gone" once the worker's end is closed.
  ScriptMessage Reply() {
    ScriptMessage reply;
    MojoResult result = MOJO_RESULT_OK;
    while (!ReadScriptMessage(t_, control_, &reply, &result)) {
      if (result != MOJO_RESULT_SHOULD_WAIT ||
          !WaitForSignals(t_, control_, MOJO_SIGNAL_READABLE)) {
        return {"error: worker gone", {}};
      }
    }
    return reply;
  }
  ScriptMessage Run(const ScriptMessage& command) {
    if (!Send(command))
      return {"error: command not sent", {}};
    return Reply();
  }
  std::string Run(const std::string& text) {
    return Run(ScriptMessage{text, {}}).text;
  }

  // Closes the command pipe, after which the worker ends; its exit code.
  int Finish() {
    t_.Close(control_);
    control_ = 0;
    int exit_code = -1;
    process_.WaitForExit(&exit_code);
    return exit_code;
  }
  void Kill() {
    ::TerminateProcess(process_.Handle(), 7);
    process_.WaitForExit(nullptr);
  }
  MojoHandle control() const { return control_; }

 private:
  const SystemThunks& t_;
  base::Process process_;
  MojoHandle control_ = 0;
};

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_SCRIPTED_CHILD_H_
