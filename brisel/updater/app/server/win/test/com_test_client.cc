/*
 * Activates the test server and records what it calls back, with every wait limited so that a hung
 * server fails one case instead of stalling the run. ActivateLocalServer drains LaterReleases,
 * then asks the class factory, on an apartment thread if the caller is in the multithreaded
 * apartment. Factories and per-call objects go back through ReleaseLater to one releasing thread.
 * Callback objects fill their Recording from COM's threads while the test waits on its event.
 * Registry entries come first: activation looks the class up there, and client objects marshal
 * their interfaces when constructed.
 */
#include "brisel/updater/app/server/win/test/com_test_client.h"

#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/check_op.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/logging.h"
#include "base/process/process_iterator.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/failed_server_start.h"
#include "base/threading/platform_thread.h"
#include "base/threading/platform_thread_for_testing.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/process_util.h"

namespace updater::test {
namespace {

// Copies the text and leaves `text` for the caller to free. A null BSTR becomes "<null>", so that
// a recorded line tells it from an empty string.
std::string ToUtf8(BSTR text) {
  return text ? base::ConvertWideToUTF8(text) : std::string("<null>");
}

// A property of `object` read by name through IDispatch.
std::string GetByName(IDispatch* object, const wchar_t* name) {
  // GetIDsOfNames takes non-const pointers though it only reads the names, hence the cast.
  // Failures come back as bracketed text, so they show up in the recorded line.
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = 0;
  HRESULT hr =
      object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    return "<no id>";
  }
  DISPPARAMS params = {};
  VARIANT result;
  ::VariantInit(&result);
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                      &params, &result, nullptr, nullptr);
  if (FAILED(hr) || V_VT(&result) != VT_BSTR) {
    ::VariantClear(&result);
    return "<invoke failed>";
  }
  // The copy has to be made before VariantClear, which frees the BSTR.
  const std::string text = ToUtf8(V_BSTR(&result));
  ::VariantClear(&result);
  return text;
}

// Writes the value called `name`, or the key's default value when `name` is empty. REG_SZ data is
// counted in bytes with its terminating null: "1.0" takes (3 + 1) * 2 = 8.
void SetDefault(HKEY key, const std::wstring& name, const std::wstring& value) {
  CHECK_EQ(::RegSetValueExW(
               key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
               reinterpret_cast<const BYTE*>(value.c_str()),
               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
           ERROR_SUCCESS);
}

// Creates `path` with any missing parents, or opens it when it exists. The process needs the right
// to write under HKEY_LOCAL_MACHINE: a refusal trips the CHECK.
void WriteKey(const std::wstring& path,
              const std::wstring& name,
              const std::wstring& value) {
  HKEY key = nullptr;
  CHECK_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &key, nullptr),
           ERROR_SUCCESS);
  SetDefault(key, name, value);
  ::RegCloseKey(key);
}

// Only ever marshalled, never handed to anyone, so no call reaches it.
using StubHolder = TwoIdObject<IUnknown>;

// Keeps the multithreaded apartment, which the calling thread has joined,
// for the program's life: the stubs and proxies kept in it then outlive
// the tests' own uses of it, which end with their CoUninitialize.
void KeepMultithreadedApartment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The cookie is not kept, so nothing can give this usage back; that is what holds the
    // apartment.
    CO_MTA_USAGE_COOKIE usage = nullptr;
    CHECK_EQ(::CoIncrementMTAUsage(&usage), S_OK);
  });
}

// False also on a thread without COM while no multithreaded apartment exists, as
// CoGetApartmentType then fails. Once KeepMultithreadedApartment has run, such a thread belongs to
// that apartment implicitly and gets true.
bool InMultithreadedApartment() {
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  return SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) &&
         type == APTTYPE_MTA;
}

// The objects ReleaseLater took, each released on a thread of its own once
// its time has come.
class LaterReleases {
 public:
  static LaterReleases& Get() {
    // Never freed: its thread serves for the program's life.
    static auto* const releases = new LaterReleases();
    return *releases;
  }

