// What keeps a connection busy: replies still owed and receivers that
// arrived over it. Strong references count; when the count falls back to
// zero the group posts its notification. Weak references only keep the
// group object alive.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_CONNECTION_GROUP_H_
#define MOJO_PUBLIC_CPP_BINDINGS_CONNECTION_GROUP_H_

#include <stdint.h>

#include <atomic>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace mojo {

class ConnectionGroup;

class ConnectionGroupRef {
 public:
  enum class Type : uint32_t { kWeak = 0, kStrong = 1 };

  ConnectionGroupRef() = default;
  // A copy is always strong, even of a weak reference.
  ConnectionGroupRef(const ConnectionGroupRef& other);
  ConnectionGroupRef& operator=(const ConnectionGroupRef& other);
  ConnectionGroupRef(ConnectionGroupRef&& other) noexcept;
  ConnectionGroupRef& operator=(ConnectionGroupRef&& other) noexcept;
  ~ConnectionGroupRef();

  explicit operator bool() const { return group_ != nullptr; }
  Type type() const { return type_; }
  ConnectionGroup* group() const { return group_.get(); }

  ConnectionGroupRef WeakCopy() const;
  // The group's strong count is zero.
  bool HasZeroRefs() const;
  // The parent is stored in the group on its notification runner; while
  // the group lives, a strong parent keeps the parent group busy.
  void SetParentGroup(ConnectionGroupRef parent);
  void reset();

 private:
  friend class ConnectionGroup;
  ConnectionGroupRef(Type type, base::SharedRef<ConnectionGroup> group);

  Type type_ = Type::kWeak;
  base::SharedRef<ConnectionGroup> group_;
};

class ConnectionGroup : public base::ThreadSafeRefCounted<ConnectionGroup> {
 public:
  // A new group with no strong reference and a weak reference to it.
  static ConnectionGroupRef Create(
      base::RepeatingClosure notification_callback,
      base::SharedRef<base::SequenceTaskRunner> notification_task_runner);

  ConnectionGroup(const ConnectionGroup&) = delete;
  ConnectionGroup& operator=(const ConnectionGroup&) = delete;

  void AddGroupRef();
  // Posts the notification when the count drops to zero.
  void ReleaseGroupRef();
  bool HasZeroRefs() const { return num_refs_.load() == 0; }

 private:
  friend class base::ThreadSafeRefCounted<ConnectionGroup>;
  friend class ConnectionGroupRef;

  ConnectionGroup(
      base::RepeatingClosure notification_callback,
      base::SharedRef<base::SequenceTaskRunner> notification_task_runner);
  ~ConnectionGroup();

  void SetParentGroup(ConnectionGroupRef parent);

  base::RepeatingClosure notification_callback_;
  base::SharedRef<base::SequenceTaskRunner> notification_task_runner_;
  ConnectionGroupRef parent_group_;
  std::atomic<uint32_t> num_refs_{0};
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_CONNECTION_GROUP_H_
