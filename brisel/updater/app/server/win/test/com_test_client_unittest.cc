// The COM server tests' client side: what it releases later, and when; the
// threads it starts; calls it gives up on.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/test/wine.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "gtest/gtest.h"

namespace updater::test {
namespace {

// Counts its references; never deleted, so that a late release stays safe.
class CountedObject : public IUnknown {
 public:
  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (::IsEqualIID(iid, IID_IUnknown)) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override { return --refs_; }
  ULONG refs() const { return refs_; }

 private:
  std::atomic<ULONG> refs_{0};
};

// An object living in a single-threaded apartment of its own, whose thread
// serves the calls (the releases) that come to it from other apartments.
class ObjectInAnotherApartment {
 public:
  ObjectInAnotherApartment() {
    thread_ = std::thread([this] {
      ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      ::CoMarshalInterThreadInterfaceInStream(IID_IUnknown, &object_, &stream_);
      ::SetEvent(marshalled_.Get());
      // Serves until told to stop.
      for (;;) {
        HANDLE stop = stop_.Get();
        DWORD index = 0;
        if (::CoWaitForMultipleHandles(0, INFINITE, 1, &stop, &index) == S_OK) {
          break;
        }
      }
      ::CoUninitialize();
    });
    EXPECT_EQ(::WaitForSingleObject(marshalled_.Get(), 30000), WAIT_OBJECT_0)
        << "the object's apartment did not start in 30 s";
  }
  ~ObjectInAnotherApartment() {
    ::SetEvent(stop_.Get());
    thread_.join();
  }

  // A proxy of the object in the caller's apartment.
  IUnknown* TakeProxy() {
    IUnknown* proxy = nullptr;
    EXPECT_EQ(::CoGetInterfaceAndReleaseStream(
                  stream_, IID_IUnknown, reinterpret_cast<void**>(&proxy)),
              S_OK);
    stream_ = nullptr;
    return proxy;
  }
  const CountedObject& object() const { return object_; }