  // Takes over one reference. The due time is read under the lock and the delay is the same for
  // all, so the queue stays in order of due time and Run need look only at its front.
  void Add(IUnknown* object) {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back({std::chrono::steady_clock::now() + kDelay, object});
    if (!started_) {
      started_ = true;
      StartThread([this] { Run(); });
      // A server keeps what a client that ended still held (Wine never
      // forgets a dead client's references), and an object held keeps its
      // server up: the program releases all before it ends.
      std::atexit([] { Get().Drain(); });
    }
    wake_.notify_one();
  }

  // Waits, for up to 30 seconds, until every object taken was released.
  void Drain() {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is checked first, so with nothing held this returns at once. Otherwise the
    // delay is waited out too: 0.2 s after the last Add, it takes at least another 0.8 s.
    if (!idle_.wait_for(hold, std::chrono::seconds(30),
                        [this] { return queue_.empty() && !releasing_; })) {
      // The flag adds one for the object inside Release: two queued and one being released log 3.
      LOG(ERROR) << queue_.size() + releasing_
                 << " objects of servers were not released in 30 s.";
    }
  }

 private:
  // Well past the wind-up of the call just made on the object, even on a
  // loaded machine; a server whose last object goes so still stops soon.
  static constexpr std::chrono::seconds kDelay{1};

  struct Entry {
    std::chrono::steady_clock::time_point due;
    IUnknown* object;
  };

  // The body of the one releasing thread. Each wait is followed by a fresh look at the queue, so a
  // spurious wake-up, or an Add while the front is not yet due, just leads to another wait.
  void Run() {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KeepMultithreadedApartment();
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(hold);
        continue;
      }
      if (queue_.front().due > std::chrono::steady_clock::now()) {
        wake_.wait_until(hold, queue_.front().due);
        continue;
      }
      IUnknown* const object = queue_.front().object;
      queue_.pop_front();
      // Release may call into the server and take long, so it runs without the lock and Add need
      // not wait for it. The flag tells Drain that an object is still out although the queue may
      // be empty.
      releasing_ = true;
      hold.unlock();
      object->Release();
      hold.lock();
      releasing_ = false;
      if (queue_.empty()) {
        idle_.notify_all();
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  bool started_ = false;
  bool releasing_ = false;
};

// Makes up to 50 attempts with 100 ms after each refusal listed below: five seconds of pauses,
// with the time of the calls on top. Any other result, success included, ends the loop at once.
HRESULT ActivateThroughFactory(const CLSID& clsid,
                               const IID& iid,
                               void** object) {
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 50; ++attempt) {
    IClassFactory* factory = nullptr;
    hr = ::CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr,
                            IID_PPV_ARGS(&factory));
    if (SUCCEEDED(hr)) {
      hr = factory->CreateInstance(nullptr, iid, object);
      // Handed over whether or not CreateInstance succeeded, so `factory` must not be used after
      // this. A further attempt gets a factory of its own.
      ReleaseLater(factory);
    }
    if (hr != CO_E_SERVER_STOPPING && hr != RPC_S_CALL_FAILED &&
        hr != RPC_E_DISCONNECTED &&
        hr != HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) &&
        hr != HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)) {
      break;
    }
    ::Sleep(100);
  }
  return hr;
}

// Runs `work` on a new thread of the multithreaded apartment kept for the
// program's life and waits up to `limit_ms` for it to finish; true when it
// did. Otherwise it runs on, so what it touches must be shared with it.
bool RunInApartmentWithin(std::function<void()> work, DWORD limit_ms) {
  // Shared, so that the handle is still open for the thread's SetEvent when the wait has timed out
  // and this function has returned.
  auto done = std::make_shared<base::win::ScopedHandle>(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CHECK(done->IsValid());
  StartThread([work = std::move(work), done]() mutable {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KeepMultithreadedApartment();
    work();
    // What the work held goes while this thread is still in the apartment.
    work = nullptr;
    ::SetEvent(done->Get());
    ::CoUninitialize();
  });
  // The thread sets the event before it leaves the apartment, so a slow CoUninitialize does not
  // count against the limit.
  return ::WaitForSingleObject(done->Get(), limit_ms) == WAIT_OBJECT_0;
}

}  // namespace

namespace internal {

void StartThreadForTesting(std::function<void()> task,
                           const std::function<void()>& before_letting_go) {
  base::PlatformThreadHandle handle;
  CHECK(base::test::StartThread(std::move(task), &handle));
  // The handle is still held here, so a test can wait in this function until the task has ended
  // and so cover a thread that finishes before it is detached.
  before_letting_go();
  base::PlatformThread::Detach(handle);
}

}  // namespace internal

