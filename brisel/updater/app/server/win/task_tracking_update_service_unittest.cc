// The task-tracking wrappers: each operation counts one task started when
// it is called and completed right after its reply ran, with the reply's
// values unchanged; CancelInstalls, which has no reply, ends with the call.
#include "brisel/updater/app/server/win/task_tracking_update_service.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Keeps the reply of the last call, bound to its answer, until the test
// runs it.
class HeldReplyService : public UpdateService {
 public:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    // The version is bound now and handed over only when the test runs the reply, which leaves a
    // gap in which the test can see the task started but not completed.
    Hold(std::move(callback), base::Version("1.2.3"));
  }
  void FetchPolicies(int reason,
                     base::OnceCallback<void(int)> callback) override {
    // Answers from the argument, so the reply shows that the wrapper passed the reason on: 21 in
    // the table below comes back as 22.
    Hold(std::move(callback), reason + 1);
  }
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int)> callback) override {
    // The int replies differ from one operation to the next (7 here, 3 and 4 further down), so a
    // wrapper member that forwarded to the wrong one would show in the noted value.
    Hold(std::move(callback), 7);
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    // Two default states; the test notes only the size of the vector, 2.
    Hold(std::move(callback), std::vector<AppState>(2));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    // Stored without Hold, as a closure takes no value that would have to be bound.
    held_ = std::move(callback);
  }
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override {
    Hold(std::move(callback), Result::kSuccess);
  }
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy_same_version_update,
              const std::string& language,
              StateChangeCallback state_update,
              Callback callback) override {
    Hold(std::move(callback), Result::kSuccess);
  }
  void UpdateAll(StateChangeCallback state_update, Callback callback) override {
    Hold(std::move(callback), Result::kSuccess);
  }
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               Priority priority,
               const std::string& language,
               StateChangeCallback state_update,
               Callback callback) override {
    Hold(std::move(callback), Result::kSuccess);
  }
  void CancelInstalls(const std::string& app_id) override {
    // Leaves held_ alone, so has_held_reply() stays false after this call on a fresh service.
    canceled_ = app_id;
  }
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Callback callback) override {
    Hold(std::move(callback), Result::kSuccess);
  }
  void FerrowSetPrefs(base::Value prefs,
                      base::OnceCallback<void(int)> callback) override {
    Hold(std::move(callback), 3);
  }
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override {
    Hold(std::move(callback), 4);
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override {
    Hold(std::move(callback), UpdaterState());
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    Hold(std::move(callback), std::string("{}"));
  }

  bool has_held_reply() const { return !held_.is_null(); }
  // Running a once callback consumes it and leaves held_ null. A later has_held_reply() is
  // therefore true only if another call has stored a reply since. There must be a held reply when
  // this is called.
  void RunHeldReply() { std::move(held_).Run(); }
  const std::string& canceled() const { return canceled_; }

 private:
  ~HeldReplyService() override = default;

  // Binds the answer to the reply, which turns replies of different signatures into one closure
  // type that held_ can store. The value is owned by that closure, so a reply that takes a const
  // reference still has something to refer to when it runs later.
  template <typename Callback, typename Value>
  void Hold(Callback callback, Value value) {
    held_ = base::BindOnce(std::move(callback), std::move(value));
  }

  // Room for one reply: a second call before RunHeldReply replaces the first, so the tests run
  // each reply before they make the next call.
  base::OnceClosure held_;
  std::string canceled_;
};

using Note = std::function<void(std::string)>;

// Replies that note the value they are given.
UpdateService::Callback NoteResult(Note note) {
  // The note is bound as an argument because base::BindOnce does not take a lambda with captures.
  // The result is an enumeration and is noted as its number, so kSuccess is expected as "0" in the
  // table.
  return base::BindOnce(
      [](Note note, UpdateService::Result result) {
        note(std::to_string(static_cast<int>(result)));
      },
      std::move(note));
}
base::OnceCallback<void(int)> NoteInt(Note note) {
  return base::BindOnce(
      [](Note note, int value) { note(std::to_string(value)); },
      std::move(note));
}

