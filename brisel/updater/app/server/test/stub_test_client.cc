// The client process of the mojo stub tests.
//   stub_test_client.exe calls user|system OUT: calls every operation of
//     the update service and of the maker's service once, each after the
//     one before has answered, and writes one line per answer to OUT.
//   stub_test_client.exe mutate user|system SEED COUNT OUT: sends COUNT
//     seeded damaged copies of valid requests to the two servers, each on a
//     connection of its own and followed by a valid GetVersion, and writes
//     the verdict of each to OUT: "answered" (the probe was answered) or
//     "closed" (the server closed the connection). Then checks that a new
//     connection is still served.
//   stub_test_client.exe admin-only user|system OUT: calls every mojo entry
//     of the administrator-only operations once and writes one line per
//     answer ("CancelInstalls sent" for the cancel, which has none).
//   stub_test_client.exe version user|system OUT: asks the scope's update
//     service for its version, once its server listens, and writes
//     "GetVersion " and the answer.
//   stub_test_client.exe internal user|system OUT: calls Run, then Hello,
//     of this version's internal service and writes one line per answer.
// Exit 0 when every step got a verdict; 2 when a server cannot be reached.
#include <windows.h>

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/values.h"
#include "brisel/updater/app/server/test/administrator_only_entries.h"
#include "brisel/updater/ipc/ipc_names.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/platform/test/raw_message.h"
#include "mojo/public/cpp/system/invitation.h"
#include "mojo/public/cpp/system/wait.h"