void StartThread(std::function<void()> task) {
  internal::StartThreadForTesting(std::move(task), [] {});
}

HRESULT CallWithin(const std::string& what,
                   std::function<HRESULT()> call,
                   std::chrono::milliseconds limit) {
  struct Answer {
    std::mutex lock;
    std::optional<HRESULT> hr;
  };
  auto answer = std::make_shared<Answer>();
  RunInApartmentWithin(
      [answer, call = std::move(call)] {
        // The lock is taken only after the call has answered; held during it, a hung call would
        // block the caller below for good.
        const HRESULT hr = call();
        std::lock_guard<std::mutex> hold(answer->lock);
        answer->hr = hr;
      },
      static_cast<DWORD>(limit.count()));
  std::lock_guard<std::mutex> hold(answer->lock);
  // The stored answer decides, not the result of the wait: one that arrives just after the limit
  // but before this lock is taken is still returned.
  if (!answer->hr) {
    LOG(ERROR) << what << " did not answer within " << limit.count()
               << " ms: its server hung inside the call.";
    return RPC_E_TIMEOUT;
  }
  return *answer->hr;
}

// Callers that only borrow an interface, as the callbacks below do with their arguments, must call
// AddRef first, because a reference is given up here on every path.
void ReleaseLater(IUnknown* object) {
  if (!object) {
    return;
  }
  // Only a proxy answers IClientSecurity; an object of this process has no
  // stub to keep.
  Microsoft::WRL::ComPtr<IClientSecurity> proxy;
  if (!InMultithreadedApartment() ||
      FAILED(object->QueryInterface(IID_PPV_ARGS(&proxy)))) {
    object->Release();
    return;
  }
  // Gives back the reference the query added, so that the queue holds just the caller's own.
  proxy.Reset();
  LaterReleases::Get().Add(object);
}

// The lock is held until the thread below is done, so two callers cannot make the same stub twice;
// that thread must therefore not take it. Constructing a client object can wait here, for up to a
// minute.
void KeepInterfaceStubs(const IID& user_iid, const IID& system_iid) {
  static std::mutex lock;
  // Never freed: the stubs stay until the process ends.
  static auto* const kept = new std::vector<IID>();
  std::lock_guard<std::mutex> hold(lock);
  struct Work {
    std::vector<IID> iids;
    base::win::ScopedHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  };
  auto work = std::make_shared<Work>();
  CHECK(work->done.IsValid());
  for (const IID* iid : {&IID_IUnknown, &user_iid, &system_iid}) {
    // Compared with this round's ids as well as the kept ones, so that equal `user_iid` and
    // `system_iid` are marshalled once.
    bool found = false;
    for (const std::vector<IID>* list : {kept, &work->iids}) {
      for (const IID& k : *list) {
        found = found || ::IsEqualIID(k, *iid);
      }
    }
    if (!found) {
      work->iids.push_back(*iid);
    }
  }
  if (work->iids.empty()) {
    return;
  }
  // In the multithreaded apartment, on a thread of its own (the caller's
  // may be in another apartment), with the apartment kept for the program's
  // life: then it, its endpoint and the stubs outlive the tests' own uses
  // of it, which end with their CoUninitialize.
  StartThread([work, user_iid, system_iid] {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KeepMultithreadedApartment();
    // Starts with one reference, given up below. From then on the table marshals alone keep the
    // object alive; if none was made, it is deleted there.
    StubHolder* const holder = new StubHolder(user_iid, system_iid);
    // Never freed either.
    auto* const marshals = new std::vector<ScopedTableStrongMarshal>();
    std::vector<IID> marshalled;
    for (const IID& iid : work->iids) {
      ScopedTableStrongMarshal marshal;
      // An id that fails to marshal, as when its interface is not registered yet, is not noted as
      // kept, so a later call tries it again.
      if (SUCCEEDED(marshal.Marshal(holder, iid))) {
        marshals->push_back(std::move(marshal));
        marshalled.push_back(iid);
      }
    }
    holder->Release();
    // Now holds what was made rather than what was wanted. The caller reads it only after the
    // event is set, so it needs no lock.
    work->iids = std::move(marshalled);
    ::CoUninitialize();
    ::SetEvent(work->done.Get());
  });
  CHECK_EQ(::WaitForSingleObject(work->done.Get(), 60000), WAIT_OBJECT_0)
      << "the client interfaces' stubs were not made within a minute";
  kept->insert(kept->end(), work->iids.begin(), work->iids.end());
}

