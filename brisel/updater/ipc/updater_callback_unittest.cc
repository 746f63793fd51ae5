/*
 * Plays the server's part in-process: each test hands a callback object some fakes, releases the
 * object and checks the reply that this last Release delivers. Into stores the reply in an
 * optional, so that "not answered yet" differs from every answer, and Record collects the posted
 * states. The fakes only count references and never delete themselves; they live on the test's
 * stack and have to outlive the callback that may hold them. The callback objects are made with
 * `new` and end at their Release, so a test must not touch them afterwards.
 */
#include "brisel/updater/ipc/updater_callback.h"

#include <oleauto.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "brisel/updater/ipc/update_service_internal_proxy_win.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

// Makes a reply callback that stores its result in `*out`. The pointer is bound raw, so the
// optional must live until the callback has run or is gone.
template <typename T>
base::OnceCallback<void(RpcResult<T>)> Into(std::optional<RpcResult<T>>* out) {
  return base::BindOnce(
      [](std::optional<RpcResult<T>>* out, RpcResult<T> result) {
        EXPECT_FALSE(out->has_value()) << "answered twice";
        out->emplace(std::move(result));
      },
      out);
}

// An object the tests own: `refs` counts the references, the test's own
// one included; none ends it.
template <typename Interface>
class Fake : public Interface {
 public:
  // Refuses each interface. The observer needs none: it calls the getters on the pointer it was
  // given and holds that same pointer.
  IFACEMETHODIMP QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Returns the new count and deletes nothing, so a fake can be a local variable and its `refs`
  // can still be read after the callback has let go.
  IFACEMETHODIMP_(ULONG) Release() override { return --refs; }
  ULONG refs = 1;
};

// Returns a new BSTR that the reader has to free, as a real getter does. Null stays null, which
// stands for a success without a text.
BSTR Text(const wchar_t* text) {
  return text ? ::SysAllocString(text) : nullptr;
}

// A report that converts as it stands. Each case changes one field, so a drop can be put down to
// that field alone.
class FakeUpdateState : public Fake<IUpdateState> {
 public:
  // 4 is the number of kDownloading, which the test expects in the posted state.
  LONG state = 4;
  const wchar_t* app_id = L"{APP}";
  LONGLONG downloaded = 10;
  LONGLONG total = 100;
  LONG progress = 50;
  LONG error_category = 0;
  HRESULT next_version_hr = S_OK;

  IFACEMETHODIMP get_state(LONG* out) override {
    *out = state;
    return S_OK;
  }
  IFACEMETHODIMP get_appId(BSTR* out) override {
    *out = Text(app_id);
    return S_OK;
  }
  // Hands over a text even when it returns a failure, so the reader has a BSTR to free on its
  // failing path too.
  IFACEMETHODIMP get_nextVersion(BSTR* out) override {
    *out = Text(L"2.0");
    return next_version_hr;
  }
  IFACEMETHODIMP get_downloadedBytes(LONGLONG* out) override {
    *out = downloaded;
    return S_OK;
  }
  IFACEMETHODIMP get_totalBytes(LONGLONG* out) override {
    *out = total;
    return S_OK;
  }
  IFACEMETHODIMP get_installProgress(LONG* out) override {
    *out = progress;
    return S_OK;
  }
  IFACEMETHODIMP get_errorCategory(LONG* out) override {
    *out = error_category;
    return S_OK;
  }
  // A negative code shows that the value is passed on signed and without a range check.
  IFACEMETHODIMP get_errorCode(LONG* out) override {
    *out = -3;
    return S_OK;
  }
  IFACEMETHODIMP get_extraCode1(LONG* out) override {
    *out = 9;
    return S_OK;
  }
  // The accented letter is one UTF-16 unit and two bytes in UTF-8, C3 A9, so the test notices a
  // text that was not converted.
  IFACEMETHODIMP get_installerText(BSTR* out) override {
    *out = Text(L"t\u00e9xt");
    return S_OK;
  }
  IFACEMETHODIMP get_installerCommandLine(BSTR* out) override {
    *out = nullptr;  // success without a text
    return S_OK;
  }
};

