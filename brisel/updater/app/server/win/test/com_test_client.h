// The client side of the COM server's out-of-process tests: objects that a
// client hands to the server (callbacks and observers, answering the ids of
// both scopes) and record what the server calls on them, and the registry
// entries that let COM start the test server and marshal its interfaces.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_TEST_COM_TEST_CLIENT_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_TEST_COM_TEST_CLIENT_H_

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/test/started_processes.h"
#include "brisel/updater/app/server/win/dynamic_iids.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"

namespace updater::test {

// What a client object heard, in order, and an event set by the call that
// ends the conversation (OnComplete, Run).
class Recording {
 public:
  Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording();

  void Add(std::string line);
  void Finish(std::string line);
  // Waits for the end; false, with an error logged, when it did not come
  // within 30 seconds. Once one wait of the process has failed so (its
  // server hung), later ones wait 5 seconds only, so that a hang fails the
  // cases that follow quickly instead of running into the program's limit.
  bool WaitForEnd();
  std::vector<std::string> lines() const;
  // Which threads made the calls.
  std::vector<DWORD> threads() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<DWORD> threads_;
  HANDLE done_;
};

// An object answering IUnknown and two ids (a scope's variants of one
// interface) with `Interface`.
template <typename Interface>
class TwoIdObject : public Interface {
 public:
  TwoIdObject(const IID& user_iid, const IID& system_iid)
      : user_iid_(user_iid), system_iid_(system_iid) {}
  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override {
    const IID iid = CopyOfIid(requested);
    if (::IsEqualIID(iid, IID_IUnknown) || ::IsEqualIID(iid, user_iid_) ||
        ::IsEqualIID(iid, system_iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) {
      delete this;
    }
    return refs;
  }

 protected:
  virtual ~TwoIdObject() = default;

 private:
  const IID user_iid_;
  const IID system_iid_;
  std::atomic<ULONG> refs_{1};
};

// Keeps, for the program's life, one stub of IUnknown, `user_iid` and
// `system_iid` in this process (each once its marshalling is registered).
// Under Wine, the RPC of a process can wait for good when its last stub of
// an interface goes right after a call on it answered, as when a server
// releases a callback it has just called, and it then holds the lock that
// every later marshal and CoUninitialize of the process waits for: the next
// test that hands a server an object hangs. With a stub of each kept, no
// release is the last. The multithreaded apartment they belong to stays
// for the program's life too.
void KeepInterfaceStubs(const IID& user_iid, const IID& system_iid);

// Releases `object` (taking over the caller's reference) a second from
// now, from a thread of the multithreaded apartment kept for the program's
// life, when it is a proxy of that apartment; anything else goes at once.
// For a server's per-call objects (state reports, completions, application
// states) that a client has just called: under Wine, the release that is
// the server process's last stub of an interface, sent right after a call
// on it answered, can leave the server's RPC waiting for good for that
// call (see KeepInterfaceStubs), and every later marshal of the server
// waits behind it. A second later that call has long been wound up.
void ReleaseLater(IUnknown* object);

// Runs `task` on a thread of its own that nobody waits for: a thread the
// system starts, never a detached std::thread. The toolchain's thread
// library hands the record of a std::thread detached after its function
// returned to the next taker while the ending thread still holds it; when
// the taker is a thread the library did not start (an RPC worker serving a
// COM call) making its first thread-local access, the ending thread's exit
// then clears the record as its own, and the taker's next thread-local
// access spins for good: a server hung so inside a call.
void StartThread(std::function<void()> task);

// Makes `call`, a call on a proxy of the multithreaded apartment, from a
// thread of that apartment and waits up to `limit` for its answer. A call
// that has not answered by then is left to that thread (with whatever
// `call` holds) and RPC_E_TIMEOUT is answered, with an error naming `what`
// logged: a server hung inside a call fails the case within a minute.
HRESULT CallWithin(const std::string& what,
                   std::function<HRESULT()> call,
                   std::chrono::milliseconds limit = std::chrono::minutes(1));

namespace internal {
// StartThread, with `before_letting_go` run after the thread started and
// before the starter lets go of it.
void StartThreadForTesting(std::function<void()> task,
                           const std::function<void()>& before_letting_go);
}  // namespace internal

// One client object answering IUnknown and the given ids.
template <typename Interface>
class ClientObject : public TwoIdObject<Interface> {
 public:
  ClientObject(const IID& user_iid, const IID& system_iid)
      : TwoIdObject<Interface>(user_iid, system_iid) {
    KeepInterfaceStubs(user_iid, system_iid);
  }
  Recording& recording() { return recording_; }

 protected:
  ~ClientObject() override = default;