Recording::Recording() : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  CHECK(done_);
}

Recording::~Recording() {
  ::CloseHandle(done_);
}

// Both lists grow under one lock, so entry i of `threads_` made line i. lines() and threads() lock
// separately: to compare them, read them after the last call.
void Recording::Add(std::string line) {
  std::lock_guard<std::mutex> lock(lock_);
  lines_.push_back(std::move(line));
  threads_.push_back(::GetCurrentThreadId());
}

void Recording::Finish(std::string line) {
  // The line goes in before the event is set, so a test released by WaitForEnd finds it.
  Add(std::move(line));
  ::SetEvent(done_);
}

bool Recording::WaitForEnd() {
  static std::atomic<bool> a_wait_failed{false};
  const DWORD limit_ms = a_wait_failed ? 5000 : 30000;
  if (::WaitForSingleObject(done_, limit_ms) == WAIT_OBJECT_0) {
    return true;
  }
  a_wait_failed = true;
  std::string heard;
  for (const std::string& line : lines()) {
    heard += "\n  " + line;
  }
  LOG(ERROR) << "The call that ends the conversation (OnComplete or Run) "
             << "did not reach the client object within " << limit_ms / 1000
             << " s: the server hung or lost it. Heard before:"
             << (heard.empty() ? std::string(" nothing") : heard);
  return false;
}

std::vector<std::string> Recording::lines() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lines_;
}

std::vector<DWORD> Recording::threads() const {
  std::lock_guard<std::mutex> lock(lock_);
  return threads_;
}

TestObserver::TestObserver()
    : ClientObject(IID_IUpdaterObserverUser, IID_IUpdaterObserverSystem) {}

IFACEMETHODIMP TestObserver::OnStateChange(IUpdateState* state) {
  // The getters' results are not checked; -2 or "<null>" in the line shows one that wrote nothing.
  // With only state 3 and progress 50 delivered it reads "state=3 downloaded=-2 progress=50
  // version=<null> text=<null> cmd=<null>".
  LONG value = -2;
  LONG progress = -2;
  BSTR next_version = nullptr;
  BSTR text = nullptr;
  BSTR command_line = nullptr;
  LONGLONG downloaded = -2;
  state->get_state(&value);
  state->get_installProgress(&progress);
  state->get_downloadedBytes(&downloaded);
  state->get_nextVersion(&next_version);
  state->get_installerText(&text);
  state->get_installerCommandLine(&command_line);
  recording().Add("state=" + std::to_string(value) +
                  " downloaded=" + std::to_string(downloaded) +
                  " progress=" + std::to_string(progress) +
                  " version=" + ToUtf8(next_version) + " text=" + ToUtf8(text) +
                  " cmd=" + ToUtf8(command_line));
  ::SysFreeString(next_version);
  ::SysFreeString(text);
  ::SysFreeString(command_line);
  // A per-call object just called: released a while from now (see
  // ReleaseLater), as are the completion and the application states below.
  state->AddRef();
  ReleaseLater(state);
  return S_OK;
}

IFACEMETHODIMP TestObserver::OnComplete(ICompleteStatus* status) {
  LONG code = -2;
  BSTR message = nullptr;
  status->get_statusCode(&code);
  status->get_statusMessage(&message);
  // Queued before Finish wakes the test, so that the next activation, which drains the queue
  // first, waits for this object too.
  status->AddRef();
  ReleaseLater(status);
  recording().Finish("complete=" + std::to_string(code) +
                     " message=" + ToUtf8(message));
  ::SysFreeString(message);
  return S_OK;
}

TestCallback::TestCallback()
    : ClientObject(IID_IUpdaterCallbackUser, IID_IUpdaterCallbackSystem) {}

IFACEMETHODIMP TestCallback::Run(LONG result) {
  recording().Finish("run=" + std::to_string(result));
  return S_OK;
}