class FakeCompleteStatus : public Fake<ICompleteStatus> {
 public:
  FakeCompleteStatus(LONG code, HRESULT hr) : code_(code), hr_(hr) {}
  // Writes the code even when it returns a failure. With code 3 and E_FAIL, an observer that
  // ignored the HRESULT would deliver 3 and fail the test.
  IFACEMETHODIMP get_statusCode(LONG* out) override {
    *out = code_;
    return hr_;
  }
  IFACEMETHODIMP get_statusMessage(BSTR* out) override {
    *out = nullptr;
    ADD_FAILURE() << "the message is not read";
    return S_OK;
  }

 private:
  const LONG code_;
  const HRESULT hr_;
};

// Copies each state, because the observer passes a local that is gone after the call. `states` is
// bound raw and must outlive the observer.
UpdateService::StateChangeCallback Record(std::vector<UpdateState>* states) {
  return base::BindRepeating(
      [](std::vector<UpdateState>* states, const UpdateState& state) {
        states->push_back(state);
      },
      states);
}

int Count(const base::test::ScopedLogCapture& capture,
          const std::string& text) {
  int count = 0;
  // Counts whole lines only: each comparison adds 1 when the texts are equal and 0 otherwise.
  for (const auto& [severity, line] : capture.lines)
    count += line == text;
  return count;
}

// A server that lets the object go without answering has not answered: the
// reply says so, as a value.
TEST(UpdaterCallbackTest, ReleasedWithoutRunAnswersTheIpcFailure) {
  std::optional<RpcResult<int>> reply;
  (new UpdaterCallback(UpdaterScope::kUser, Into(&reply)))->Release();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(reply->value(), kErrorIpcDisconnect);
}

TEST(UpdaterCallbackTest, TheLastRunIsTheReply) {
  std::optional<RpcResult<int>> reply;
  auto* callback = new UpdaterCallback(UpdaterScope::kSystem, Into(&reply));
  EXPECT_EQ(callback->Run(5), S_OK);
  EXPECT_EQ(callback->Run(7), S_OK);
  // Two runs have been stored but nothing is delivered while the test still holds its reference.
  EXPECT_FALSE(reply);
  callback->Release();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(reply->value(), 7);
}

TEST(UpdaterCallbackTest, ADisconnectedCallbackDeliversNothing) {
  std::optional<RpcResult<int>> reply;
  auto* callback = new UpdaterCallback(UpdaterScope::kUser, Into(&reply));
  // This result is discarded: once the reply is taken out, the destructor has nothing to run with
  // it.
  callback->Run(3);
  UpdaterCallback::Reply taken = callback->Disconnect();
  callback->Release();
  EXPECT_FALSE(reply);
  // The reply outlives its object, so the caller can still answer for the failed call with an
  // error of its own.
  std::move(taken).Run(RpcResult<int>::Error(E_FAIL));
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_EQ(reply->error(), E_FAIL);
}

