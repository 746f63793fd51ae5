/*
 * Records written events as text and checks which ones spans and instants produce as their
 * category is switched on and off. The fixture points a global at its own list and installs
 * Record() as the sink for the length of a test.
 */
#include "base/trace_event/trace_event.h"
#include "base/test/check_death.h"

#include <string>
#include <vector>

#include "base/location.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

// Null outside a fixture's lifetime, in which case Record() drops the event.
std::vector<std::string>* g_events = nullptr;

void Record(const TraceEvent& event) {
  if (!g_events)
    return;
  // Gives phase, category and name, as in "I:base:Instant", followed by " key=value" for each
  // field in the order added.
  std::string text = std::string(1, static_cast<char>(event.phase)) + ":" +
                     event.category->name + ":" + event.name;
  for (const auto& [key, value] : event.args.fields()) {
    text += " " + key + "=";
    if (const auto* s = std::get_if<std::string>(&value))
      text += *s;
    else
      text += std::to_string(std::get<int64_t>(value));
  }
  g_events->push_back(text);
}

class TraceEventTest : public testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    SetTraceEventSink(&Record);
  }
  void TearDown() override {
    // Category state and sink are process-wide, so both are reset for later tests. The sink goes
    // before the list it writes to.
    SetTraceCategoryEnabled("base", false);
    SetTraceEventSink(nullptr);
    g_events = nullptr;
  }
  std::vector<std::string> events_;
};

TEST_F(TraceEventTest, DisabledCategoryWritesNothing) {
  {
    TRACE_EVENT("base", "Quiet");
    TRACE_EVENT_INSTANT("base", "QuietInstant");
  }
  EXPECT_FALSE(TRACE_EVENT_CATEGORY_ENABLED("base"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(TraceEventTest, EnabledCategoryWritesSpansAndInstants) {
  SetTraceCategoryEnabled("base", true);
  {
    // The leading "../../" of the path is expected to be gone from the recorded file_name.
    TRACE_EVENT("base", "Span", Location("Func", "../../base/y.cc", 12));
    TRACE_EVENT_INSTANT("base", "Instant");
  }
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(
      events_[0],
      "B:base:Span function_name=Func file_name=base/y.cc line_number=12");
  EXPECT_EQ(events_[1], "I:base:Instant");
  EXPECT_EQ(events_[2], "E:base:Span");
}

TEST_F(TraceEventTest, SpanBegunWhileDisabledDoesNotEnd) {
  {
    TRACE_EVENT("base", "Half");
    // Enabling the category now must not produce a lone end event, since the span did not begin.
    SetTraceCategoryEnabled("base", true);
  }
  EXPECT_TRUE(events_.empty());
}

TEST(TraceEventDeathTest, UnregisteredCategoryCrashes) {
  EXPECT_CHECK_DEATH(GetTraceCategory("no-such-category"));
}

}  // namespace
}  // namespace base::trace_event