namespace {

using updater::UpdaterScope;
using Priority = updater::UpdateService::Priority;
using Policy = updater::UpdateService::PolicySameVersionUpdate;
using Result = updater::UpdateService::Result;

// Lines written to a file when it goes.
class Output : public std::ostringstream {
 public:
  explicit Output(base::FilePath path) : path_(std::move(path)) {}
  // The destructor is the one place that writes the file. Lines collected before an early return
  // still reach it, while a process that is killed leaves none.
  ~Output() override {
    const std::string text = str();
    base::WriteFile(
        path_, std::span<const uint8_t>(
                   reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

 private:
  const base::FilePath path_;
};

// The link to one server process and the message pipe that came with it. The pipe is a plain
// handle value that this struct does not close: it is handed to a remote or, in RunMutations,
// closed by hand.
struct Connection {
  mojo::PeerConnection peer;
  mojo::MojoHandle pipe = 0;
};

// Null when no server listens under the name, and also when the channel opened but yielded no
// pipe.
std::unique_ptr<Connection> Connect(const std::wstring& name) {
  mojo::NamedChannelOptions options;
  options.server_name = name;
  mojo::PlatformChannelEndpoint endpoint = mojo::ConnectToNamedServer(options);
  if (!endpoint.is_valid()) {
    return nullptr;
  }
  auto connection = std::make_unique<Connection>();
  connection->pipe = connection->peer.Connect(std::move(endpoint));
  if (!connection->pipe) {
    return nullptr;
  }
  return connection;
}

// Counts one call's states and takes its completion.
class Observer : public updater::mojom::StateChangeObserver {
 public:
  // A null state is still counted, but leaves the last app id as it was.
  void OnStateChange(std::unique_ptr<updater::UpdateState> state) override {
    ++states;
    if (state) {
      last_app_id = state->app_id;
    }
  }
  void OnComplete(Result result) override {
    completion = static_cast<int>(result);
    // The closure is moved out before it runs, so a second completion would change the stored
    // result but not quit again.
    if (done) {
      std::move(done).Run();
    }
  }
  int states = 0;
  std::string last_app_id;
  // Stays empty when the channel closes without a completion, which Observe writes as "none".
  std::optional<int> completion;
  base::OnceClosure done;
};

// Waits for the observer channel of a call to complete or close.
std::string Observe(mojo::PendingReceiverEndpoint pending) {
  // The service may answer a call without an observer channel; there is nothing to wait for then.
  if (!pending.pipe()) {
    return "no-observer";
  }
  Observer observer;
  // Observe is called from a reply, that is, from inside the loop that Caller::Wait is running.
  // Without nestable tasks this inner loop would not get the observer's messages and would not
  // end.
  base::RunLoop loop(base::RunLoop::Type::kNestableTasksAllowed);
  observer.done = loop.MakeQuitCallback();
  mojo::Receiver<updater::mojom::StateChangeObserver> receiver(
      &observer, std::move(pending));
  // The loop ends on completion or on a closed channel, whichever comes first.
  receiver.set_disconnect_handler(loop.MakeQuitCallback());
  loop.Run();
  // Two states for "{app-update}" followed by a close without completion give "states=2
  // app={app-update} complete=none".
  return "states=" + std::to_string(observer.states) +
         " app=" + observer.last_app_id + " complete=" +
         (observer.completion ? std::to_string(*observer.completion)
                              : std::string("none"));
}

// Makes calls one after the other, each once the one before has answered,
// and writes one line per answer.
class Caller {
 public:
  explicit Caller(const base::FilePath& out_path) : out_(out_path) {}

  std::ostringstream& out() { return out_; }
  bool disconnected() const { return disconnected_; }

  // Runs `call` with a quit closure and waits for it. A dropped connection
  // drops its replies: it ends the wait too.
  template <typename Call>
  void Wait(Call call) {
    // Each call gets a loop of its own, and the disconnect closure is pointed at it before the
    // call is made, so a drop during the call already finds the right loop to quit.
    base::RunLoop loop;
    quit_on_disconnect_ = loop.MakeQuitCallback();
    call(loop.MakeQuitCallback());
    loop.Run();
  }
  // The reply holds raw pointers to out_ and to the name, so this object must outlive it and the
  // name must be a string literal or live as long. The line is written before the quit, so it is
  // there when Wait returns.
  base::OnceCallback<void(const std::string&)> TextReply(
      const char* name,
      base::OnceClosure quit) {
    return base::BindOnce(
        [](std::ostringstream* out, const char* name, base::OnceClosure quit,
           const std::string& text) {
          *out << name << " " << text << "\n";
          std::move(quit).Run();
        },
        &out_, name, std::move(quit));
  }
  // Like TextReply, for calls that answer with a number: the line is the name, a space and the
  // result in decimal.
  base::OnceCallback<void(int32_t)> ResultReply(const char* name,
                                                base::OnceClosure quit) {
    return base::BindOnce(
        [](std::ostringstream* out, const char* name, base::OnceClosure quit,
           int32_t result) {
          *out << name << " " << result << "\n";
          std::move(quit).Run();
        },
        &out_, name, std::move(quit));
  }
  // The answer brings the channel on which the call's progress will arrive. Observe follows it to
  // its end in a nested loop, and only then does the outer Wait quit, so the next call starts
  // after this one is completely over.
  base::OnceCallback<void(mojo::PendingReceiverEndpoint)> ObserverReply(
      const char* name,
      base::OnceClosure quit) {
    return base::BindOnce(
        [](std::ostringstream* out, const char* name, base::OnceClosure quit,
           mojo::PendingReceiverEndpoint pending) {
          *out << name << " " << Observe(std::move(pending)) << "\n";
          std::move(quit).Run();
        },
        &out_, name, std::move(quit));
  }
  // Binds the addresses of the two members rather than their values, so one handler set at the
  // start quits whichever loop Wait entered last. The test for null covers a drop before the first
  // Wait.
  base::OnceClosure OnDisconnect() {
    return base::BindOnce(
        [](bool* out, base::RepeatingClosure* quit) {
          *out = true;
          if (*quit) {
            quit->Run();
          }
        },
        &disconnected_, &quit_on_disconnect_);
  }

 private:
  Output out_;
  // Once set it is not cleared, so the closing line of OUT reports a drop on either of the two
  // links.
  bool disconnected_ = false;
  base::RepeatingClosure quit_on_disconnect_;
};

// The remote works over the connection's pipe, so it should go before the connection. RunCalls and
// RunAdministratorOnly reset the two in that order, and MakerLink gets it from the order of its
// members.
std::unique_ptr<mojo::Remote<updater::mojom::UpdateService>> UpdateServiceOver(
    const Connection& connection) {
  return std::make_unique<mojo::Remote<updater::mojom::UpdateService>>(
      mojo::PendingRemoteEndpoint(connection.pipe, 0));
}

// The maker's service, reached by a connection of its own, and its two
// calls, each with one entry.
struct MakerLink {
  void SetPrefs(Caller& caller) {
    // The lambda may capture locals by reference because Wait does not return before the call has
    // answered or the connection has dropped.
    caller.Wait([&](base::OnceClosure q) {
      base::Value::Dict prefs;
      prefs.Set("key", "value");
      (*remote)->SetPrefs(std::move(prefs),
                          caller.ResultReply("SetPrefs", std::move(q)));
    });
  }
  void SendLogMessages(Caller& caller) {
    caller.Wait([&](base::OnceClosure q) {
      base::Value::List messages;
      messages.Append(base::Value("message"));
      (*remote)->SendLogMessages(
          std::move(messages),
          caller.ResultReply("SendLogMessages", std::move(q)));
    });
  }

  // Declared before the remote, so it is destroyed after it.
  std::unique_ptr<Connection> connection;
  std::unique_ptr<mojo::Remote<ferrow::mojom::FerrowUpdateService>> remote;
};

// The IPC core keeps one connection between two processes, so the maker's
// server is reached once the update service's link is gone; null when it
// cannot be reached.
std::unique_ptr<MakerLink> ConnectToMaker(UpdaterScope scope, Caller& caller) {
  auto link = std::make_unique<MakerLink>();
  link->connection = Connect(updater::GetFerrowServerName(scope));
  if (!link->connection) {
    return nullptr;
  }
  link->remote =
      std::make_unique<mojo::Remote<ferrow::mojom::FerrowUpdateService>>(
          mojo::PendingRemoteEndpoint(link->connection->pipe, 0));
  // The same caller serves both links one after the other, so a drop here ends its current wait
  // just as one on the first link did.
  link->remote->set_disconnect_handler(caller.OnDisconnect());
  return link;
}

int RunCalls(UpdaterScope scope, const base::FilePath& out_path) {
  std::unique_ptr<Connection> update =
      Connect(updater::GetUpdateServiceServerName(scope));
  // No Caller exists yet, so this exit leaves no OUT file at all; the later one, for the maker's
  // server, still writes the lines gathered so far.
  if (!update) {
    return 2;
  }
  std::unique_ptr<mojo::Remote<updater::mojom::UpdateService>> service =
      UpdateServiceOver(*update);
  Caller caller(out_path);
  std::ostringstream& out = caller.out();
  auto wait = [&](auto call) { caller.Wait(call); };
  auto text_reply = [&](const char* name, base::OnceClosure quit) {
    return caller.TextReply(name, std::move(quit));
  };
  auto result_reply = [&](const char* name, base::OnceClosure quit) {
    return caller.ResultReply(name, std::move(quit));
  };
  auto observer_reply = [&](const char* name, base::OnceClosure quit) {
    return caller.ObserverReply(name, std::move(quit));
  };
  service->set_disconnect_handler(caller.OnDisconnect());

  // RegisterApp and Install each send a copy of this request, so it stays intact for both.
  updater::RegistrationRequest registration;
  registration.app_id = "{stub-test-app}";
  registration.version = "1.0";

  // From here on each wait makes one call and returns after its answer, so the lines in OUT follow
  // the order of the calls.
  wait([&](base::OnceClosure q) {
    (*service)->GetVersion(text_reply("GetVersion", std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->FetchPolicies(22, result_reply("FetchPolicies", std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->RegisterApp(
        std::make_unique<updater::RegistrationRequest>(registration),
        result_reply("RegisterApp", std::move(q)));
  });
  // Writes the count and then each app as id=version: two apps give a line such as "GetAppStates 2
  // a=1.0 b=2.0".
  wait([&](base::OnceClosure q) {
    (*service)->GetAppStates(base::BindOnce(
        [](std::ostringstream* out, base::OnceClosure quit,
           std::vector<updater::AppState> states) {
          *out << "GetAppStates " << states.size();
          for (const auto& state : states) {
            *out << " " << state.app_id << "=" << state.version;
          }
          *out << "\n";
          std::move(quit).Run();
        },
        &out, std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->RunPeriodicTasks(base::BindOnce(
        [](std::ostringstream* out, base::OnceClosure quit) {
          *out << "RunPeriodicTasks done\n";
          std::move(quit).Run();
        },
        &out, std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->UpdateAll(observer_reply("UpdateAll", std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->Update("{app-update}", "index", Priority::kBackground,
                       Policy::kAllowed, false, std::string("de"),
                       observer_reply("Update", std::move(q)));
  });
  // Update once more, with the other policy value, the flag set and no language, so the optional
  // argument is sent both filled and empty. Its own name in OUT tells the two answers apart.
  wait([&](base::OnceClosure q) {
    (*service)->Update("{app-check}", "index", Priority::kBackground,
                       Policy::kNotAllowed, true, std::nullopt,
                       observer_reply("UpdateCheckOnly", std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->Install(
        std::make_unique<updater::RegistrationRequest>(registration), "data",
        "index", Priority::kForeground, std::string("fr"),
        observer_reply("Install", std::move(q)));
  });
  (*service)->CancelInstalls("{app-cancel}");
  // The cancel just above has no reply, so it is not waited for and leaves no line of its own;
  // this next call keeps the connection in use after it.
  wait([&](base::OnceClosure q) {
    (*service)->RunInstaller("{app-run}", base::FilePath(L"C:\\x\\setup.exe"),
                             "--args", "data", "settings", std::nullopt,
                             observer_reply("RunInstaller", std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->CheckForUpdate("{app-check2}", Priority::kForeground,
                               Policy::kAllowed, std::nullopt,
                               observer_reply("CheckForUpdate", std::move(q)));
  });
  // A null state is legal here and is written as "none", so it can be told from an empty version.
  wait([&](base::OnceClosure q) {
    (*service)->GetUpdaterState(base::BindOnce(
        [](std::ostringstream* out, base::OnceClosure quit,
           std::unique_ptr<updater::UpdaterState> state) {
          *out << "GetUpdaterState "
               << (state ? state->updater_version : std::string("none"))
               << "\n";
          std::move(quit).Run();
        },
        &out, std::move(q)));
  });
  wait([&](base::OnceClosure q) {
    (*service)->GetPoliciesJson(text_reply("GetPoliciesJson", std::move(q)));
  });
  service.reset();
  update.reset();
  std::unique_ptr<MakerLink> maker = ConnectToMaker(scope, caller);
  if (!maker) {
    return 2;
  }
  maker->SetPrefs(caller);
  maker->SendLogMessages(caller);
  // The last line says whether a connection was lost at any point of the run; a lost one does not
  // change the exit code.
  out << (caller.disconnected() ? "disconnected\n" : "end\n");
  return 0;
}

int RunAdministratorOnly(UpdaterScope scope, const base::FilePath& out_path) {
  std::unique_ptr<Connection> update =
      Connect(updater::GetUpdateServiceServerName(scope));
  if (!update) {
    return 2;
  }
  std::unique_ptr<mojo::Remote<updater::mojom::UpdateService>> service =
      UpdateServiceOver(*update);
  Caller caller(out_path);
  service->set_disconnect_handler(caller.OnDisconnect());
  updater::RegistrationRequest registration;
  registration.app_id = "{admin-only-app}";
  registration.version = "1.0";
  // One call for each of the update service's entries, found by its mojo name. The lambdas hold
  // references to the service, the registration and the caller, so none may run after the service
  // is reset below.
  const auto update_calls =
      std::map<std::string_view, std::function<void(base::OnceClosure)>>{
          {"CancelInstalls",
           [&](base::OnceClosure q) {
             // No reply: a GetVersion after it on the same connection
             // answers once the cancel has been handled.
             (*service)->CancelInstalls("{admin-only-app}");
             (*service)->GetVersion(base::BindOnce(
                 [](std::ostringstream* out, base::OnceClosure quit,
                    const std::string&) {
                   *out << "CancelInstalls sent\n";
                   std::move(quit).Run();
                 },
                 &caller.out(), std::move(q)));
           }},
          {"RegisterApp",
           [&](base::OnceClosure q) {
             (*service)->RegisterApp(
                 std::make_unique<updater::RegistrationRequest>(registration),
                 caller.ResultReply("RegisterApp", std::move(q)));
           }},
          {"Install",
           [&](base::OnceClosure q) {
             (*service)->Install(
                 std::make_unique<updater::RegistrationRequest>(registration),
                 "", "", Priority::kForeground, std::nullopt,
                 caller.ObserverReply("Install", std::move(q)));
           }},
          {"RunInstaller",
           [&](base::OnceClosure q) {
             (*service)->RunInstaller(
                 "{admin-only-app}", base::FilePath(L"C:\\x\\setup.exe"), "",
                 "", "", std::nullopt,
                 caller.ObserverReply("RunInstaller", std::move(q)));
           }},
      };
  // Names that the map does not know are kept for later, because the maker's server can be reached
  // only after this link is gone.
  std::vector<std::string_view> maker_entries;
  for (const auto& entry : updater::test::kAdministratorOnlyEntries) {
    // Rows that exist only as COM entries have nothing to call here. Of the table's eight rows two
    // are skipped, four are called in this loop and two wait for the maker's link.
    if (!entry.mojo_entry) {
      continue;
    }
    const auto call = update_calls.find(entry.mojo_entry);
    if (call != update_calls.end()) {
      caller.Wait(call->second);
    } else {
      maker_entries.push_back(entry.mojo_entry);
    }
  }
  service.reset();
  update.reset();
  std::unique_ptr<MakerLink> maker = ConnectToMaker(scope, caller);
  if (!maker) {
    return 2;
  }
  for (const std::string_view entry : maker_entries) {
    if (entry == "SetPrefs") {
      maker->SetPrefs(caller);
    } else if (entry == "SendLogMessages") {
      maker->SendLogMessages(caller);
    } else {
      // A row added to the table without a call in this program ends up here and leaves a visible
      // line instead of being passed over in silence.
      caller.out() << entry << " unknown\n";
    }
  }
  caller.out() << (caller.disconnected() ? "disconnected\n" : "end\n");
  return 0;
}

int RunVersion(UpdaterScope scope, const base::FilePath& out_path) {
  // A server that is starting has no pipe yet: ask again until it listens,
  // for at most a minute.
  std::unique_ptr<Connection> connection;
  // Each failed attempt is followed by 100 ms of sleep, so 600 of them sleep for 60 seconds, and
  // the time spent in Connect comes on top. The first success ends the loop through its condition.
  for (int attempt = 0; attempt < 600 && !connection; ++attempt) {
    connection = Connect(updater::GetUpdateServiceServerName(scope));
    if (!connection) {
      ::Sleep(100);
    }
  }
  if (!connection) {
    return 2;
  }
  mojo::Remote<updater::mojom::UpdateService> service(
      mojo::PendingRemoteEndpoint(connection->pipe, 0));
  Output out(out_path);
  base::RunLoop loop;
  // The handler and the reply below quit the same loop, so a server that goes away before it
  // answers produces a line instead of an endless wait. Both outcomes exit with 0, and OUT tells
  // them apart.
  service.set_disconnect_handler(base::BindOnce(
      [](std::ostringstream* out, base::OnceClosure quit) {
        *out << "disconnected\n";
        std::move(quit).Run();
      },
      &out, loop.MakeQuitCallback()));
  service->GetVersion(base::BindOnce(
      [](std::ostringstream* out, base::OnceClosure quit,
         const std::string& version) {
        *out << "GetVersion " << version << "\n";
        std::move(quit).Run();
      },
      &out, loop.MakeQuitCallback()));
  loop.Run();
  return 0;
}

int RunInternal(UpdaterScope scope, const base::FilePath& out_path) {
  std::unique_ptr<Connection> connection =
      Connect(updater::GetUpdateServiceInternalServerName(scope));
  if (!connection) {
    return 2;
  }
  mojo::Remote<updater::mojom::UpdateServiceInternal> internal(
      mojo::PendingRemoteEndpoint(connection->pipe, 0));
  Output out(out_path);
  for (const char* name : {"Run", "Hello"}) {
    // A RunLoop can run only once, so each of the two calls gets a new one, and the disconnect
    // handler is set again to quit the loop of the current round.
    base::RunLoop loop;
    internal.set_disconnect_handler(base::BindOnce(
        [](std::ostringstream* out, base::OnceClosure quit) {
          *out << "disconnected\n";
          std::move(quit).Run();
        },
        &out, loop.MakeQuitCallback()));
    auto reply = base::BindOnce(
        [](std::ostringstream* out, const char* name, base::OnceClosure quit) {
          *out << name << " done\n";
          std::move(quit).Run();
        },
        &out, name, loop.MakeQuitCallback());
    // Both methods answer without a value, so one reply type serves either, and the name alone
    // picks the method.
    if (std::string_view(name) == "Run") {
      internal->Run(std::move(reply));
    } else {
      internal->Hello(std::move(reply));
    }
    loop.Run();
  }
  return 0;
}

// A valid GetVersion with `request_id`.
mojo::Message Probe(uint64_t request_id) {
  mojo::Message probe = updater::mojom::BuildEmptyRequest(
      updater::mojom::update_service_ordinals::kGetVersion);
  // AwaitReply recognizes the answer by this id, so it must differ from that of other requests
  // sent on the same pipe.
  probe.set_request_id(request_id);
  return probe;
}

bool WriteBytes(mojo::MojoHandle pipe, const uint8_t* data, size_t size) {
  // The explicit length carries zero bytes through; a plain C string would end at the first of
  // them.
  return mojo::test::WriteText(
      pipe, std::string_view(reinterpret_cast<const char*>(data), size));
}

// Reads until a message with `request_id` came (true) or the pipe closed
// (false).
bool AwaitReply(mojo::MojoHandle pipe, uint64_t request_id) {
  // Messages with another id, such as an answer to the damaged request itself, are read and
  // dropped until the wanted one comes.
  for (;;) {
    // Blocks until there is something to read. A result other than OK means that no answer can
    // come any more and counts as closed.
    if (mojo::Wait(pipe, mojo::MOJO_HANDLE_SIGNAL_READABLE) !=
        mojo::MOJO_RESULT_OK) {
      return false;
    }
    mojo::MojoMessageHandle handle = 0;
    if (mojo::MojoReadMessage(pipe, nullptr, &handle) != mojo::MOJO_RESULT_OK) {
      return false;
    }
    mojo::Message message = mojo::Message::CreateFromMessageHandle(&handle);
    // The length is tested before the id, so that a message of fewer than 24 bytes is skipped
    // without its header being looked at.
    if (!message.IsNull() && message.data_num_bytes() >= 24 &&
        message.request_id() == request_id) {
      return true;
    }
  }
}

// A valid request as raw bytes, and which of the two servers it is meant for: true for the
// maker's, false for the update service's.
struct Seed {
  bool maker;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> BytesOf(mojo::Message message, uint64_t request_id) {
  // An id of 0 leaves the message as it was built, which is what CancelInstalls needs, as it has
  // no reply.
  if (request_id) {
    message.set_request_id(request_id);
  }
  // The bytes are copied out because the message goes when this function returns.
  return {message.data(), message.data() + message.data_num_bytes()};
}

std::vector<Seed> Seeds() {
  namespace ord = updater::mojom::update_service_ordinals;
  updater::RegistrationRequest registration;
  registration.app_id = "{mutated-app}";
  registration.version = "1.2.3.4";
  registration.ap = "ap";
  registration.cohort = "cohort";
  // A dictionary inside a dictionary, and below a list of mixed values, so that the damage can
  // also fall on nested data.
  base::Value::Dict inner;
  inner.Set("key", "value");
  base::Value::Dict prefs;
  prefs.Set("zel_policies", std::move(inner));
  base::Value::Dict second;
  second.Set("two", 2);
  base::Value::List messages;
  messages.Append(base::Value("one"));
  messages.Append(base::Value(std::move(second)));
  // Fifteen seeds in all: six requests without arguments, seven with arguments and two for the
  // maker's server. RunMutations goes through them in turn, so round 15 takes the first one again.
  std::vector<Seed> seeds;
  for (uint32_t ordinal :
       {ord::kGetVersion, ord::kGetAppStates, ord::kRunPeriodicTasks,
        ord::kUpdateAll, ord::kGetUpdaterState, ord::kGetPoliciesJson}) {
    seeds.push_back(
        {false, BytesOf(updater::mojom::BuildEmptyRequest(ordinal), 7)});
  }
  seeds.push_back(
      {false, BytesOf(updater::mojom::BuildFetchPoliciesRequest(18), 7)});
  seeds.push_back(
      {false,
       BytesOf(updater::mojom::BuildRegisterAppRequest(registration), 7)});
  seeds.push_back({false, BytesOf(updater::mojom::BuildUpdateRequest(
                                      "{app}", "index", Priority::kForeground,
                                      Policy::kAllowed, true, "en"),
                                  7)});
  seeds.push_back({false, BytesOf(updater::mojom::BuildInstallRequest(
                                      registration, "data", "index",
                                      Priority::kBackground, std::nullopt),
                                  7)});
  seeds.push_back(
      {false, BytesOf(updater::mojom::BuildCancelInstallsRequest("{app}"), 0)});
  seeds.push_back({false, BytesOf(updater::mojom::BuildRunInstallerRequest(
                                      "{app}", base::FilePath(L"C:\\a.exe"),
                                      "args", "data", "settings", "en"),
                                  7)});
  seeds.push_back({false, BytesOf(updater::mojom::BuildCheckForUpdateRequest(
                                      "{app}", Priority::kForeground,
                                      Policy::kNotAllowed, std::nullopt),
                                  7)});
  seeds.push_back(
      {true, BytesOf(ferrow::mojom::BuildSetPrefsRequest(prefs), 7)});
  seeds.push_back(
      {true, BytesOf(ferrow::mojom::BuildSendLogMessagesRequest(messages), 7)});
  return seeds;
}

// One seeded damage: flipped bits, overwritten words, a cut or a grown tail.
std::vector<uint8_t> Damage(std::vector<uint8_t> bytes, std::mt19937& random) {
  const int kind = std::uniform_int_distribution<int>(0, 4)(random);
  // Yields an index from 0 to size - 1. The size must not be 0, since size - 1 would wrap round to
  // the largest value; the seeds meet this because none is empty.
  auto at = [&](size_t size) {
    return std::uniform_int_distribution<size_t>(0, size - 1)(random);
  };
  switch (kind) {
    case 0:
      // Flips one to four bits, each in a byte picked at random. Two flips of the same bit cancel
      // out, so a copy may come out unchanged.
      for (size_t i = 0, n = 1 + at(4); i < n; ++i) {
        bytes[at(bytes.size())] ^= static_cast<uint8_t>(1u << at(8));
      }
      break;
    case 1: {
      // Picks a whole aligned word: with 50 bytes there are 12 words, the index runs from 0 to 11
      // and the offset from 0 to 44, so the four bytes written end at 48 at most.
      const size_t offset = at(bytes.size() / 4) * 4;
      // Values at the edges of signed and unsigned 32-bit numbers, the message's own length and
      // one random word, likely to upset fields that hold sizes, counts or offsets.
      const uint32_t values[] = {0,
                                 1,
                                 0x7FFFFFFF,
                                 0xFFFFFFFF,
                                 0x80000000,
                                 static_cast<uint32_t>(bytes.size()),
                                 static_cast<uint32_t>(random())};
      const uint32_t value = values[at(std::size(values))];
      if (offset + 4 <= bytes.size()) {
        memcpy(&bytes[offset], &value, 4);
      }
      break;
    }
    case 2:
      // The new length is 0 to size - 1, so at least one byte is always lost and the message may
      // become empty.
      bytes.resize(at(bytes.size()));
      break;
    case 3:
      // Appends 1 to 64 random bytes, so the data runs on past the end of the valid request.
      for (size_t i = 0, n = 1 + at(64); i < n; ++i) {
        bytes.push_back(static_cast<uint8_t>(random()));
      }
      break;
    default:
      // Kind 4 overwrites a single byte, now and then with the value it already had.
      bytes[at(bytes.size())] = static_cast<uint8_t>(random());
      break;
  }
  return bytes;
}

int RunMutations(UpdaterScope scope,
                 uint32_t seed,
                 int count,
                 const base::FilePath& out_path) {
  const std::vector<Seed> seeds = Seeds();
  // One generator runs through all rounds, so the damage in a round depends on the seed and on the
  // rounds before it. To repeat a late round, run again with the same seed and at least as many
  // rounds.
  std::mt19937 random(seed);
  Output out(out_path);
  for (int i = 0; i < count; ++i) {
    const Seed& original = seeds[i % seeds.size()];
    const std::vector<uint8_t> damaged = Damage(original.bytes, random);
    // Each round has a connection of its own, because the server may close one that carried
    // damaged bytes, and that must not touch the next round.
    std::unique_ptr<Connection> connection =
        Connect(original.maker ? updater::GetFerrowServerName(scope)
                               : updater::GetUpdateServiceServerName(scope));
    if (!connection) {
      // A server that can no longer be reached ends the run; the rounds written so far still go to
      // OUT.
      out << i << " unreachable\n";
      return 2;
    }
    // The maker's pipe gets a valid request of its own as the probe.
    mojo::Message probe =
        original.maker
            ? ferrow::mojom::BuildSendLogMessagesRequest(base::Value::List())
            : Probe(0);
    // Replaces the id given above with one per round: round 3 uses 0x5EED0003. It differs from the
    // 7 of the seeds, so an answer to a request whose id survived the damage is not taken for the
    // probe's.
    probe.set_request_id(0x5EED0000u + i);
    // The probe is sent only if the damaged bytes could be written; when either write fails the
    // round counts as closed without waiting for an answer.
    const bool written =
        WriteBytes(connection->pipe, damaged.data(), damaged.size()) &&
        WriteBytes(connection->pipe, probe.data(), probe.data_num_bytes());
    const bool answered =
        written && AwaitReply(connection->pipe, 0x5EED0000u + i);
    out << i << (answered ? " answered\n" : " closed\n");
    // No remote took over this pipe, so it is closed by hand.
    mojo::MojoClose(connection->pipe);
  }
  // Still serving.
  std::unique_ptr<Connection> last =
      Connect(updater::GetUpdateServiceServerName(scope));
  if (!last) {
    out << "final unreachable\n";
    return 2;
  }
  mojo::Message probe = Probe(1);
  const bool answered =
      WriteBytes(last->pipe, probe.data(), probe.data_num_bytes()) &&
      AwaitReply(last->pipe, 1);
  // Either verdict exits with 0, so whoever runs this must read the last line of OUT to learn
  // whether the server still answers.
  out << (answered ? "final answered\n" : "final closed\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  base::CommandLine::Init(0, nullptr);
  // The run loops of the modes below need this thread's executor, so it is created before them and
  // lives until the program ends.
  base::SingleThreadTaskExecutor executor;
  mojo::test::InitIpcForTesting();
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == L"calls") {
    // In each mode the word "system" picks the system scope, and anything else counts as user.
    return RunCalls(
        args[1] == L"system" ? UpdaterScope::kSystem : UpdaterScope::kUser,
        base::FilePath(args[2]));
  }
  if (args.size() == 3 && args[0] == L"admin-only") {
    return RunAdministratorOnly(
        args[1] == L"system" ? UpdaterScope::kSystem : UpdaterScope::kUser,
        base::FilePath(args[2]));
  }
  if (args.size() == 3 && args[0] == L"version") {
    return RunVersion(
        args[1] == L"system" ? UpdaterScope::kSystem : UpdaterScope::kUser,
        base::FilePath(args[2]));
  }
  if (args.size() == 3 && args[0] == L"internal") {
    return RunInternal(
        args[1] == L"system" ? UpdaterScope::kSystem : UpdaterScope::kUser,
        base::FilePath(args[2]));
  }
  if (args.size() == 5 && args[0] == L"mutate") {
    return RunMutations(
        args[1] == L"system" ? UpdaterScope::kSystem : UpdaterScope::kUser,
        static_cast<uint32_t>(std::stoul(args[2])), std::stoi(args[3]),
        base::FilePath(args[4]));
  }
  // An unknown mode or a wrong number of arguments gives 1, apart from the 2 for a server that
  // cannot be reached.
  return 1;
}
