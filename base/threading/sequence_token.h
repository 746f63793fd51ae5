// The identity of sequences and tasks. Every running task carries the token
// of its sequence and a token of its own in thread-local variables; a thread
// that runs no sequenced task is its own sequence.
#ifndef BASE_THREADING_SEQUENCE_TOKEN_H_
#define BASE_THREADING_SEQUENCE_TOKEN_H_

#include <cstdint>

namespace base {

class SequenceToken {
 public:
  // An invalid token, which compares equal to no token, itself included.
  constexpr SequenceToken() = default;

  // A token no other sequence holds.
  static SequenceToken Create();

  bool operator==(const SequenceToken& other) const {
    return IsValid() && token_ == other.token_;
  }
  bool operator!=(const SequenceToken& other) const {
    return !(*this == other);
  }
  bool IsValid() const { return token_ != kInvalid; }
  int32_t ToInternalValue() const { return token_; }

 private:
  static constexpr int32_t kInvalid = -1;
  explicit constexpr SequenceToken(int32_t token) : token_(token) {}

  int32_t token_ = kInvalid;
};

class TaskToken {
 public:
  constexpr TaskToken() = default;
  static TaskToken Create();

  bool operator==(const TaskToken& other) const {
    return IsValid() && token_ == other.token_;
  }
  bool operator!=(const TaskToken& other) const { return !(*this == other); }
  bool IsValid() const { return token_ != kInvalid; }

 private:
  static constexpr int32_t kInvalid = -1;
  explicit constexpr TaskToken(int32_t token) : token_(token) {}

  int32_t token_ = kInvalid;
};

// The token of the sequence running on the calling thread; a thread without
// one takes a new token, kept for its life.
SequenceToken CurrentSequenceToken();
// The token of the task running on the calling thread, invalid outside a
// task.
TaskToken CurrentTaskToken();
// Whether the running task runs synchronously (inside another sequence's
// task) / belongs to a single-thread runner.
bool IsRunningSynchronously();
bool CurrentTaskIsThreadBound();

// Marks the calling thread as running a task of `sequence_token` for the
// scope's lifetime; the end restores what was there before.
class TaskScope {
 public:
  TaskScope(SequenceToken sequence_token,
            bool is_single_threaded,
            bool is_running_synchronously = false);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

 private:
  const TaskToken previous_task_token_;
  const SequenceToken previous_sequence_token_;
  const bool previous_single_threaded_;
  const bool previous_running_synchronously_;
};

}  // namespace base

#endif  // BASE_THREADING_SEQUENCE_TOKEN_H_
