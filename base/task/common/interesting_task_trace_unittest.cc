/*
 * Feeds a fixed record to the trace writers and reads back the events that a scoped capture
 * collected. The fixture fills in everything an interesting IPC task needs, and each negative test
 * takes away one condition, either a field of the record or the enabled category, to show that it
 * alone silences the output.
 */
#include "base/task/common/interesting_task_trace.h"

#include <string>
#include <vector>

#include "base/location.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/test/scoped_trace_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Event = test::ScopedTraceCapture::Event;

// Only its address is used, as a method identity that lies inside the test binary.
void SomeIpcMethod() {}

class InterestingTaskTraceTest : public testing::Test {
 protected:
  InterestingTaskTraceTest() {
    task_.posted_from = Location("PostIt", "base/task/common/here.cc", 12);
    // Times are built as offsets from the origin of TimeTicks, so 1000 microseconds here appear
    // unchanged as a "timestamp_us" of 1000.
    task_.queue_time = TimeTicks() + Microseconds(1000);
    task_.sequence_num = 7;
    record_.interesting = true;
    record_.start_time = TimeTicks() + Microseconds(5000);
    record_.end_time = TimeTicks() + Microseconds(9000);
    record_.ipc_interface_name = "updater.mojom.UpdateService";
    record_.ipc_hash = 0xBEEF;
    record_.ipc_method_identity = reinterpret_cast<const void*>(&SomeIpcMethod);
    record_.task = &task_;
    record_.origin_identity = 3;
  }

  // The record holds a plain pointer to this task, so the two must live equally long; as fixture
  // members they do.
  sequence_manager::QueuedTask task_;
  LongTaskRecord record_;
};

TEST_F(InterestingTaskTraceTest, WritesQueueingAndProcessingLinkedByAFlow) {
  test::ScopedTraceCapture trace({"scheduler.long_tasks"});
  TraceInterestingTask(record_);
  const auto events = trace.Take();
  // The events are indexed below, so a wrong count has to stop the test.
  ASSERT_EQ(events.size(), 3u);
  // Sequence number 7 in the upper half and origin 3 in the lower half; the instant carries this
  // value as "flow_id" and the begin event as "terminating_flow_id", which ties the two together.
  const int64_t flow = (int64_t{7} << 32) | 3;

  EXPECT_EQ(events[0].phase, trace_event::TraceEventPhase::kInstant);
  EXPECT_EQ(events[0].name, "InterestingTask_QueueingTime");
  EXPECT_EQ(events[0].IntField("timestamp_us"), 1000);
  EXPECT_EQ(events[0].IntField("flow_id"), flow);
  EXPECT_EQ(events[0].IntField("track"), 3);

  EXPECT_EQ(events[1].phase, trace_event::TraceEventPhase::kBegin);
  EXPECT_EQ(events[1].name, "InterestingTask_ProcessingTime");
  EXPECT_EQ(events[1].IntField("timestamp_us"), 5000);
  EXPECT_EQ(events[1].IntField("terminating_flow_id"), flow);
  EXPECT_EQ(events[1].TextField("ipc.interface_name"),
            "updater.mojom.UpdateService");

  EXPECT_EQ(events[2].phase, trace_event::TraceEventPhase::kEnd);
  EXPECT_EQ(events[2].name, "");
  EXPECT_EQ(events[2].IntField("timestamp_us"), 9000);
}

TEST_F(InterestingTaskTraceTest, TaskWithoutAnInterfaceWritesNothing) {
  test::ScopedTraceCapture trace({"scheduler.long_tasks"});
  // The record is still marked interesting, so the missing interface name is the sole reason for
  // silence.
  record_.ipc_interface_name = nullptr;
  TraceInterestingTask(record_);
  EXPECT_TRUE(trace.Take().empty());
}

TEST_F(InterestingTaskTraceTest, TaskNotMarkedInterestingWritesNothing) {
  test::ScopedTraceCapture trace({"scheduler.long_tasks"});
  record_.interesting = false;
  TraceInterestingTask(record_);
  EXPECT_TRUE(trace.Take().empty());
}

TEST_F(InterestingTaskTraceTest, DisabledCategoryWritesNothing) {
  // The capture names no category, so both writers are expected to return at their enabled check.
  test::ScopedTraceCapture trace;
  TraceInterestingTask(record_);
  WriteLongTaskBegin(record_, LongTaskTrack(record_), record_.start_time);
  EXPECT_TRUE(trace.Take().empty());
}

TEST_F(InterestingTaskTraceTest, LongTaskBeginCarriesLocationAndIpcDetails) {
  test::ScopedTraceCapture trace({"scheduler.long_tasks"});
  record_.ipc_is_reply = true;
  // Track 11 differs from the record's origin of 3, which proves that the event uses the argument
  // and does not derive the track again.
  WriteLongTaskBegin(record_, 11, record_.start_time);
  const auto events = trace.Take();
  ASSERT_EQ(events.size(), 1u);
  const Event& event = events[0];
  EXPECT_EQ(event.phase, trace_event::TraceEventPhase::kBegin);
  EXPECT_EQ(event.name, "LongTaskTracker");
  EXPECT_EQ(event.IntField("track"), 11);
  EXPECT_EQ(event.IntField("timestamp_us"), 5000);
  EXPECT_EQ(event.TextField("function_name"), "PostIt");
  EXPECT_EQ(event.IntField("line_number"), 12);
  EXPECT_EQ(event.TextField("ipc.interface_name"),
            "updater.mojom.UpdateService");
  EXPECT_EQ(event.IntField("ipc.hash"), 0xBEEF);
  EXPECT_EQ(event.IntField("ipc.is_reply"), 1);
  // The load address varies between runs, so the check looks only for the module-relative form and
  // not for a particular offset.
  EXPECT_NE(event.TextField("ipc.method_id").find(".exe+0x"),
            std::string::npos);
}

TEST_F(InterestingTaskTraceTest, IpcDetailsNeedTheMethodIdentity) {
  record_.ipc_method_identity = nullptr;
  trace_event::TracedDictionary args;
  // Interface name and hash are still set here, yet no partial IPC block may appear.
  AddLongTaskEventDetails(record_, args);
  EXPECT_TRUE(args.fields().empty());
}

}  // namespace
}  // namespace base
