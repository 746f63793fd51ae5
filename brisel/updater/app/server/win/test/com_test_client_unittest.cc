// The COM server tests' client side: what it releases later, and when.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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