TEST(UpdaterObserverTest, CompletionsByWhatTheServerDid) {
  const struct {
    const char* name;
    // An empty status alone means that OnComplete is not called; `null_status` tells the case in
    // which it is called with null.
    std::optional<FakeCompleteStatus> status;
    bool null_status;
    Result expected;
  } kCases[] = {
      {"released without OnComplete", std::nullopt, false,
       Result::kIPCConnectionFailed},
      {"code 42 passes unchanged", FakeCompleteStatus(42, S_OK), false,
       static_cast<Result>(42)},
      {"success", FakeCompleteStatus(0, S_OK), false, Result::kSuccess},
      {"unreadable code", FakeCompleteStatus(3, E_FAIL), false,
       Result::kIPCConnectionFailed},
      {"null status", std::nullopt, true, Result::kIPCConnectionFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<RpcResult<Result>> reply;
    std::vector<UpdateState> states;
    auto* observer =
        new UpdaterObserver(UpdaterScope::kUser, Record(&states), Into(&reply));
    // Outlives the observer, which may hold it to its end.
    std::optional<FakeCompleteStatus> status = c.status;
    if (status) {
      EXPECT_EQ(observer->OnComplete(&*status), S_OK);
    } else if (c.null_status) {
      EXPECT_EQ(observer->OnComplete(nullptr), S_OK);
    }
    // OnComplete only records the result; the reply has to wait for the Release below.
    EXPECT_FALSE(reply);
    observer->Release();
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(reply->value(), c.expected);
  }
}

TEST(UpdaterObserverTest, StatesAreConvertedOrDropped) {
  base::test::ScopedVerboseLogging verbose;
  // The log prints an HRESULT as a signed decimal, so E_INVALIDARG, 0x80070057, appears as
  // -2147024809. The expected line is built the same way.
  const std::string kInvalidArg =
      "QueryUpdateState returned " +
      std::to_string(static_cast<long>(E_INVALIDARG));
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own change to the fake.
    void (*change)(FakeUpdateState&);
    bool posted;
    int8_t progress;
    // 2 for each dropped report, since OnStateChange logs both of its tries.
    int failure_lines;
    std::string failure;
  };
  // Progress keeps only its low byte: 300 - 256 is 44, and 200 as a signed byte is 200 - 256, or
  // -56. States 11 and -1 lie on either side of the accepted range, and category 8 lies above its
  // own.
  const Case kCases[] = {
      {"a plain state", [](FakeUpdateState&) {}, true, 50, 0, ""},
      {"progress 300", [](FakeUpdateState& s) { s.progress = 300; }, true, 44,
       0, ""},
      {"progress 200", [](FakeUpdateState& s) { s.progress = 200; }, true, -56,
       0, ""},
      {"state 11", [](FakeUpdateState& s) { s.state = 11; }, false, 0, 2,
       kInvalidArg},
      {"state -1", [](FakeUpdateState& s) { s.state = -1; }, false, 0, 2,
       kInvalidArg},
      {"error category 8", [](FakeUpdateState& s) { s.error_category = 8; },
       false, 0, 2, kInvalidArg},
      {"a failing read", [](FakeUpdateState& s) { s.next_version_hr = E_FAIL; },
       false, 0, 2,
       "QueryUpdateState returned " +
           std::to_string(static_cast<long>(E_FAIL))},
      {"a null text", [](FakeUpdateState& s) { s.app_id = nullptr; }, true, 50,
       0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that lines logged by one case are not counted in the next.
    base::test::ScopedLogCapture capture;
    std::optional<RpcResult<Result>> reply;
    std::vector<UpdateState> states;
    auto* observer = new UpdaterObserver(UpdaterScope::kSystem, Record(&states),
                                         Into(&reply));
    FakeUpdateState state;
    c.change(state);
    // S_OK is expected of dropped reports too; the server is not told that a report was
    // unreadable.
    EXPECT_EQ(observer->OnStateChange(&state), S_OK);
    observer->Release();
    // Has to stop the test on a mismatch, because `states[0]` is read below.
    ASSERT_EQ(states.size(), c.posted ? 1u : 0u);
    if (c.failure_lines) {
      EXPECT_EQ(Count(capture, c.failure), c.failure_lines);
    }
    if (!c.posted)
      continue;
    const UpdateState& posted = states[0];
    EXPECT_EQ(posted.state, UpdateState::State::kDownloading);
    // A null app id that came with success is posted as an empty string, not dropped.
    EXPECT_EQ(posted.app_id, state.app_id ? "{APP}" : "");
    EXPECT_EQ(posted.next_version, "2.0");
    EXPECT_EQ(posted.downloaded_bytes, 10);
    EXPECT_EQ(posted.total_bytes, 100);
    EXPECT_EQ(posted.install_progress, c.progress);
    EXPECT_EQ(posted.error_code, -3);
    EXPECT_EQ(posted.extra_code1, 9);
    // The UTF-8 bytes of the accented text from get_installerText.
    EXPECT_EQ(posted.installer_text, "t\xc3\xa9xt");
    EXPECT_EQ(posted.installer_cmd_line, "");
  }
}

TEST(UpdaterObserverTest, NullStatesAndStatesAfterDisconnectAreDropped) {
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture capture;
  std::optional<RpcResult<Result>> reply;
  std::vector<UpdateState> states;
  auto* observer =
      new UpdaterObserver(UpdaterScope::kUser, Record(&states), Into(&reply));
  // The state callback is still in place here, so the null goes to QueryUpdateState and is refused
  // there, without the "Skipping" line.
  EXPECT_EQ(observer->OnStateChange(nullptr), S_OK);
  UpdaterObserver::Reply taken = observer->Disconnect();
  FakeUpdateState state;
  // A readable report this time: it is dropped only because Disconnect has reset the state
  // callback.
  EXPECT_EQ(observer->OnStateChange(&state), S_OK);
  observer->Release();
  EXPECT_TRUE(states.empty());
  // `taken` holds the reply and is never run, so neither the observer's end nor anything else
  // answers.
  EXPECT_FALSE(reply);
  // One line, not two: only the report after Disconnect found no callback.
  EXPECT_EQ(Count(capture, "Skipping posting: no update state callback."), 1);
}

// Under Wine the observer holds the server's last state report until the
// next one and the completion until its end, so that its release of one
// right after reading it is not the server's last stub of that interface;
// on Windows it holds neither past the call.
TEST(UpdaterObserverTest, UnderWineTheServersObjectsAreHeldUntilReplaced) {
  // The extra reference expected on a fake while the observer holds it. Added to the test's own
  // one, that makes 2 under Wine and 1 on Windows.
  const ULONG held = IsRunningUnderWine() ? 1 : 0;
  std::optional<RpcResult<Result>> reply;
  std::vector<UpdateState> states;
  FakeUpdateState first;
  FakeUpdateState second;
  FakeCompleteStatus status(0, S_OK);
  auto* observer =
      new UpdaterObserver(UpdaterScope::kSystem, Record(&states), Into(&reply));
  EXPECT_EQ(observer->OnStateChange(&first), S_OK);
  EXPECT_EQ(first.refs, 1 + held);
  EXPECT_EQ(observer->OnStateChange(&second), S_OK);
  // Storing the second report released the first while the observer itself lives on.
  EXPECT_EQ(first.refs, 1u) << "the report before is let go";
  EXPECT_EQ(second.refs, 1 + held);
  EXPECT_EQ(observer->OnComplete(&status), S_OK);
  // The completion has a member of its own, so it does not push out the last report.
  EXPECT_EQ(second.refs, 1 + held);
  EXPECT_EQ(status.refs, 1 + held);
  EXPECT_EQ(states.size(), 2u);
  EXPECT_FALSE(reply);
  observer->Release();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(reply->value(), Result::kSuccess);
  // The observer's end gives back what it still held, leaving the test's own reference on each.
  EXPECT_EQ(second.refs, 1u);
  EXPECT_EQ(status.refs, 1u);
}

// A registered application as the server hands it over, by dispatch; its
// app id fails to read `failures` times.
class FakeAppState : public IUpdaterAppState {
 public:
  FakeAppState(const wchar_t* app_id, int failures)
      : app_id_(app_id), failures_(failures) {}
  IFACEMETHODIMP QueryInterface(REFIID iid, void** out) override {
    // The system scope's identifier is not answered, so a callback of system scope gets
    // E_NOINTERFACE from this object.
    if (iid == IID_IUpdaterAppStateUser || iid == IID_IUnknown ||
        iid == IID_IDispatch) {
      *out = static_cast<IUpdaterAppState*>(this);
      // Each successful query hands out a reference, which Run must release; a missed one would
      // show in `refs`.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  IFACEMETHODIMP_(ULONG) Release() override { return --refs; }
  // The callback reads through the interface's own getters, so the IDispatch methods can all
  // decline.
  IFACEMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  IFACEMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP GetIDsOfNames(REFIID,
                               LPOLESTR*,
                               UINT,
                               LCID,
                               DISPID*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP Invoke(DISPID,
                        REFIID,
                        LCID,
                        WORD,
                        DISPPARAMS*,
                        VARIANT*,
                        EXCEPINFO*,
                        UINT*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP get_appId(BSTR* out) override {
    *out = nullptr;
    // With `failures` 1 the first try fails and Run's second succeeds; 2 uses up both tries. The
    // count is not reset, so an object with failures serves one case only.
    if (failures_ > 0) {
      --failures_;
      return E_UNEXPECTED;
    }
    *out = Text(app_id_);
    return S_OK;
  }
  IFACEMETHODIMP get_version(BSTR* out) override {
    *out = Text(L"1.2");
    return S_OK;
  }
  IFACEMETHODIMP get_ap(BSTR* out) override {
    *out = Text(L"beta");
    return S_OK;
  }
  IFACEMETHODIMP get_brandCode(BSTR* out) override {
    *out = Text(L"BRND");
    return S_OK;
  }
  IFACEMETHODIMP get_brandPath(BSTR* out) override {
    *out = Text(L"C:\\b");
    return S_OK;
  }
  IFACEMETHODIMP get_ecp(BSTR* out) override {
    *out = Text(L"C:\\e");
    return S_OK;
  }

  // The test's own reference included.
  ULONG refs = 1;

 private:
  // Kept as a pointer, not copied: the text must outlive the object, as the literals used here do.
  const wchar_t* const app_id_;
  int failures_;
};

// A one-dimensional array of `type` holding `elements` (null for a null
// element), in a VARIANT of type `variant_type`.
struct ArrayVariant {
  ArrayVariant(VARTYPE type,
               VARTYPE variant_type,
               const std::vector<IDispatch*>& elements) {
    // The elements start out null, and the array has lower bound 0. No elements at all gives an
    // upper bound of -1.
    array = ::SafeArrayCreateVector(type, 0, elements.size());
    // Only dispatch pointers are stored. For another type just the number of `elements` counts,
    // and the array keeps its null entries.
    if (type == VT_DISPATCH) {
      // SafeArrayPutElement takes the interface pointer itself and adds a reference, which the
      // array holds until it is destroyed.
      for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i)
        ::SafeArrayPutElement(array, &i, elements[i]);
    }
    ::VariantInit(&variant);
    // The VARIANT only points at the array. It is never cleared, since the destructor below
    // destroys the array and both would free it twice.
    V_VT(&variant) = variant_type;
    V_ARRAY(&variant) = array;
  }
  // Destroying the array also releases the references it took to its elements.
  ~ArrayVariant() { ::SafeArrayDestroy(array); }
  SAFEARRAY* array;
  VARIANT variant;
};

TEST(UpdaterAppStatesCallbackTest, ArraysByShapeAndContent) {
  base::test::ScopedVerboseLogging verbose;
  // Declared ahead of the cases and callbacks, so the fakes outlive each array and callback that
  // refers to them.
  FakeAppState first(L"{A}", 0);
  FakeAppState second_fails_twice(L"{B}", 2);
  FakeAppState second_fails_once(L"{B}", 1);
  FakeAppState third(L"{C}", 0);
  // In the first case the second application fails once and is saved by the retry. Failing twice,
  // it ends the run with its own error: {A} is kept and the third is never reached. A null element
  // likewise keeps what came before it. The string array is already refused by the VARIANT's type,
  // and the empty one by its bounds.
  const struct {
    const char* name;
    VARTYPE type;
    VARTYPE variant_type;
    std::vector<IDispatch*> elements;
    HRESULT expected;
    std::vector<std::string> app_ids;
  } kCases[] = {
      {"three",
       VT_DISPATCH,
       VT_ARRAY | VT_DISPATCH,
       {&first, &second_fails_once, &third},
       S_OK,
       {"{A}", "{B}", "{C}"}},
      {"the second failing twice",
       VT_DISPATCH,
       VT_ARRAY | VT_DISPATCH,
       {&first, &second_fails_twice, &third},
       E_UNEXPECTED,
       {"{A}"}},
      {"empty", VT_DISPATCH, VT_ARRAY | VT_DISPATCH, {}, E_INVALIDARG, {}},
      {"strings", VT_BSTR, VT_ARRAY | VT_BSTR, {nullptr}, E_INVALIDARG, {}},
      {"a null element",
       VT_DISPATCH,
       VT_ARRAY | VT_DISPATCH,
       {&first, nullptr},
       E_INVALIDARG,
       {"{A}"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<RpcResult<std::vector<AppState>>> reply;
    auto* callback =
        new UpdaterAppStatesCallback(UpdaterScope::kUser, Into(&reply));
    ArrayVariant array(c.type, c.variant_type, c.elements);
    EXPECT_EQ(callback->Run(array.variant), c.expected);
    callback->Release();
    // The reply is a value in each case, even where Run returned an error, because Run was called
    // at all.
    ASSERT_TRUE(reply && reply->has_value());
    std::vector<std::string> app_ids;
    for (const AppState& state : reply->value())
      app_ids.push_back(state.app_id);
    EXPECT_EQ(app_ids, c.app_ids);
    // The other fields are the same in each fake, so checking the first application is enough.
    if (!reply->value().empty()) {
      const AppState& state = reply->value()[0];
      EXPECT_EQ(state.version, "1.2");
      EXPECT_EQ(state.ap, "beta");
      EXPECT_EQ(state.brand_code, "BRND");
      EXPECT_EQ(state.brand_path, base::FilePath(L"C:\\b"));
      EXPECT_EQ(state.ecp, base::FilePath(L"C:\\e"));
    }
  }
}

// A server that lets the object go without Run has dropped the call: the
// reply is the IPC failure, not an empty list. One with no applications
// runs it with no array, which is its answer.
TEST(UpdaterAppStatesCallbackTest, ReleasedWithoutRunAnswersTheIpcFailure) {
  std::optional<RpcResult<std::vector<AppState>>> dropped;
  (new UpdaterAppStatesCallback(UpdaterScope::kSystem, Into(&dropped)))
      ->Release();
  ASSERT_TRUE(dropped);
  // Here the failure is the result's error, unlike UpdaterCallback, which delivers the same code
  // as a value.
  ASSERT_FALSE(dropped->has_value());
  EXPECT_EQ(dropped->error(), kErrorIpcDisconnect);

  std::optional<RpcResult<std::vector<AppState>>> none;
  auto* callback =
      new UpdaterAppStatesCallback(UpdaterScope::kSystem, Into(&none));
  VARIANT empty;
  ::VariantInit(&empty);
  // VT_EMPTY is not an array of dispatch objects, so Run refuses it, yet the call has been noted
  // and the reply below is an empty list.
  EXPECT_EQ(callback->Run(empty), E_INVALIDARG);
  callback->Release();
  ASSERT_TRUE(none && none->has_value());
  EXPECT_TRUE(none->value().empty());
}

// The internal service's callback: a call the server finished answers
// success whatever its result; one it let go without Run answers the IPC
// failure.
TEST(UpdaterInternalCallbackTest, OnlyARunCallAnswersSuccess) {
  const struct {
    const char* name;
    // Empty means that the test releases the callback without calling Run.
    std::optional<LONG> run;
    std::optional<RpcError> expected;
  } kCases[] = {
      {"finished", 0, std::nullopt},
      {"finished with a result", 7, std::nullopt},
      {"dropped", std::nullopt, kErrorIpcDisconnect},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The outer optional tells whether the reply came at all, the inner one carries the error, if
    // there is one. A success is thus an engaged outer with an empty inner.
    std::optional<std::optional<RpcError>> reply;
    auto* callback = new UpdaterInternalCallback(
        UpdaterScope::kUser, base::BindOnce(
                                 [](std::optional<std::optional<RpcError>>* out,
                                    std::optional<RpcError> error) {
                                   EXPECT_FALSE(out->has_value())
                                       << "answered twice";
                                   out->emplace(error);
                                 },
                                 &reply));
    if (c.run) {
      EXPECT_EQ(callback->Run(*c.run), S_OK);
    }
    EXPECT_FALSE(reply);
    callback->Release();
    // Checks the outer optional first: reading it unanswered would be undefined.
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.expected);
  }
}

// An array that records no element type, as Wine's marshaller hands one
// over: pointer-sized elements are the VARIANT's dispatch pointers, others
// are refused.
TEST(UpdaterAppStatesCallbackTest, AnArrayWithoutItsElementTypeIsTheVariants) {
  FakeAppState app(L"{A}", 0);
  // On a 64-bit build these are 8 and 24 bytes; only the first matches the size that Run demands
  // of an array without a type.
  for (const ULONG element_size : {sizeof(IDispatch*), sizeof(VARIANT)}) {
    SCOPED_TRACE(element_size);
    SAFEARRAY* array = nullptr;
    // Allocates a bare descriptor. SafeArrayCreateVector would record the element type, and the
    // case under test would not arise.
    ASSERT_EQ(::SafeArrayAllocDescriptor(1, &array), S_OK);
    // Size and bounds have to be set before SafeArrayAllocData, which works out the size of the
    // block from them.
    array->cbElements = element_size;
    array->rgsabound[0].cElements = 1;
    array->rgsabound[0].lLbound = 0;
    ASSERT_EQ(::SafeArrayAllocData(array), S_OK);
    // Makes sure that no element type is recorded, so that a pass below really comes from the
    // fallback in Run.
    ASSERT_EQ(array->fFeatures & (FADF_HAVEVARTYPE | FADF_HAVEIID |
                                  FADF_DISPATCH | FADF_UNKNOWN),
              0);
    IDispatch* element = &app;
    // Copies the raw pointer without adding a reference. That balances, because an array without
    // interface features does not release its elements when destroyed.
    std::memcpy(array->pvData, &element, sizeof(element));
    VARIANT variant;
    ::VariantInit(&variant);
    V_VT(&variant) = VT_ARRAY | VT_DISPATCH;
    V_ARRAY(&variant) = array;
    std::optional<RpcResult<std::vector<AppState>>> reply;
    auto* callback =
        new UpdaterAppStatesCallback(UpdaterScope::kUser, Into(&reply));
    const bool pointers = element_size == sizeof(IDispatch*);
    EXPECT_EQ(callback->Run(variant), pointers ? S_OK : E_INVALIDARG);
    callback->Release();
    ::SafeArrayDestroy(array);
    // The refused array also gives a value, an empty list, since Run had been called.
    ASSERT_TRUE(reply && reply->has_value());
    ASSERT_EQ(reply->value().size(), pointers ? 1u : 0u);
    if (pointers) {
      EXPECT_EQ(reply->value()[0].app_id, "{A}");
    }
  }
}

// The applications the callback read stay held, under Wine, until its end
// (as the observer's state reports); on Windows none is held past Run.
TEST(UpdaterAppStatesCallbackTest, UnderWineTheReadApplicationsAreHeld) {
  const ULONG held = IsRunningUnderWine() ? 1 : 0;
  FakeAppState first(L"{A}", 0);
  FakeAppState second(L"{B}", 0);
  std::optional<RpcResult<std::vector<AppState>>> reply;
  auto* callback =
      new UpdaterAppStatesCallback(UpdaterScope::kUser, Into(&reply));
  {
    // Lives in a block of its own, so the array's references go before the callback's do and the
    // two can be counted apart.
    ArrayVariant array(VT_DISPATCH, VT_ARRAY | VT_DISPATCH, {&first, &second});
    // The array holds one reference of each.
    EXPECT_EQ(callback->Run(array.variant), S_OK);
    // One reference is the test's, one the array's, and `held` the callback's. A reference from
    // QueryInterface that Run failed to release would make it one more.
    EXPECT_EQ(first.refs, 2 + held);
    EXPECT_EQ(second.refs, 2 + held);
  }
  // With the array gone, what remains beyond the test's own reference is what the callback keeps
  // past Run.
  EXPECT_EQ(first.refs, 1 + held);
  callback->Release();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(reply->value().size(), 2u);
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 1u);
}

TEST(UpdaterAppStatesCallbackTest, TheOtherScopesElementsAreRefused) {
  FakeAppState user_only(L"{A}", 0);
  std::optional<RpcResult<std::vector<AppState>>> reply;
  auto* callback =
      new UpdaterAppStatesCallback(UpdaterScope::kSystem, Into(&reply));
  ArrayVariant array(VT_DISPATCH, VT_ARRAY | VT_DISPATCH, {&user_only});
  // Run asks for the system scope's interface, which this fake does not have, and returns
  // QueryInterface's code unchanged.
  EXPECT_EQ(callback->Run(array.variant), E_NOINTERFACE);
  callback->Release();
  ASSERT_TRUE(reply && reply->has_value());
  // Nothing was converted before the refusal, so the answer is an empty list and not an error.
  EXPECT_TRUE(reply->value().empty());
}

}  // namespace
}  // namespace updater
