#include "base/task/common/interesting_task_trace.h"

#include <string>
#include <vector>

#include "base/location.h"
#include "base/task/sequence_manager/tasks.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct RecordedEvent {
  trace_event::TraceEventPhase phase;
  std::string name;
  trace_event::TracedDictionary args;

  const trace_event::TracedDictionary::FieldValue* Field(
      std::string_view key) const {
    for (const auto& [name, value] : args.fields()) {
      if (name == key) {
        return &value;
      }
    }
    return nullptr;
  }
  int64_t Int(std::string_view key) const {
    const auto* value = Field(key);
    return value ? std::get<int64_t>(*value) : -1;
  }
  std::string Text(std::string_view key) const {
    const auto* value = Field(key);
    return value ? std::get<std::string>(*value) : "<absent>";
  }
};

// Records the events written in "scheduler.long_tasks" while it lives.
class LongTaskEventRecorder {
 public:
  explicit LongTaskEventRecorder(bool enable_category) {
    events().clear();
    trace_event::SetTraceEventSink(&Record);
    trace_event::SetTraceCategoryEnabled("scheduler.long_tasks",
                                         enable_category);
  }
  ~LongTaskEventRecorder() {
    trace_event::SetTraceCategoryEnabled("scheduler.long_tasks", false);
    trace_event::SetTraceEventSink(nullptr);
  }
  const std::vector<RecordedEvent>& recorded() const { return events(); }

 private:
  static std::vector<RecordedEvent>& events() {
    static std::vector<RecordedEvent> events;
    return events;
  }
  static void Record(const trace_event::TraceEvent& event) {
    if (std::string_view(event.category->name) == "scheduler.long_tasks") {
      events().push_back({event.phase, event.name, event.args});
    }
  }
};

void SomeIpcMethod() {}

class InterestingTaskTraceTest : public testing::Test {
 protected:
  InterestingTaskTraceTest() {
    task_.posted_from = Location("PostIt", "base/task/common/here.cc", 12);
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

  sequence_manager::QueuedTask task_;
  LongTaskRecord record_;
};

TEST_F(InterestingTaskTraceTest, WritesQueueingAndProcessingLinkedByAFlow) {
  LongTaskEventRecorder recorder(true);
  TraceInterestingTask(record_);
  const auto& events = recorder.recorded();
  ASSERT_EQ(events.size(), 3u);
  const int64_t flow = (int64_t{7} << 32) | 3;

  EXPECT_EQ(events[0].phase, trace_event::TraceEventPhase::kInstant);
  EXPECT_EQ(events[0].name, "InterestingTask_QueueingTime");
  EXPECT_EQ(events[0].Int("timestamp_us"), 1000);
  EXPECT_EQ(events[0].Int("flow_id"), flow);
  EXPECT_EQ(events[0].Int("track"), 3);

  EXPECT_EQ(events[1].phase, trace_event::TraceEventPhase::kBegin);
  EXPECT_EQ(events[1].name, "InterestingTask_ProcessingTime");
  EXPECT_EQ(events[1].Int("timestamp_us"), 5000);
  EXPECT_EQ(events[1].Int("terminating_flow_id"), flow);
  EXPECT_EQ(events[1].Text("ipc.interface_name"),
            "updater.mojom.UpdateService");

  EXPECT_EQ(events[2].phase, trace_event::TraceEventPhase::kEnd);
  EXPECT_EQ(events[2].name, "");
  EXPECT_EQ(events[2].Int("timestamp_us"), 9000);
}

TEST_F(InterestingTaskTraceTest, TaskWithoutAnInterfaceWritesNothing) {
  LongTaskEventRecorder recorder(true);
  record_.ipc_interface_name = nullptr;
  TraceInterestingTask(record_);
  EXPECT_TRUE(recorder.recorded().empty());
}

TEST_F(InterestingTaskTraceTest, TaskNotMarkedInterestingWritesNothing) {
  LongTaskEventRecorder recorder(true);
  record_.interesting = false;
  TraceInterestingTask(record_);
  EXPECT_TRUE(recorder.recorded().empty());
}

TEST_F(InterestingTaskTraceTest, DisabledCategoryWritesNothing) {
  LongTaskEventRecorder recorder(false);
  TraceInterestingTask(record_);
  WriteLongTaskBegin(record_, LongTaskTrack(record_), record_.start_time);
  EXPECT_TRUE(recorder.recorded().empty());
}

TEST_F(InterestingTaskTraceTest, LongTaskBeginCarriesLocationAndIpcDetails) {
  LongTaskEventRecorder recorder(true);
  record_.ipc_is_reply = true;
  WriteLongTaskBegin(record_, 11, record_.start_time);
  const auto& events = recorder.recorded();
  ASSERT_EQ(events.size(), 1u);
  const RecordedEvent& event = events[0];
  EXPECT_EQ(event.phase, trace_event::TraceEventPhase::kBegin);
  EXPECT_EQ(event.name, "LongTaskTracker");
  EXPECT_EQ(event.Int("track"), 11);
  EXPECT_EQ(event.Int("timestamp_us"), 5000);
  EXPECT_EQ(event.Text("function_name"), "PostIt");
  EXPECT_EQ(event.Int("line_number"), 12);
  EXPECT_EQ(event.Text("ipc.interface_name"), "updater.mojom.UpdateService");
  EXPECT_EQ(event.Int("ipc.hash"), 0xBEEF);
  EXPECT_EQ(event.Int("ipc.is_reply"), 1);
  EXPECT_NE(event.Text("ipc.method_id").find(".exe+0x"), std::string::npos);
}

TEST_F(InterestingTaskTraceTest, IpcDetailsNeedTheMethodIdentity) {
  record_.ipc_method_identity = nullptr;
  trace_event::TracedDictionary args;
  AddLongTaskEventDetails(record_, args);
  EXPECT_TRUE(args.fields().empty());
}

}  // namespace
}  // namespace base
