/*
 * Checks the order in which a WorkItemList performs and undoes its items, and how the two flags
 * change it. AppendRecorder adds items that write to a shared vector of events, so a test can
 * compare one whole sequence, such as +1, +2, -2, -1, instead of single calls. The lists are
 * driven through ExecuteWorkItem and RollbackWorkItem, as a caller would do it, and a few tests
 * also look at item states and log lines.
 */
#include "brisel/installer/util/work_item_list.h"

#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "brisel/installer/util/bound_callback_work_item.h"
#include "brisel/installer/util/test/log_lines.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

// Appends an item that records "+name" when performed and "-name" when
// undone, succeeding as `succeeds` says.
BoundCallbackWorkItem* AppendRecorder(WorkItemList* list,
                                      std::vector<std::string>* events,
                                      const std::string& name,
                                      bool succeeds = true) {
  // The callbacks hold `events` as a raw pointer, so the vector must outlive the list; the tests
  // declare it first. The event is recorded before the result is returned, so a failing item shows
  // up as performed too.
  BoundCallbackWorkItem* item = list->AppendBoundCallbackItem(
      base::BindOnce(
          [](std::vector<std::string>* events, std::string name, bool succeeds,
             const WorkItem&) {
            events->push_back("+" + name);
            return succeeds;
          },
          events, name, succeeds),
      base::BindOnce([](std::vector<std::string>* events, std::string name,
                        const WorkItem&) { events->push_back("-" + name); },
                     events, name));
  item->set_name(name);
  return item;
}

TEST(WorkItemListTest, EmptyListSucceedsAndUndoesNothing) {
  // The beginning and success lines are logged with VLOG(1) and would not be captured without
  // verbose logging.
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  auto list = NewWorkItemList();
  list->set_name("empty");
  EXPECT_TRUE(ExecuteWorkItem(list.get()));
  RollbackWorkItem(list.get());
  EXPECT_EQ(list->state(), WorkItem::kAfterRollback);
  EXPECT_TRUE(
      test::HasLine(log, "Beginning execution of work item list empty"));
  EXPECT_TRUE(
      test::HasLine(log, "Successful execution of work item list empty"));
}

TEST(WorkItemListTest, FailureStopsAndUndoRunsNewestFirst) {
  base::test::ScopedLogCapture log;
  std::vector<std::string> events;
  auto list = NewWorkItemList();
  list->set_name("outer");
  BoundCallbackWorkItem* first = AppendRecorder(list.get(), &events, "1");
  AppendRecorder(list.get(), &events, "2", /*succeeds=*/false);
  // Stands behind the failing item, so it must remain pending: no event and kBeforeExecute, even
  // after the rollback.
  BoundCallbackWorkItem* third = AppendRecorder(list.get(), &events, "3");

  EXPECT_FALSE(ExecuteWorkItem(list.get()));
  EXPECT_EQ(events, (std::vector<std::string>{"+1", "+2"}));
  EXPECT_EQ(first->state(), WorkItem::kAfterExecute);
  EXPECT_EQ(third->state(), WorkItem::kBeforeExecute);
  EXPECT_TRUE(test::HasLine(log, "item execution failed 2"));
  EXPECT_TRUE(test::HasLine(log, "Failed execution of work item list outer"));

  RollbackWorkItem(list.get());
  EXPECT_EQ(events, (std::vector<std::string>{"+1", "+2", "-2", "-1"}));
  EXPECT_EQ(third->state(), WorkItem::kBeforeExecute);
}

TEST(WorkItemListTest, FlagsOfTheListReachItsItemsAndNestedLists) {
  struct Case {
    bool ignore_failure;
    bool rollback_enabled;
    bool expected_result;
    std::vector<std::string> expected_events;
  };
  // Item b fails inside the inner list. Unless failures are ignored, c is not reached and the
  // failure travels up through the outer list. With the ignore flag passed down, b counts as a
  // success and c runs. Rollback enters the inner list first, as the newest item of the outer one,
  // and a comes last. With rollback disabled no "-" event appears.
  const Case cases[] = {
      {false, true, false, {"+a", "+b", "-b", "-a"}},
      {true, true, true, {"+a", "+b", "+c", "-c", "-b", "-a"}},
      {false, false, false, {"+a", "+b"}},
      {true, false, true, {"+a", "+b", "+c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ignore_failure << c.rollback_enabled);
    std::vector<std::string> events;
    auto outer = NewWorkItemList();
    SetIgnoreFailure(outer.get(), c.ignore_failure);
    SetRollbackEnabled(outer.get(), c.rollback_enabled);
    AppendRecorder(outer.get(), &events, "a");
    // The inner list keeps its default flags, so a changed outcome can only come from the outer
    // list.
    auto inner = NewWorkItemList();
    AppendRecorder(inner.get(), &events, "b", /*succeeds=*/false);
    AppendRecorder(inner.get(), &events, "c");
    outer->AppendWorkItem(std::move(inner));
    EXPECT_EQ(ExecuteWorkItem(outer.get()), c.expected_result);
    RollbackWorkItem(outer.get());
    EXPECT_EQ(events, c.expected_events);
  }
}

// Sets the flags on items while the list keeps its defaults. The first failure is ignored and the
// run goes on, but that item is still undone. The second item gets no "-kept" because its rollback
// is off, and the third stops the run.
TEST(WorkItemListTest, ItemFlagsWithoutAList) {
  std::vector<std::string> events;
  auto list = NewWorkItemList();
  BoundCallbackWorkItem* ignored =
      AppendRecorder(list.get(), &events, "ignored", /*succeeds=*/false);
  SetIgnoreFailure(ignored, true);
  BoundCallbackWorkItem* kept = AppendRecorder(list.get(), &events, "kept");
  SetRollbackEnabled(kept, false);
  AppendRecorder(list.get(), &events, "last", /*succeeds=*/false);
  EXPECT_FALSE(ExecuteWorkItem(list.get()));
  RollbackWorkItem(list.get());
  EXPECT_EQ(events, (std::vector<std::string>{"+ignored", "+kept", "+last",
                                              "-last", "-ignored"}));
  // The rollback visited this item and advanced its state although its Undo was skipped.
  EXPECT_EQ(kept->state(), WorkItem::kAfterRollback);
}

TEST(WorkItemListTest, DestroyingAListUndoesNothing) {
  std::vector<std::string> events;
  {
    // The list ends with the block while `events` lives on, so an undo during destruction would
    // show up as "-b" or "-a". The failed run leaves both items in the executed part, where an
    // undo would find them.
    auto list = NewWorkItemList();
    AppendRecorder(list.get(), &events, "a");
    AppendRecorder(list.get(), &events, "b", /*succeeds=*/false);
    EXPECT_FALSE(ExecuteWorkItem(list.get()));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"+a", "+b"}));
}

}  // namespace
}  // namespace installer