 private:
  Recording recording_;
};

// Records "state=N progress=P version=V text=T cmd=C" per state change and
// "complete=N" at the end.
class TestObserver : public ClientObject<IUpdaterObserver> {
 public:
  TestObserver();
  IFACEMETHODIMP OnStateChange(IUpdateState* state) override;
  IFACEMETHODIMP OnComplete(ICompleteStatus* status) override;
};

// Records "run=N".
class TestCallback : public ClientObject<IUpdaterCallback> {
 public:
  TestCallback();
  IFACEMETHODIMP Run(LONG result) override;
};

class TestInternalCallback : public ClientObject<IUpdaterInternalCallback> {
 public:
  TestInternalCallback();
  IFACEMETHODIMP Run(LONG result) override;
};

// Records "empty" or one line per application, read late-bound by name
// through each element's IDispatch: "appId version ap brandCode brandPath
// ecp".
class TestAppStatesCallback : public ClientObject<IUpdaterAppStatesCallback> {
 public:
  TestAppStatesCallback();
  IFACEMETHODIMP Run(VARIANT app_states) override;
};

// Reads property `name` of `object` late-bound, as a script does: the name
// looked up, then invoked as a property get; `result` must be initialised
// and is set only on success.
HRESULT GetPropertyByName(IDispatch* object,
                          const wchar_t* name,
                          VARIANT* result);

// Keeps the ids of the processes this program started that still run
// (see started_processes.h); ActivateLocalServer calls it.
using base::test::HoldIdsOfStartedProcesses;

// Activates `clsid` from its local server for `iid`, asking again, for up to
// five seconds, while a server that is still revoking its objects refuses.
// As CoCreateInstance does, it asks the server's class object to create the
// instance, but releases that class factory through ReleaseLater instead
// of just after CreateInstance answered: under Wine that release, the
// server's last stub of IClassFactory, could leave the server's RPC waiting
// for good. It first waits for the releases still due, and keeps the ids
// of the servers that run (HoldIdsOfStartedProcesses), the new one too.
// Called from the multithreaded apartment, the activation runs on a thread
// of it and is given up after 30 seconds (RPC_E_TIMEOUT), so that a hung
// server fails the case.
// Under Wine, an activation that answers REGDB_E_CLASSNOTREG although the
// class has a LocalServer32 line (Wine's failed start of the server) is
// tried once more, with a line in the log.
HRESULT ActivateLocalServer(const CLSID& clsid, const IID& iid, void** object);

// Makes the next `count` activations through ActivateLocalServer answer
// REGDB_E_CLASSNOTREG without trying, as a failed start of their server
// does, for the client's own tests.
void FailServerStartsForTesting(int count);

// The test server program beside the test, with `switches`; it also ends
// with this process, so that none outlives a failed test.
std::wstring ComTestServerCommandLine(const std::wstring& switches);

// A named manual-reset event of this process; each has a name of its own,
// so that a server still ending never holds the next one's.
class NamedEvent {
 public:
  explicit NamedEvent(const std::wstring& purpose);
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  const std::wstring& name() const { return name_; }
  // Up to a minute.
  bool Wait();
  bool IsSet();
  void Reset();
  void Set();

 private:
  static inline std::atomic<int> instances_{0};
  const std::wstring name_;
  HANDLE event_;
};

// Ends the test server that announces its stop through `stopped` (its
// --stopped-event), for a test that gave up waiting for it: a server that
// hangs must not outlive the suite that started it.
void EndComTestServer(const NamedEvent& stopped);

// The text of a BSTR that a call handed out (empty for null), which it frees.
std::wstring TakeBstr(BSTR text);

// HKLM entries for COM activation and type-library marshalling, removed
// again when the holder goes.
class ScopedComRegistration {
 public:
  ScopedComRegistration();
  ScopedComRegistration(const ScopedComRegistration&) = delete;
  ScopedComRegistration& operator=(const ScopedComRegistration&) = delete;
  ~ScopedComRegistration();

  void RegisterClass(const CLSID& clsid, const std::wstring& command_line);
  // A ProgID naming `clsid`, as script hosts look classes up.
  void RegisterProgId(const std::wstring& prog_id, const CLSID& clsid);
  // `index`: the type-library resource of the updater program beside the
  // test that declares the interface.
  void RegisterInterface(const IID& iid, const std::wstring& index);
  // Marshals `iid` through the test proxy/stub DLL beside the test in place
  // of the type-library marshaller (for Wine, which cannot carry LPWSTR).
  void UseTestProxyDll(const IID& iid);

 private:
  std::vector<std::wstring> keys_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_TEST_COM_TEST_CLIENT_H_