TestInternalCallback::TestInternalCallback()
    : ClientObject(IID_IUpdaterInternalCallbackUser,
                   IID_IUpdaterInternalCallbackSystem) {}

IFACEMETHODIMP TestInternalCallback::Run(LONG result) {
  recording().Finish("run=" + std::to_string(result));
  return S_OK;
}

TestAppStatesCallback::TestAppStatesCallback()
    : ClientObject(IID_IUpdaterAppStatesCallbackUser,
                   IID_IUpdaterAppStatesCallbackSystem) {}

IFACEMETHODIMP TestAppStatesCallback::Run(VARIANT app_states) {
  if (V_VT(&app_states) == VT_EMPTY) {
    recording().Finish("empty");
    return S_OK;
  }
  // Anything but an array of IDispatch is recorded by its type number, a BSTR as "vt=8", and not
  // read. Each path ends in Finish, or the test would wait out its whole limit.
  if (V_VT(&app_states) != (VT_ARRAY | VT_DISPATCH)) {
    recording().Finish("vt=" + std::to_string(V_VT(&app_states)));
    return S_OK;
  }
  SAFEARRAY* const array = V_ARRAY(&app_states);
  LONG lower = -1;
  LONG upper = -1;
  ::SafeArrayGetLBound(array, 1, &lower);
  ::SafeArrayGetUBound(array, 1, &upper);
  recording().Add("dims=" + std::to_string(::SafeArrayGetDim(array)) +
                  " lower=" + std::to_string(lower));
  // Both bounds are inclusive. An array without elements has bounds such as 0 and -1: the loop is
  // skipped and "dims=1 lower=0" is followed by "end".
  for (LONG i = lower; i <= upper; ++i) {
    IDispatch* element = nullptr;
    // SafeArrayGetElement adds a reference to the element it copies out, which ReleaseLater takes
    // over below. The array itself stays the caller's.
    if (FAILED(::SafeArrayGetElement(array, &i, &element)) || !element) {
      recording().Add("<no element>");
      continue;
    }
    std::string line;
    for (const wchar_t* name :
         {L"appId", L"version", L"ap", L"brandCode", L"brandPath", L"ecp"}) {
      line += (line.empty() ? "" : " ") + GetByName(element, name);
    }
    ReleaseLater(element);
    recording().Add(line);
  }
  recording().Finish("end");
  return S_OK;
}

HRESULT GetPropertyByName(IDispatch* object,
                          const wchar_t* name,
                          VARIANT* result) {
  // Unlike GetByName, this hands the HRESULT and the VARIANT of any type to the caller, who has to
  // clear it.
  LPOLESTR names = const_cast<LPOLESTR>(name);
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = object->GetIDsOfNames(IID_NULL, &names, 1, 0, &id);
  if (FAILED(hr)) {
    return hr;
  }
  DISPPARAMS none = {};
  return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result,
                        nullptr, nullptr);
}

namespace {

// Counts attempts, not calls of ActivateLocalServer: a second try within one call uses up another.
std::atomic<int> g_failed_server_starts{0};

// Checks only that the key exists, not the command line in it. HKEY_CLASSES_ROOT includes what
// RegisterClass writes under HKEY_LOCAL_MACHINE.
bool HasLocalServerLine(const CLSID& clsid) {
  const std::wstring key =
      L"CLSID\\" + StringFromGuid(clsid) + L"\\LocalServer32";
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(handle);
  return true;
}

HRESULT ActivateLocalServerOnce(const CLSID& clsid,
                                const IID& iid,
                                void** object);

}  // namespace

void FailServerStartsForTesting(int count) {
  g_failed_server_starts = count;
}

HRESULT ActivateLocalServer(const CLSID& clsid, const IID& iid, void** object) {
  return base::test::ActivateOnceMoreAfterAFailedStart(
      base::ConvertWideToUTF8(StringFromGuid(clsid)),
      [&] { return ActivateLocalServerOnce(clsid, iid, object); },
      [&] { return HasLocalServerLine(clsid); });
}

