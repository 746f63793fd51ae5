/*
 * Changes observer lists from inside notifications and through hand-held iterators, and checks
 * which observers are told what, and in which order. Recorders note the values they receive and
 * can run a callback that adds, removes or notifies again. The same recorder template is built on
 * a plain and on a checked interface, which makes the list store raw pointers or weak references.
 * Non-fatal reports are counted in a captured log, and crashes are expected in child processes.
 */
#include "base/observer_list.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Does not derive from CheckedObserver, so a list of these holds plain pointers and cannot notice
// a destroyed observer.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnEvent(int value) = 0;
};

class CheckedObserverInterface : public CheckedObserver {
 public:
  virtual void OnEvent(int value) = 0;
};

// Records what it saw, and may act on the list from inside a notification.
template <typename Interface>
class Recorder : public Interface {
 public:
  using List = ObserverList<Interface>;

  // The value is stored before the callback runs, so a callback can tell from the size of seen
  // which call it is in.
  void OnEvent(int value) override {
    seen.push_back(value);
    if (on_event) {
      on_event(this);
    }
  }

  std::vector<int> seen;
  std::function<void(Recorder*)> on_event;
};

using PlainList = ObserverList<Observer>;
using PlainRecorder = Recorder<Observer>;
using CheckedList = ObserverList<CheckedObserverInterface>;
using CheckedRecorder = Recorder<CheckedObserverInterface>;

// The iterator lives until the loop ends, so a removal made by an observer only marks its entry
// and leaves the positions unchanged.
template <typename List>
void Notify(List& list, int value) {
  for (auto& observer : list) {
    observer.OnEvent(value);
  }
}

template <typename List>
size_t CountObservers(List& list) {
  size_t count = 0;
  list.ForEachObserver([&count](auto&) { ++count; });
  return count;
}

// Captures the ERROR lines that non-fatal reports write.
class LogCapture {
 public:
  // The handler is a plain function without a context argument, so it finds the lines through a
  // static pointer; only one capture may exist at a time. The pointer is set before the handler is
  // installed and cleared after the old one is back, so Handle does not meet a null.
  LogCapture() {
    lines_ = &lines;
    previous_ = logging::GetLogMessageHandler();
    logging::SetLogMessageHandler(&Handle);
  }
  ~LogCapture() {
    logging::SetLogMessageHandler(previous_);
    lines_ = nullptr;
  }

  size_t CountContaining(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : lines) {
      count += line.find(text) != std::string::npos;
    }
    return count;
  }

  std::vector<std::string> lines;

 private:
  static bool Handle(logging::LogSeverity severity,
                     const char* file,
                     int line,
                     size_t message_start,
                     const std::string& str) {
    lines_->push_back(str);
    return true;
  }

  static inline std::vector<std::string>* lines_ = nullptr;
  logging::LogMessageHandlerFunction previous_;
};

