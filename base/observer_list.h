// The observers of a subject, in insertion order, notified while they may
// add and remove themselves and each other:
//   for (Observer& observer : observers_) observer.OnChanged();
//   observers_.ForEachObserver([](Observer& o) { o.OnChanged(); });
// While an iteration runs, removal only marks the entry; the last iteration
// to finish erases the marked entries. A list of `CheckedObserver`s crashes
// when it meets an observer that was destroyed without removing itself.
// Used on one sequence only.
#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/containers/linked_list.h"
#include "base/notreached.h"
#include "base/observer_list_internal.h"
#include "base/observer_list_types.h"

namespace base {

// Which observers an iteration reaches.
enum class ObserverListPolicy {
  // Every observer, including those added during the iteration.
  kAll = 0,
  // Only the observers present when the iteration began.
  kExistingOnly = 1,
};

enum class ObserverListReentrancyPolicy {
  kAllowReentrancy,
  // A second iteration while one runs is reported (non-fatal).
  kDisallowReentrancy,
};

template <class ObserverType,
          bool check_empty = false,
          ObserverListReentrancyPolicy reentrancy =
              ObserverListReentrancyPolicy::kAllowReentrancy,
          class ObserverStorageType = std::conditional_t<
              std::is_base_of_v<CheckedObserver, ObserverType>,
              internal::CheckedObserverAdapter,
              internal::UncheckedObserverAdapter>>
class ObserverList {
 public:
  // Marks the end of a range-based iteration.
  struct End {};

  // Walks the list on the stack of the notifying function.
  class Iter {
   public:
    explicit Iter(ObserverList* list)
        : list_(list),
          index_(0),
          max_index_(list->policy_ == ObserverListPolicy::kAll
                         ? std::numeric_limits<size_t>::max()
                         : list->observers_.size()) {
      list_.InsertBefore(&list->live_iterators_root_);
      constexpr bool check_reentrancy = true;
      DUMP_WILL_BE_CHECK(
          !check_reentrancy ||
          reentrancy != ObserverListReentrancyPolicy::kDisallowReentrancy ||
          list_.IsOnlyRemainingNode());
      SkipMarkedEntries();
    }
    Iter(const Iter&) = delete;
    Iter& operator=(const Iter&) = delete;

    // The last iteration to finish erases the marked entries.
    ~Iter() {
      if (!list_.list) {
        return;
      }
      if (list_.IsOnlyRemainingNode()) {
        list_.list->Compact();
      }
      list_.RemoveFromList();
    }

    // The current observer, or null when the iteration is over or its list
    // was destroyed.
    ObserverType* GetCurrent() const {
      if (!list_.list || index_ >= EndIndex()) {
        return nullptr;
      }
      return ObserverStorageType::template Get<ObserverType>(
          list_.list->observers_[index_]);
    }

    void Advance() {
      if (!list_.list) {
        return;
      }
      ++index_;
      SkipMarkedEntries();
    }

    ObserverType& operator*() const {
      ObserverType* observer = GetCurrent();
      CHECK(observer);
      return *observer;
    }
    ObserverType* operator->() const { return &**this; }
    Iter& operator++() {
      Advance();
      return *this;
    }
    bool operator==(End) const { return GetCurrent() == nullptr; }

   private:
    friend class ObserverList;

    // This iterator's link in its list's live iterators, and the list; the
    // list pointer is cleared when the list is destroyed first.
    struct ListLink : LinkNode<ListLink> {
      explicit ListLink(ObserverList* observer_list) : list(observer_list) {}
      bool IsOnlyRemainingNode() const {
        return this->previous() == this->next();
      }
      ObserverList* list;
    };

    size_t EndIndex() const {
      return std::min(max_index_, list_.list->observers_.size());
    }

    void SkipMarkedEntries() {
      if (!list_.list) {
        return;
      }
      const size_t end = EndIndex();
      while (index_ < end &&
             list_.list->observers_[index_].IsMarkedForRemoval()) {
        ++index_;
      }
    }

    ListLink list_;
    size_t index_;
    size_t max_index_;
  };

  explicit ObserverList(ObserverListPolicy policy = ObserverListPolicy::kAll)
      : policy_(policy) {}
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  ~ObserverList() {
    // Running iterations stop at once.
    while (live_iterators_root_.next() != &live_iterators_root_) {
      auto* link = live_iterators_root_.next()->value();
      link->list = nullptr;
      link->RemoveFromList();
    }
    Compact();
    if constexpr (check_empty) {
      DUMP_WILL_BE_CHECK(observers_.empty());
    }
  }

  // An observer is added once; a second add is reported (non-fatal) and
  // ignored.
  void AddObserver(ObserverType* observer) {
    if (HasObserver(observer)) {
      DUMP_WILL_BE_NOTREACHED() << "Observers can only be added once!";
      return;
    }
    ++observers_count_;
    observers_.emplace_back(observer);
  }

  // Removing an absent observer does nothing.
  void RemoveObserver(const ObserverType* observer) {
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [observer](const ObserverStorageType& entry) {
                             return entry.IsEqual(observer);
                           });
    if (it == observers_.end()) {
      return;
    }
    --observers_count_;
    if (!HasLiveIterators()) {
      observers_.erase(it);
    } else {
      it->MarkForRemoval();
    }
  }

  bool HasObserver(const ObserverType* observer) const {
    return std::any_of(observers_.begin(), observers_.end(),
                       [observer](const ObserverStorageType& entry) {
                         return entry.IsEqual(observer);
                       });
  }

  bool empty() const { return observers_count_ == 0; }

  template <typename Function>
  void ForEachObserver(Function&& function) {
    for (Iter it(this); ObserverType* observer = it.GetCurrent();
         it.Advance()) {
      function(*observer);
    }
  }

  Iter begin() { return Iter(this); }
  End end() { return End(); }

 private:
  bool HasLiveIterators() const {
    return live_iterators_root_.next() != &live_iterators_root_;
  }

  void Compact() {
    std::erase_if(observers_, [](const ObserverStorageType& entry) {
      return entry.IsMarkedForRemoval();
    });
  }

  std::vector<ObserverStorageType> observers_;
  // The root of the live iterators' links, linked to itself when none runs.
  LinkNode<typename Iter::ListLink> live_iterators_root_{&live_iterators_root_,
                                                         &live_iterators_root_};
  uint64_t observers_count_ = 0;
  const ObserverListPolicy policy_;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_H_