namespace {

HRESULT ActivateLocalServerOnce(const CLSID& clsid,
                                const IID& iid,
                                void** object) {
  *object = nullptr;
  if (g_failed_server_starts > 0) {
    --g_failed_server_starts;
    return REGDB_E_CLASSNOTREG;
  }
  // The servers of earlier cases that still run keep their ids; so does the
  // one this activation starts, below.
  HoldIdsOfStartedProcesses();
  // Each activation starts with no proxy of an earlier case's server left.
  LaterReleases::Get().Drain();
  // An interface pointer may be used only in the apartment that received it, so a caller outside
  // the multithreaded one activates on its own thread, without the time limit.
  if (!InMultithreadedApartment()) {
    const HRESULT hr = ActivateThroughFactory(clsid, iid, object);
    HoldIdsOfStartedProcesses();
    return hr;
  }
  // Shared with the thread, which may outlive a caller that gave up.
  struct Work {
    std::mutex lock;
    bool abandoned = false;
    bool finished = false;
    HRESULT hr = E_FAIL;
    void* object = nullptr;
  };
  auto work = std::make_shared<Work>();
  // The wait's result is not used: whichever side takes the lock first decides. The object is thus
  // either handed to the caller or released by the thread, even when it arrives right at the
  // limit.
  RunInApartmentWithin(
      [work, clsid, iid] {
        void* object = nullptr;
        const HRESULT hr = ActivateThroughFactory(clsid, iid, &object);
        std::lock_guard<std::mutex> hold(work->lock);
        if (work->abandoned) {
          if (object) {
            static_cast<IUnknown*>(object)->Release();
          }
        } else {
          work->finished = true;
          work->hr = hr;
          work->object = object;
        }
      },
      30000);
  // Done before the outcome is looked at, so that the id of a server that started and then hung is
  // held as well.
  HoldIdsOfStartedProcesses();
  std::lock_guard<std::mutex> hold(work->lock);
  if (!work->finished) {
    // Makes the thread release an object that still arrives, as nobody will take it. `*object`
    // stays null.
    work->abandoned = true;
    LOG(ERROR) << "Activating "
               << base::ConvertWideToUTF8(StringFromGuid(clsid))
               << " did not answer within 30 s: its server hung.";
    return RPC_E_TIMEOUT;
  }
  *object = work->object;
  return work->hr;
}

}  // namespace

std::wstring ComTestServerCommandLine(const std::wstring& switches) {
  base::FilePath directory;
  CHECK(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
  // The path is quoted because it may contain spaces. In process 1234, the switch "--x" gives
  // "<directory>\com_test_server.exe" --watch-process=1234 --x.
  return L"\"" + directory.Append(L"com_test_server.exe").value() +
         L"\" --watch-process=" + std::to_wstring(::GetCurrentProcessId()) +
         L" " + switches;
}

// `name_` is declared before `event_` and must stay so, as CreateEventW reads it. In process 1234
// the first event, with purpose "stop", is "ComServerTest-stop-1234-1"; the next one ends in -2.
NamedEvent::NamedEvent(const std::wstring& purpose)
    : name_(L"ComServerTest-" + purpose + L"-" +
            std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++instances_)),
      event_(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str())) {
  CHECK(event_);
}

NamedEvent::~NamedEvent() {
  ::CloseHandle(event_);
}

void EndComTestServer(const NamedEvent& stopped) {
  // The event's name is unique to the server it was given to.
  class StoppedEventFilter : public base::ProcessFilter {
   public:
    explicit StoppedEventFilter(std::wstring argument)
        : argument_(std::move(argument)) {}
    bool Includes(const base::ProcessEntry& entry) const override {
      const HResultOr<std::wstring> command_line =
          GetProcessCommandLine(entry.th32ProcessID);
      // A process whose command line cannot be read is left running.
      if (!command_line.has_value()) {
        return false;
      }
      const std::wstring& text = command_line.value();
      // The argument must be followed by a space, a quote or the end. A search for "...-1234-1"
      // also hits "...-1234-12", but the "2" behind it rules that server out.
      for (size_t at = text.find(argument_); at != std::wstring::npos;
           at = text.find(argument_, at + 1)) {
        const size_t end = at + argument_.size();
        if (end == text.size() || text[end] == L' ' || text[end] == L'"') {
          return true;
        }
      }
      return false;
    }

   private:
    const std::wstring argument_;
  };
  const StoppedEventFilter filter(L"--stopped-event=" + stopped.name());
  KillProcesses(L"com_test_server.exe", 1, &filter);
}