 private:
  CountedObject object_;
  IStream* stream_ = nullptr;
  base::win::ScopedHandle marshalled_{
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  base::win::ScopedHandle stop_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread thread_;
};

// The exit of the thread named by g_held_thread waits here, after the
// image's earlier TLS callbacks and before the thread library's own, which
// sits in .CRT$XLF (the loader runs them in the order of their sections'
// names), until g_release_held_thread is set: a thread that ends slowly, as
// under load.
std::atomic<DWORD> g_held_thread{0};
HANDLE g_held_thread_at_exit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_release_held_thread = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

void NTAPI HoldThreadAtExit(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_DETACH || g_held_thread == 0 ||
      g_held_thread != ::GetCurrentThreadId()) {
    return;
  }
  ::SetEvent(g_held_thread_at_exit);
  ::WaitForSingleObject(g_release_held_thread, 30000);
}

extern "C" __attribute__((section(".CRT$XLE"), used))
const PIMAGE_TLS_CALLBACK g_hold_thread_at_exit = HoldThreadAtExit;

thread_local int g_thread_local_touches = 0;

base::win::ScopedHandle NewEvent() {
  return base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// A thread the thread library did not start, as an RPC worker is: once
// running it sets `ready` and waits for `first`, counts in its
// thread-local storage and sets `first_done`, then does so again for
// `second`, keeping what it counted.
struct ForeignThread {
  base::win::ScopedHandle ready = NewEvent();
  base::win::ScopedHandle first = NewEvent();
  base::win::ScopedHandle first_done = NewEvent();
  base::win::ScopedHandle second = NewEvent();
  base::win::ScopedHandle second_done = NewEvent();
  base::win::ScopedHandle thread;
  std::atomic<int> counted{0};

  static DWORD WINAPI Main(void* raw) {
    auto* self = static_cast<ForeignThread*>(raw);
    ::SetEvent(self->ready.Get());
    ::WaitForSingleObject(self->first.Get(), INFINITE);
    ++g_thread_local_touches;
    ::SetEvent(self->first_done.Get());
    ::WaitForSingleObject(self->second.Get(), INFINITE);
    self->counted = ++g_thread_local_touches;
    ::SetEvent(self->second_done.Get());
    return 0;
  }
};

// The foreign threads of a case, and the held thread's release: all end
// when the case does, however far it got.
class ForeignThreads {
 public:
  ~ForeignThreads() {
    g_held_thread = 0;
    ::SetEvent(g_release_held_thread);
    for (const auto& f : threads_) {
      ::SetEvent(f->first.Get());
      ::SetEvent(f->second.Get());
      if (f->thread.IsValid() &&
          ::WaitForSingleObject(f->thread.Get(), 10000) != WAIT_OBJECT_0) {
        // It spins in the thread library's lock of its cleared record.
        ::TerminateThread(f->thread.Get(), 1);
        ::WaitForSingleObject(f->thread.Get(), 10000);
      }
    }
  }
  bool Start(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.push_back(std::make_unique<ForeignThread>());
      ForeignThread* f = threads_.back().get();
      f->thread.Set(
          ::CreateThread(nullptr, 0, &ForeignThread::Main, f, 0, nullptr));
      if (!f->thread.IsValid() ||
          ::WaitForSingleObject(f->ready.Get(), 30000) != WAIT_OBJECT_0) {
        return false;
      }
    }
    return true;
  }
  const std::vector<std::unique_ptr<ForeignThread>>& get() const {
    return threads_;
  }

 private:
  std::vector<std::unique_ptr<ForeignThread>> threads_;
};

// A thread of StartThread that has run its task and is ending, held in its
// exit while its starter lets go of it: threads the thread library did not
// start, making their first thread-local accesses meanwhile, keep their
// thread-local storage once it has ended. (The record of a std::thread
// detached so went to one of them, and the ending thread's exit then
// cleared it as its own: that thread's next access spun for good.)
TEST(StartThreadTest, AThreadEndingSlowlyLeavesOtherThreadsTheirStorage) {
  // More than the records the program's ended threads left free, so that
  // one of them takes the ending thread's record if that one is freed
  // early.
  constexpr int kForeignThreads = 64;
  ForeignThreads foreign;
  ASSERT_TRUE(foreign.Start(kForeignThreads))
      << "the foreign threads did not start in 30 s";
  ::ResetEvent(g_held_thread_at_exit);
  ::ResetEvent(g_release_held_thread);
  base::win::ScopedHandle ending;
  internal::StartThreadForTesting(
      [] {
        ++g_thread_local_touches;
        g_held_thread = ::GetCurrentThreadId();
      },
      [&ending] {
        if (::WaitForSingleObject(g_held_thread_at_exit, 30000) ==
            WAIT_OBJECT_0) {
          ending.Set(::OpenThread(SYNCHRONIZE, FALSE, g_held_thread));
        }
      });
  ASSERT_TRUE(ending.IsValid())
      << "the started thread did not reach its exit in 30 s";
  for (const auto& f : foreign.get()) {
    ::SetEvent(f->first.Get());
    ASSERT_EQ(::WaitForSingleObject(f->first_done.Get(), 30000), WAIT_OBJECT_0)
        << "a foreign thread's first thread-local access took 30 s";
  }
  ::SetEvent(g_release_held_thread);
  ASSERT_EQ(::WaitForSingleObject(ending.Get(), 30000), WAIT_OBJECT_0)
      << "the started thread did not end in 30 s";
  int hung = 0;
  int lost = 0;
  for (const auto& f : foreign.get()) {
    ::SetEvent(f->second.Get());
    if (::WaitForSingleObject(f->second_done.Get(), 10000) != WAIT_OBJECT_0) {
      ++hung;
    } else if (f->counted != 2) {
      ++lost;
    }
  }
  // A cleared record shows as either.
  EXPECT_EQ(hung, 0) << hung << " of " << kForeignThreads
                     << " foreign threads hung in their second thread-local "
                        "access";
  EXPECT_EQ(lost, 0) << lost << " of " << kForeignThreads
                     << " foreign threads lost what they had counted in "
                        "their thread-local storage";
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    ::Sleep(20);
  }
  return true;
}

class ReleaseLaterTest : public ::testing::Test {
 protected:
  void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { ::CoUninitialize(); }
};

// A proxy, as a server's per-call object reaches a client, keeps its
// object referenced for a while after the client let it go, then lets it
// go too.
TEST_F(ReleaseLaterTest, AProxyGoesAWhileLater) {
  ObjectInAnotherApartment remote;
  IUnknown* proxy = remote.TakeProxy();
  ASSERT_TRUE(proxy);
  ASSERT_GT(remote.object().refs(), 0u);
  ReleaseLater(proxy);
  ::Sleep(300);
  EXPECT_GT(remote.object().refs(), 0u)
      << "the proxy's release reached the object at once";
  EXPECT_TRUE(WaitUntil([&] { return remote.object().refs() == 0; },
                        std::chrono::seconds(30)))
      << "the object still had " << remote.object().refs()
      << " references 30 s later";
}

// An object of the caller's own apartment has no stub to keep: it goes at
// once.
TEST_F(ReleaseLaterTest, AnObjectOfThisApartmentGoesAtOnce) {
  CountedObject local;
  local.AddRef();
  ReleaseLater(&local);
  EXPECT_EQ(local.refs(), 0u);
}

// The system class served by the test server, which stops once its last
// client has gone.
class ActivateLocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    registration_.RegisterClass(
        CLSID_UpdaterSystemClass,
        ComTestServerCommandLine(L"--system --group=ActiveSystem "
                                 L"--stopped-event=" +
                                 stopped_.name()));
  }
  void TearDown() override {
    FailServerStartsForTesting(0);
    if (started_ && !stopped_.Wait()) {
      EndComTestServer(stopped_);
    }
    ::CoUninitialize();
  }

  HRESULT Activate() {
    IUnknown* object = nullptr;
    const HRESULT hr =
        ActivateLocalServer(CLSID_UpdaterSystemClass, IID_IUnknown,
                            reinterpret_cast<void**>(&object));
    started_ = started_ || object;
    ReleaseLater(object);
    return hr;
  }

  ScopedComRegistration registration_;
  NamedEvent stopped_{L"activation-stopped"};
  bool started_ = false;
};

// Wine answers a failed start of a registered class's server as a class
// that is not registered; one such answer is tried once more, a second
// one is the answer.
TEST_F(ActivateLocalServerTest, AFailedServerStartIsTriedOnceMoreUnderWine) {
  if (!base::test::IsRunningUnderWine()) {
    GTEST_SKIP() << "Windows answers a failed start as such";
  }
  struct Case {
    int failed_starts;
    HRESULT expected;
  } const cases[] = {{1, S_OK}, {2, REGDB_E_CLASSNOTREG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failed_starts << " failed starts");
    FailServerStartsForTesting(c.failed_starts);
    EXPECT_EQ(Activate(), c.expected);
    FailServerStartsForTesting(0);
  }
}

}  // namespace
}  // namespace updater::test
