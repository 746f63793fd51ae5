/*
 * Checks which interface ids a scoped callback object answers to, and that its reference count
 * ends its life at the right moment. Each row makes an object for one scope, queries one id, then
 * releases the references while a flag outside the object shows when it is destroyed.
 */
#include "brisel/updater/ipc/dynamic_iids_impl.h"

#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The code-side identifier of IUpdaterInternalCallback.
constexpr IID kCodeIid = {0x4b81bfd5,
                          0x0ce6,
                          0x5f09,
                          {0x98, 0x80, 0x0e, 0xce, 0x10, 0xab, 0x29, 0x33}};

constexpr DynamicIids kIds = {"IUpdaterInternalCallback", &kCodeIid,
                              &IID_IUpdaterInternalCallbackUser,
                              &IID_IUpdaterInternalCallbackSystem};

// The smallest concrete class over the template; it adds only the flag that reports its
// destruction.
class Callback : public DynamicIIDsImpl<IUpdaterInternalCallback> {
 public:
  Callback(UpdaterScope scope, bool* destroyed)
      : DynamicIIDsImpl(scope, kIds), destroyed_(destroyed) {}
  HRESULT STDMETHODCALLTYPE Run(LONG) override { return S_OK; }

 private:
  // Private, so a test cannot delete the object directly; the base's Release gets here through the
  // virtual destructor.
  ~Callback() override { *destroyed_ = true; }
  bool* const destroyed_;
};

TEST(DynamicIIDsImplTest, QueryInterfaceByScope) {
  const struct {
    UpdaterScope scope;
    const IID* iid;
    HRESULT expected;
  } kCases[] = {
      {UpdaterScope::kUser, &IID_IUpdaterInternalCallbackUser, S_OK},
      {UpdaterScope::kUser, &IID_IUpdaterInternalCallbackSystem, E_NOINTERFACE},
      {UpdaterScope::kSystem, &IID_IUpdaterInternalCallbackSystem, S_OK},
      {UpdaterScope::kSystem, &IID_IUpdaterInternalCallbackUser, E_NOINTERFACE},
      {UpdaterScope::kUser, &IID_IUnknown, S_OK},
      {UpdaterScope::kSystem, &IID_IUnknown, S_OK},
      {UpdaterScope::kUser, &kCodeIid, S_OK},
      {UpdaterScope::kSystem, &kCodeIid, S_OK},
      {UpdaterScope::kUser, &IID_IDispatch, E_NOINTERFACE},
  };
  for (const auto& c : kCases) {
    bool destroyed = false;
    auto* callback = new Callback(c.scope, &destroyed);
    // Not null beforehand, so a refused query must be seen to clear it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(callback->QueryInterface(*c.iid, &out), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(out, static_cast<IUpdaterInternalCallback*>(callback));
      // The query's reference, then the creator's.
      EXPECT_EQ(callback->Release(), 1u);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // The creator's reference still holds the object, whether the query succeeded or not.
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(callback->Release(), 0u);
    EXPECT_TRUE(destroyed);
  }
}

}  // namespace
}  // namespace updater