std::wstring TakeBstr(BSTR text) {
  // The length comes from SysStringLen, so nulls inside the text are kept. The caller's pointer
  // must not be used afterwards.
  std::wstring value = text ? std::wstring(text, ::SysStringLen(text)) : L"";
  ::SysFreeString(text);
  return value;
}

bool NamedEvent::Wait() {
  return ::WaitForSingleObject(event_, 60000) == WAIT_OBJECT_0;
}

// A limit of 0 asks without waiting. The event is manual-reset, so neither this nor Wait clears
// it.
bool NamedEvent::IsSet() {
  return ::WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
}

void NamedEvent::Reset() {
  ::ResetEvent(event_);
}

void NamedEvent::Set() {
  ::SetEvent(event_);
}

ScopedComRegistration::ScopedComRegistration() = default;

ScopedComRegistration::~ScopedComRegistration() {
  // Each listed key goes with all that is below it. Results are ignored, so a key listed twice or
  // already gone does no harm.
  for (const std::wstring& key : keys_) {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  }
}

void ScopedComRegistration::RegisterClass(const CLSID& clsid,
                                          const std::wstring& command_line) {
  const std::wstring key =
      L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
  // The class's own key is listed, not the LocalServer32 below it, so that the destructor removes
  // both.
  keys_.push_back(key);
  WriteKey(key + L"\\LocalServer32", L"", command_line);
}

void ScopedComRegistration::RegisterProgId(const std::wstring& prog_id,
                                           const CLSID& clsid) {
  const std::wstring key = L"Software\\Classes\\" + prog_id;
  keys_.push_back(key);
  WriteKey(key + L"\\CLSID", L"", StringFromGuid(clsid));
}

void ScopedComRegistration::RegisterInterface(const IID& iid,
                                              const std::wstring& index) {
  const std::wstring id = StringFromGuid(iid);
  const std::wstring interface_key = L"Software\\Classes\\Interface\\" + id;
  // The type library is registered under the interface's own id, so interfaces do not share an
  // entry and can be registered independently.
  const std::wstring typelib_key = L"Software\\Classes\\TypeLib\\" + id;
  keys_.push_back(interface_key);
  keys_.push_back(typelib_key);
  WriteKey(interface_key, L"", id);
  WriteKey(interface_key + L"\\ProxyStubClsid32", L"",
           L"{00020424-0000-0000-C000-000000000046}");
  WriteKey(interface_key + L"\\TypeLib", L"", id);
  // Has to agree with the "1.0" key written under the type library below.
  WriteKey(interface_key + L"\\TypeLib", L"Version", L"1.0");
  base::FilePath directory;
  CHECK(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
  // The index becomes the last part of the path: "2" gives "updater.exe\2", the form that names a
  // type library inside a program's resources.
  WriteKey(typelib_key + L"\\1.0\\0\\win64", L"",
           directory.Append(L"updater.exe").Append(index).value());
  WriteKey(typelib_key + L"\\1.0", L"", L"QuorviaUpdater TypeLib for " + id);
}

void ScopedComRegistration::UseTestProxyDll(const IID& iid) {
  // The DLL's class id is the user-scope IUpdater id.
  const std::wstring proxy_clsid = StringFromGuid(IID_IUpdaterUser);
  // Call this after RegisterInterface for the same `iid`: it overwrites the ProxyStubClsid32
  // written there, and the reverse order would bring the type-library marshaller back. Only the
  // DLL's class key is listed here; the interface key is removed through RegisterInterface's
  // entry.
  const std::wstring class_key = L"Software\\Classes\\CLSID\\" + proxy_clsid;
  keys_.push_back(class_key);
  base::FilePath directory;
  CHECK(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
  WriteKey(class_key + L"\\InprocServer32", L"",
           directory.Append(L"updater_idl_test_proxy.dll").value());
  // "Both" lets COM load the DLL directly into single-threaded and multithreaded apartments alike.
  WriteKey(class_key + L"\\InprocServer32", L"ThreadingModel", L"Both");
  WriteKey(L"Software\\Classes\\Interface\\" + StringFromGuid(iid) +
               L"\\ProxyStubClsid32",
           L"", proxy_clsid);
}

}  // namespace updater::test