// Puts the wrapper over a HeldReplyService and records both closures in events_, where the tests
// also add the replies, so that one list shows the order of all three. service_ must be declared
// before tracking_, whose initializer uses it. The closures hold the fixture unretained, so they
// may run only while the test object lives.
class TaskTrackingUpdateServiceTest : public ::testing::Test {
 protected:
  TaskTrackingUpdateServiceTest()
      : service_(base::MakeSharedRef<HeldReplyService>()),
        tracking_(base::MakeSharedRef<TaskTrackingUpdateService>(
            service_,
            base::BindRepeating(&TaskTrackingUpdateServiceTest::Note,
                                base::Unretained(this),
                                "started"),
            base::BindRepeating(&TaskTrackingUpdateServiceTest::Note,
                                base::Unretained(this),
                                "completed"))) {}

  void Note(const char* event) { events_.push_back(event); }

  base::SharedRef<HeldReplyService> service_;
  base::SharedRef<TaskTrackingUpdateService> tracking_;
  std::vector<std::string> events_;
};

// Runs each operation that has a reply through the wrapper and checks the events twice: after the
// call, and after the held reply has run. A completed closure run too early would show in the
// first check, a changed reply value or a wrong order in the second.
TEST_F(TaskTrackingUpdateServiceTest, EveryReplyEndsItsTask) {
  using Events = std::vector<std::string>;
  // Each call's reply notes what it was given.
  struct Case {
    const char* name;
    // Takes the interface, so the calls go through the virtual members as a client's would. The
    // note type is written out because inside the fixture the name Note finds the method, not the
    // alias above.
    std::function<void(UpdateService&, std::function<void(std::string)>)> call;
    // The text the reply should note, without the "reply " that the loop puts in front of it.
    const char* reply;
  };
  // A null callback, which serves because HeldReplyService ignores its state_update. The lambdas
  // that pass it capture it by reference, so it has to outlive the table; each call gets a copy.
  const UpdateService::StateChangeCallback no_states;
  const Case cases[] = {
      {"GetVersion",
       [](UpdateService& s, auto note) {
         s.GetVersion(
             base::BindOnce([](decltype(note) note,
                               const base::Version& v) { note(v.GetString()); },
                            note));
       },
       "1.2.3"},
      {"FetchPolicies",
       [](UpdateService& s, auto note) { s.FetchPolicies(21, NoteInt(note)); },
       "22"},
      {"RegisterApp",
       [](UpdateService& s, auto note) {
         s.RegisterApp(RegistrationRequest(), NoteInt(note));
       },
       "7"},
      {"GetAppStates",
       [](UpdateService& s, auto note) {
         s.GetAppStates(base::BindOnce(
             [](decltype(note) note, const std::vector<AppState>& states) {
               // Notes the count in place of the states, which is enough to tell the held vector
               // of two from an empty one.
               note(std::to_string(states.size()));
             },
             note));
       },
       "2"},
      {"RunPeriodicTasks",
       [](UpdateService& s, auto note) {
         // There is no value to check, so a fixed word shows that the reply ran.
         s.RunPeriodicTasks(
             base::BindOnce([](decltype(note) note) { note("done"); }, note));
       },
       "done"},
      {"CheckForUpdate",
       [&](UpdateService& s, auto note) {
         s.CheckForUpdate("app", UpdateService::Priority::kForeground,
                          UpdateService::PolicySameVersionUpdate::kNotAllowed,
                          "", no_states, NoteResult(note));
       },
       "0"},
      {"Update",
       [&](UpdateService& s, auto note) {
         s.Update("app", "", UpdateService::Priority::kForeground,
                  UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
                  no_states, NoteResult(note));
       },
       "0"},
      {"UpdateAll",
       [&](UpdateService& s, auto note) {
         s.UpdateAll(no_states, NoteResult(note));
       },
       "0"},
      {"Install",
       [&](UpdateService& s, auto note) {
         s.Install(RegistrationRequest(), "", "",
                   UpdateService::Priority::kForeground, "", no_states,
                   NoteResult(note));
       },
       "0"},
      {"RunInstaller",
       [&](UpdateService& s, auto note) {
         // The path is only passed along; HeldReplyService does not open it, so no such file has
         // to exist.
         s.RunInstaller("app", base::FilePath(L"C:\\setup.exe"), "", "", "", "",
                        no_states, NoteResult(note));
       },
       "0"},
      {"FerrowSetPrefs",
       [](UpdateService& s, auto note) {
         s.FerrowSetPrefs(base::Value(base::Value::Dict()), NoteInt(note));
       },
       "3"},
      {"FerrowSendLogMessages",
       [](UpdateService& s, auto note) {
         s.FerrowSendLogMessages(base::Value(base::Value::List()),
                                 NoteInt(note));
       },
       "4"},
      {"GetUpdaterState",
       [](UpdateService& s, auto note) {
         // Notes a fixed word, so this case checks that the reply runs and when, not what the
         // state holds.
         s.GetUpdaterState(base::BindOnce(
             [](decltype(note) note, const UpdaterState&) { note("state"); },
             note));
       },
       "state"},
      {"GetPoliciesJson",
       [](UpdateService& s, auto note) {
         s.GetPoliciesJson(base::BindOnce(
             [](decltype(note) note, const std::string& json) { note(json); },
             note));
       },
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the events of the case before have to go first.
    events_.clear();
    // The note adds to the same list as the two closures. For FetchPolicies the list grows from
    // "started" to "started", "reply 22", "completed".
    c.call(*tracking_,
           [this](std::string value) { events_.push_back("reply " + value); });
    // The reply is still held here, so a "completed" at this point would mean that the task ended
    // with the call and not with its reply.
    EXPECT_EQ(events_, Events({"started"}));
    // An assertion that stops the test, since the next step would otherwise run a null callback.
    ASSERT_TRUE(service_->has_held_reply());
    service_->RunHeldReply();
    // Compares the whole list, so a closure that ran twice fails as surely as one that ran late or
    // not at all.
    EXPECT_EQ(events_, Events({"started", std::string("reply ") + c.reply,
                               "completed"}));
  }
}

TEST_F(TaskTrackingUpdateServiceTest, CancelInstallsEndsWithTheCall) {
  tracking_->CancelInstalls("app-one");
  // Shows that the id reached the wrapped service; the two closures alone would also run if the
  // call were not forwarded.
  EXPECT_EQ(service_->canceled(), "app-one");
  // Both events are there with no reply run in between, as the wrapper ends this task itself.
  EXPECT_EQ(events_, std::vector<std::string>({"started", "completed"}));
  EXPECT_FALSE(service_->has_held_reply());
}

// The counterpart of HeldReplyService for the internal interface. Both operations store their
// reply in the same place, since neither has a value to bind.
class HeldInternalService : public UpdateServiceInternal {
 public:
  void Run(base::OnceClosure callback) override { held_ = std::move(callback); }
  void Hello(base::OnceClosure callback) override {
    held_ = std::move(callback);
  }
  void RunHeldReply() { std::move(held_).Run(); }

 private:
  ~HeldInternalService() override = default;
  base::OnceClosure held_;
};

TEST(TaskTrackingUpdateServiceInternalTest, RunAndHelloEndTheirTasks) {
  // Declared before the service and the wrapper, so it is destroyed after them; the closures keep
  // a bare pointer to it.
  std::vector<std::string> events;
  auto service = base::MakeSharedRef<HeldInternalService>();
  auto tracking = base::MakeSharedRef<TaskTrackingUpdateServiceInternal>(
      service,
      base::BindRepeating(
          [](std::vector<std::string>* e) { e->push_back("started"); },
          &events),
      base::BindRepeating(
          [](std::vector<std::string>* e) { e->push_back("completed"); },
          &events));
  // Hello goes first, then Run, through the same service and wrapper, which also shows that the
  // closures can be run for more than one operation.
  for (const bool hello : {true, false}) {
    events.clear();
    // Made anew in each pass, because the once callback is moved into the call and can run only
    // once.
    auto reply = base::BindOnce(
        [](std::vector<std::string>* e) { e->push_back("reply"); }, &events);
    if (hello) {
      tracking->Hello(std::move(reply));
    } else {
      tracking->Run(std::move(reply));
    }
    // As with the public service, the task must still be open while the reply is held.
    EXPECT_EQ(events, std::vector<std::string>({"started"}));
    service->RunHeldReply();
    EXPECT_EQ(events,
              std::vector<std::string>({"started", "reply", "completed"}));
  }
}

}  // namespace
}  // namespace updater
