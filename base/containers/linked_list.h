// An intrusive doubly linked list: each element embeds a `LinkNode`, and the
// list is a root node that is linked to itself while the list is empty.
//   class Waiter : public LinkNode<Waiter> { ... };
//   LinkedList<Waiter> waiters;
//   waiters.Append(&waiter);
#ifndef BASE_CONTAINERS_LINKED_LIST_H_
#define BASE_CONTAINERS_LINKED_LIST_H_

#include "base/check.h"

namespace base {

template <typename T>
class LinkNode {
 public:
  // Unlinked: both pointers null.
  LinkNode() = default;
  LinkNode(LinkNode* previous, LinkNode* next)
      : previous_(previous), next_(next) {}
  LinkNode(const LinkNode&) = delete;
  LinkNode& operator=(const LinkNode&) = delete;

  // Links this node in before `node`; crashes when this node is already
  // linked.
  // Nodes often live on the stack (iterators of a list walk); they unlink
  // themselves before they go, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
  void InsertBefore(LinkNode* node) {
    CHECK(!previous_ && !next_);
    next_ = node;
    previous_ = node->previous_;
    previous_->next_ = this;
    node->previous_ = this;
  }
#pragma GCC diagnostic pop

  // Joins the neighbours and leaves this node unlinked.
  void RemoveFromList() {
    previous_->next_ = next_;
    next_->previous_ = previous_;
    previous_ = nullptr;
    next_ = nullptr;
  }

  bool IsLinked() const { return next_ != nullptr; }

  LinkNode* previous() const { return previous_; }
  LinkNode* next() const { return next_; }

  T* value() { return static_cast<T*>(this); }
  const T* value() const { return static_cast<const T*>(this); }

 private:
  LinkNode* previous_ = nullptr;
  LinkNode* next_ = nullptr;
};

template <typename T>
class LinkedList {
 public:
  LinkedList() : root_(&root_, &root_) {}
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  void Append(LinkNode<T>* node) { node->InsertBefore(&root_); }

  LinkNode<T>* head() const { return root_.next(); }
  LinkNode<T>* tail() const { return root_.previous(); }
  const LinkNode<T>* end() const { return &root_; }

  bool empty() const { return head() == end(); }

 private:
  LinkNode<T> root_;
};

}  // namespace base

#endif  // BASE_CONTAINERS_LINKED_LIST_H_