TEST(ObserverListTest, NotifiesInInsertionOrder) {
  PlainList list;
  std::vector<int> order;
  PlainRecorder a, b, c;
  a.on_event = [&order](PlainRecorder*) { order.push_back(1); };
  b.on_event = [&order](PlainRecorder*) { order.push_back(2); };
  c.on_event = [&order](PlainRecorder*) { order.push_back(3); };
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  Notify(list, 5);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  list.RemoveObserver(&b);
  order.clear();
  Notify(list, 6);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(ObserverListTest, AddingTwiceKeepsOneEntryAndReportsOnce) {
  LogCapture capture;
  PlainList list;
  PlainRecorder a;
  list.AddObserver(&a);
  list.AddObserver(&a);
  EXPECT_EQ(CountObservers(list), 1u);
  EXPECT_EQ(capture.CountContaining(
                "NOTREACHED hit. Observers can only be added once!"),
            1u);
}

TEST(ObserverListTest, ObserverRemovingItselfIsNotCalledAgainInThatPass) {
  PlainList list;
  PlainRecorder a, b;
  a.on_event = [&list](PlainRecorder* self) {
    list.RemoveObserver(self);
    // Notifying again from inside: a is already gone from this pass.
    if (self->seen.size() == 1) {
      Notify(list, 99);
    }
  };
  list.AddObserver(&a);
  list.AddObserver(&b);
  Notify(list, 1);
  EXPECT_EQ(a.seen, (std::vector<int>{1}));
  // The outer pass gives 1 to a, which removes itself and starts a pass with 99. That pass skips
  // the marked entry and reaches b, and then the outer pass goes on to b with 1.
  EXPECT_EQ(b.seen, (std::vector<int>{99, 1}));
  EXPECT_FALSE(list.HasObserver(&a));
  EXPECT_EQ(CountObservers(list), 1u);
}

TEST(ObserverListTest, NestedIterationsCompactOnlyWhenTheOuterEnds) {
  PlainList list;
  PlainRecorder a, b, c;
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  {
    PlainList::Iter outer(&list);
    outer.Advance();
    ASSERT_EQ(outer.GetCurrent(), &b);
    {
      PlainList::Iter inner(&list);
      // With two iterators alive this only marks entry 0. The outer iterator stays at index 1,
      // which is still b.
      list.RemoveObserver(&a);
    }
    // Had the inner iteration compacted, the outer one would have slid on
    // to c.
    EXPECT_EQ(outer.GetCurrent(), &b);
    EXPECT_FALSE(list.HasObserver(&a));
    // The marked entry no longer equals a, so this is not a duplicate: a new entry goes to the
    // end, after c.
    list.AddObserver(&a);
    outer.Advance();
    EXPECT_EQ(outer.GetCurrent(), &c);
    outer.Advance();
    // Policy kAll: the observer added during the iteration is reached.
    EXPECT_EQ(outer.GetCurrent(), &a);
    outer.Advance();
    EXPECT_EQ(outer.GetCurrent(), nullptr);
  }
  std::vector<Observer*> after;
  list.ForEachObserver([&after](Observer& o) { after.push_back(&o); });
  EXPECT_EQ(after, (std::vector<Observer*>{&b, &c, &a}));
}

// An observer added during a notification is reached by that notification
// only under kAll; either way the next one reaches it.
TEST(ObserverListTest, PolicyDecidesWhetherObserversAddedMeanwhileAreReached) {
  // During the first pass the late observer lands at index 1. Under kAll the end follows the
  // list's size, so it sees 1 and 2; under kExistingOnly the end was fixed at 1 when the pass
  // began, so it sees only 2.
  const struct {
    ObserverListPolicy policy;
    std::vector<int> seen_by_late;
  } kCases[] = {
      {ObserverListPolicy::kAll, {1, 2}},
      {ObserverListPolicy::kExistingOnly, {2}},
  };
  for (const auto& test_case : kCases) {
    PlainList list(test_case.policy);
    PlainRecorder a, late;
    a.on_event = [&list, &late](PlainRecorder*) {
      if (!list.HasObserver(&late)) {
        list.AddObserver(&late);
      }
    };
    list.AddObserver(&a);
    Notify(list, 1);
    Notify(list, 2);
    EXPECT_EQ(late.seen, test_case.seen_by_late)
        << "policy " << static_cast<int>(test_case.policy);
  }
}

TEST(ObserverListTest, DestroyingTheListStopsARunningIteration) {
  auto list = std::make_unique<PlainList>();
  PlainRecorder a, b;
  list->AddObserver(&a);
  list->AddObserver(&b);
  PlainList::Iter it(list.get());
  EXPECT_EQ(it.GetCurrent(), &a);
  // The list's destructor clears the iterator's list pointer, so later calls, and the iterator's
  // own destructor, return without touching freed memory.
  list.reset();
  EXPECT_EQ(it.GetCurrent(), nullptr);
  it.Advance();
  EXPECT_EQ(it.GetCurrent(), nullptr);
}

TEST(ObserverListTest, RemovingAnAbsentObserverDoesNothing) {
  PlainList list;
  PlainRecorder a, b;
  list.AddObserver(&a);
  // Must leave the observer count alone: lowering it from 1 to 0 would make empty() true with a
  // still in the list.
  list.RemoveObserver(&b);
  EXPECT_EQ(CountObservers(list), 1u);
  EXPECT_FALSE(list.empty());
}

TEST(ObserverListTest, CheckedObserversAreNotifiedAndRemoved) {
  CheckedList list;
  CheckedRecorder a, b;
  list.AddObserver(&a);
  list.AddObserver(&b);
  b.on_event = [&list](CheckedRecorder* self) { list.RemoveObserver(self); };
  Notify(list, 4);
  Notify(list, 5);
  EXPECT_EQ(a.seen, (std::vector<int>{4, 5}));
  EXPECT_EQ(b.seen, (std::vector<int>{4}));
  list.RemoveObserver(&a);
  EXPECT_TRUE(list.empty());
}

// Each case leaves a list holding a dead observer and runs whole in the
// dying child. The list is never destroyed there, so only the operation
// under test can crash.
void WithDanglingObserver(void (*operation)(CheckedList* list,
                                            CheckedRecorder* other)) {
  auto* list = new CheckedList;
  auto* other = new CheckedRecorder;
  auto gone = std::make_unique<CheckedRecorder>();
  list->AddObserver(gone.get());
  gone.reset();
  operation(list, other);
}

TEST(ObserverListDeathTest, DestroyedCheckedObserverCrashesTheNextLook) {
  EXPECT_CHECK_DEATH(WithDanglingObserver([](CheckedList* list, CheckedRecorder*) {
                 Notify(*list, 1);
               }));
  EXPECT_CHECK_DEATH(
      WithDanglingObserver([](CheckedList* list, CheckedRecorder* other) {
        // Adding first compares the new observer with the entries, and so meets the dead one.
        list->AddObserver(other);
      }));
  EXPECT_CHECK_DEATH(
      WithDanglingObserver([](CheckedList* list, CheckedRecorder* other) {
        // This observer was never added, so the search does not stop before the dead entry.
        list->RemoveObserver(other);
      }));
  // Destroying the list compacts it, which looks at every entry.
  EXPECT_CHECK_DEATH(WithDanglingObserver(
                   [](CheckedList* list, CheckedRecorder*) { delete list; }));
}

TEST(ObserverListTest, NonEmptyListThatMustBeEmptyReportsAtDestruction) {
  LogCapture capture;
  PlainRecorder a;
  {
    // Declared after the observer and inside the capture's lifetime, so the list ends first and
    // its report is caught.
    ObserverList<Observer, /*check_empty=*/true> list;
    list.AddObserver(&a);
  }
  EXPECT_EQ(capture.CountContaining("Check failed: observers_.empty()"), 1u);
}

TEST(ObserverListTest, ReentrantIterationOfANonReentrantListIsReported) {
  LogCapture capture;
  using List = ObserverList<Observer, false,
                            ObserverListReentrancyPolicy::kDisallowReentrancy>;
  List list;
  {
    List::Iter outer(&list);
    // The check runs once the new iterator is linked in: the outer one was alone and passed, while
    // this one finds another beside it and is reported.
    List::Iter inner(&list);
  }
  EXPECT_EQ(capture.CountContaining("list_.IsOnlyRemainingNode()"), 1u);
  { List::Iter alone(&list); }
  EXPECT_EQ(capture.CountContaining("list_.IsOnlyRemainingNode()"), 1u);
}

}  // namespace
}  // namespace base
