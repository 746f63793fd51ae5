// The machinery shared by every callback: the bound-state record's common
// head and the one-pointer handle to it. The bound types stay out of here;
// each binding generates its own invoke, destroy and query functions.
#ifndef BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_
#define BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_

#include <stdint.h>

#include <atomic>

namespace base::internal {

class CallbackHandle;

// The common head of one binding's heap block; the bound function and
// arguments follow it in the block.
class CallbackState {
 public:
  enum class CancellationQueryMode : int {
    kIsCancelled = 0,
    kMaybeValid = 1,
  };

  // The invoke function's real type depends on the callback's signature; the
  // callback casts it back before the call.
  using InvokeFunctionStorage = void (*)();
  using DestroyFunction = void (*)(const CallbackState*);
  using QueryFunction = bool (*)(const CallbackState*, CancellationQueryMode);

  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;

  // Answers mode 0 (is it cancelled?) false and mode 1 (may it run?) true.
  static bool DefaultQuery(const CallbackState* state,
                           CancellationQueryMode mode);

  InvokeFunctionStorage invoke_function() const { return invoke_; }

  // Destroys the bound function and arguments and frees the block.
  void Destroy() const { destroy_(this); }

 protected:
  // Count 1, default query.
  CallbackState(InvokeFunctionStorage invoke, DestroyFunction destroy);
  CallbackState(InvokeFunctionStorage invoke,
                DestroyFunction destroy,
                QueryFunction query);
  ~CallbackState() = default;

 private:
  friend class CallbackHandle;

  // Crashes when the state was already released (count below 1) or the count
  // is at INT32_MAX.
  void AddRefChecked() const;
  void Release() const;

  mutable std::atomic<int32_t> ref_count_{1};
  InvokeFunctionStorage invoke_;
  DestroyFunction destroy_;
  QueryFunction query_;
};

// One pointer to a state, holding exactly one reference to it; null means
// the callback is empty.
class CallbackHandle {
 public:
  bool is_null() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // Only meaningful on the sequence that will run the callback; must not be
  // asked of an empty callback.
  bool IsCancelled() const;
  // A hint, safe from any thread, that may be out of date.
  bool MaybeValid() const;

  // The handle is empty before the state is released, so code run by the
  // destroy function sees it empty.
  void Reset();

 protected:
  CallbackHandle() = default;
  // Takes over the state's initial reference.
  explicit CallbackHandle(CallbackState* state) : state_(state) {}

  CallbackHandle(const CallbackHandle& other);
  CallbackHandle& operator=(const CallbackHandle& other);
  CallbackHandle(CallbackHandle&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
  }
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  ~CallbackHandle();

  CallbackState* state() const { return state_; }

 private:
  CallbackState* state_ = nullptr;
};

}  // namespace base::internal

#endif  // BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_
