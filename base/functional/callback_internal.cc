/*
 * Implements the reference counting that lets copies of one callback share a heap state. A state
 * starts at count 1, owned by its first handle. Copying a handle adds a reference, moving one
 * passes the reference on without touching the count, and resetting, overwriting or destroying one
 * gives it back.
 */
#include "base/functional/callback_internal.h"

#include <limits.h>

#include "base/check.h"

namespace base::internal {

// static
bool CallbackState::DefaultQuery(const CallbackState* state,
                                 CancellationQueryMode mode) {
  return mode == CancellationQueryMode::kMaybeValid;
}

CallbackState::CallbackState(InvokeFunctionStorage invoke,
                             DestroyFunction destroy)
    : CallbackState(invoke, destroy, &DefaultQuery) {}

CallbackState::CallbackState(InvokeFunctionStorage invoke,
                             DestroyFunction destroy,
                             QueryFunction query)
    : invoke_(invoke), destroy_(destroy), query_(query) {}

void CallbackState::AddRefChecked() const {
  // The value before the increment is what gets checked: 0 would mean that the last reference is
  // already gone and the state must not be revived.
  const int32_t before = ref_count_.fetch_add(1, std::memory_order_seq_cst);
  CHECK(before >= 1 && before != INT32_MAX);
}

void CallbackState::Release() const {
  // `fetch_sub` returns the old count, so 1 means this was the last reference.
  if (ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    Destroy();
  }
}

bool CallbackHandle::IsCancelled() const {
  CHECK(state_);
  // The common default query needs no indirect call.
  if (state_->query_ == &CallbackState::DefaultQuery) {
    return false;
  }
  return state_->query_(state_,
                        CallbackState::CancellationQueryMode::kIsCancelled);
}

bool CallbackHandle::MaybeValid() const {
  CHECK(state_);
  return state_->query_(state_,
                        CallbackState::CancellationQueryMode::kMaybeValid);
}

void CallbackHandle::Reset() {
  CallbackState* state = state_;
  state_ = nullptr;
  if (state) {
    state->Release();
  }
}

CallbackHandle::CallbackHandle(const CallbackHandle& other)
    : state_(other.state_) {
  if (state_) {
    state_->AddRefChecked();
  }
}

CallbackHandle& CallbackHandle::operator=(const CallbackHandle& other) {
  // The new state gains its reference before the old one is released, so
  // self-assignment never frees the state.
  CallbackState* new_state = other.state_;
  if (new_state) {
    new_state->AddRefChecked();
  }
  CallbackState* old_state = state_;
  state_ = new_state;
  if (old_state) {
    old_state->Release();
  }
  return *this;
}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  // Self-move keeps the state: clearing `other` also clears `state_`, so `old_state` is null,
  // nothing is released, and the pointer is then put back.
  CallbackState* new_state = other.state_;
  other.state_ = nullptr;
  CallbackState* old_state = state_;
  state_ = new_state;
  if (old_state) {
    old_state->Release();
  }
  return *this;
}

CallbackHandle::~CallbackHandle() {
  if (state_) {
    state_->Release();
  }
}

}  // namespace base::internal
