/*
 * Counts the strong references to a connection group and posts its notification when the count
 * returns to zero. Two counts run side by side: the shared pointer inside a reference keeps the
 * group object alive, while num_refs_ follows strong references only, through AddGroupRef and
 * ReleaseGroupRef. A parent reference is handed over in a posted task, so it is stored on the
 * notification runner, and the child's destructor gives it up.
 */
#include "mojo/public/cpp/bindings/connection_group.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"

namespace mojo {

// Leaves the count alone, so a caller passing kStrong must already have counted; both callers here
// pass kWeak.
ConnectionGroupRef::ConnectionGroupRef(Type type,
                                       base::SharedRef<ConnectionGroup> group)
    : type_(type), group_(std::move(group)) {}

ConnectionGroupRef::ConnectionGroupRef(const ConnectionGroupRef& other)
    : type_(Type::kStrong), group_(other.group_) {
  if (group_)
    group_->AddGroupRef();
}

ConnectionGroupRef& ConnectionGroupRef::operator=(
    const ConnectionGroupRef& other) {
  // Held first: releasing our own reference must not destroy the source's
  // group on self-assignment.
  base::SharedRef<ConnectionGroup> group = other.group_;
  reset();
  type_ = Type::kStrong;
  group_ = std::move(group);
  if (group_)
    group_->AddGroupRef();
  return *this;
}

ConnectionGroupRef::ConnectionGroupRef(ConnectionGroupRef&& other) noexcept
    : type_(other.type_), group_(std::move(other.group_)) {
  // The counted reference now belongs to the new object, so the source's destructor must not
  // release it again.
  other.type_ = Type::kWeak;
}

ConnectionGroupRef& ConnectionGroupRef::operator=(
    ConnectionGroupRef&& other) noexcept {
  if (this != &other) {
    reset();
    type_ = std::exchange(other.type_, Type::kWeak);
    group_ = std::move(other.group_);
  }
  return *this;
}

ConnectionGroupRef::~ConnectionGroupRef() {
  reset();
}

void ConnectionGroupRef::reset() {
  if (type_ == Type::kStrong && group_)
    group_->ReleaseGroupRef();
  type_ = Type::kWeak;
  group_ = nullptr;
}

ConnectionGroupRef ConnectionGroupRef::WeakCopy() const {
  // Uses the private constructor because the copy constructor would return a counted, strong
  // reference.
  return ConnectionGroupRef(Type::kWeak, group_);
}

bool ConnectionGroupRef::HasZeroRefs() const {
  return !group_ || group_->HasZeroRefs();
}

void ConnectionGroupRef::SetParentGroup(ConnectionGroupRef parent) {
  // Without a group or a runner the parent is simply dropped, and a strong one is released with
  // it.
  if (!group_ || !group_->notification_task_runner_)
    return;
  // The bound group_ keeps the group alive until the task has stored the parent.
  group_->notification_task_runner_->PostTask(
      base::Location("SetParentGroup", __FILE__, __LINE__),
      base::BindOnce(&ConnectionGroup::SetParentGroup, group_,
                     std::move(parent)));
}

ConnectionGroupRef ConnectionGroup::Create(
    base::RepeatingClosure notification_callback,
    base::SharedRef<base::SequenceTaskRunner> notification_task_runner) {
  return ConnectionGroupRef(
      ConnectionGroupRef::Type::kWeak,
      base::SharedRef<ConnectionGroup>(
          new ConnectionGroup(std::move(notification_callback),
                              std::move(notification_task_runner))));
}

ConnectionGroup::ConnectionGroup(
    base::RepeatingClosure notification_callback,
    base::SharedRef<base::SequenceTaskRunner> notification_task_runner)
    : notification_callback_(std::move(notification_callback)),
      notification_task_runner_(std::move(notification_task_runner)) {}

ConnectionGroup::~ConnectionGroup() {
  parent_group_.reset();
}

void ConnectionGroup::AddGroupRef() {
  num_refs_.fetch_add(1);
}

void ConnectionGroup::ReleaseGroupRef() {
  num_refs_.fetch_sub(1);
  if (num_refs_.load() == 0 && notification_task_runner_) {
    // The task gets its own copy of the closure, so it can run after the group is gone.
    notification_task_runner_->PostTask(
        base::Location("ReleaseGroupRef", __FILE__, __LINE__),
        notification_callback_);
  }
}

void ConnectionGroup::SetParentGroup(ConnectionGroupRef parent) {
  parent_group_ = std::move(parent);
}

}  // namespace mojo
