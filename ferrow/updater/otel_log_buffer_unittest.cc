/*
 * Tests when the log buffer asks for a flush, what its list form holds, what the caps drop, and
 * how the message handler chains to an earlier one. Entries go in through Add or the installed
 * handler and come back through Take, which plays the sender and replies at once. Buffer and
 * handler are process-wide state, so the fixture resets the buffer around each test and removes
 * the handler afterwards.
 */
#include "ferrow/updater/otel_log_buffer.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/test/check_death.h"
#include "base/values.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

class OtelLogBufferTest : public testing::Test {
 protected:
  void SetUp() override { OtelLogBuffer::Get().ResetForTesting(); }
  void TearDown() override {
    OtelLogBuffer::Get().ResetForTesting();
    // A handler left installed would make the next test's install fail its CHECK.
    ResetOtelLogMessageHandlerForTesting();
  }

  // The index is also stored as the line number, so a test can tell which entries survived. The
  // offset 6 is the length of "[hdr] ".
  static void AddN(int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
      const std::string text = "[hdr] line " + std::to_string(i) + "\n";
      OtelLogBuffer::Get().Add(0, "a.cc", i, 6, text);
    }
  }

  // Installs a callback that counts its runs.
  void CountFlushes() {
    // The callback holds a bare pointer into the fixture; the reset in TearDown drops it before
    // the fixture is destroyed.
    OtelLogBuffer::Get().SetFlushCallback(
        base::BindRepeating([](std::atomic<int>* n) { ++*n; }, &flushes_));
  }

  // Takes every entry; the list or empty when send did not run.
  static std::optional<base::Value::List> Take() {
    std::optional<base::Value::List> taken;
    bool done = false;
    OtelLogBuffer::Get().TakeEntriesAsList(
        base::BindOnce(
            [](std::optional<base::Value::List>* out, base::Value::List list,
               OtelLogBuffer::ReplyCallback reply) {
              *out = std::move(list);
              // Replying inside the sender makes `done` run before TakeEntriesAsList returns, so
              // the pointers to the locals above are still valid and the check below needs no
              // waiting.
              std::move(reply).Run(0);
            },
            &taken),
        base::BindOnce([](bool* d) { *d = true; }, &done));
    EXPECT_TRUE(done);
    return taken;
  }

  std::atomic<int> flushes_{0};
};

TEST_F(OtelLogBufferTest, FiresAtEveryHundredthEntryOnly) {
  CountFlushes();
  struct Case {
    int add;
    // The running totals are 99, 100, 150, 199, 200 and 300, so requests come at the second, fifth
    // and sixth steps.
    int flushes_after;
  } cases[] = {{99, 0}, {1, 1}, {50, 1}, {49, 1}, {1, 2}, {100, 3}};
  int total = 0;
  for (const Case& c : cases) {
    AddN(c.add, total);
    total += c.add;
    EXPECT_EQ(flushes_, c.flushes_after) << "after " << total << " entries";
  }
  // The owner's flush takes everything present, and counting starts over.
  ASSERT_TRUE(Take());
  AddN(99);
  EXPECT_EQ(flushes_, 3);
  AddN(1);
  EXPECT_EQ(flushes_, 4);
}

TEST_F(OtelLogBufferTest, InstallingACallbackForcesACheck) {
  struct Case {
    int pending;
    int flushes;
  } cases[] = {{0, 0}, {50, 0}, {99, 0}, {100, 1}, {250, 1}};
  for (const Case& c : cases) {
    // This also drops the callback of the previous case, which would otherwise count flushes while
    // AddN runs.
    OtelLogBuffer::Get().ResetForTesting();
    flushes_ = 0;
    AddN(c.pending);
    CountFlushes();
    EXPECT_EQ(flushes_, c.flushes) << c.pending << " pending";
  }
}

TEST_F(OtelLogBufferTest, NoCallbackNoFlushAndEntriesStay) {
  AddN(300);
  EXPECT_EQ(OtelLogBuffer::Get().size(), 300u);
}

TEST_F(OtelLogBufferTest, EmptyFlushRunsDoneWithoutSending) {
  EXPECT_FALSE(Take());
}

TEST_F(OtelLogBufferTest, TakeEmptiesTheBufferAndReplyLogsTheResult) {
  AddN(3);
  std::optional<base::Value::List> list = Take();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  const base::Value::Dict& first = (*list)[0].GetDict();
  EXPECT_EQ(first.FindInt("severity"), 0);
  EXPECT_EQ(*first.FindString("file"), "a.cc");
  EXPECT_EQ(first.FindInt("line"), 0);
  EXPECT_EQ(first.FindInt("message_start"), 6);
  EXPECT_EQ(*first.FindString("str"), "[hdr] line 0\n");
  EXPECT_FALSE(first.Find("str_bytes"));
  EXPECT_EQ(OtelLogBuffer::Get().size(), 0u);
  // The handler is not installed here, so the line logged by the reply cannot land in the buffer
  // and the second take finds nothing.
  EXPECT_FALSE(Take());
}

// The lone byte E9 becomes one U+FFFD, while the three bytes of the encoded surrogate become
// three. In both cases "str_bytes" must give back the input exactly.
TEST_F(OtelLogBufferTest, TextFormsInTheList) {
  struct Case {
    std::string text;
    std::string str;
    bool has_bytes;
  } cases[] = {
      {"abc", "abc", false},
      {"\xC3\xA9", "\xC3\xA9", false},
      // A noncharacter is still well-formed.
      {"\xEF\xB7\x90", "\xEF\xB7\x90", false},
      {"a\xE9z", "a\xEF\xBF\xBDz", true},
      // A surrogate encoded in UTF-8 is ill-formed.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
  };
  for (const Case& c : cases) {
    OtelLogBuffer::Get().Add(1, "f", 1, 0, c.text);
    std::optional<base::Value::List> list = Take();
    ASSERT_TRUE(list);
    const base::Value::Dict& dict = (*list)[0].GetDict();
    EXPECT_EQ(*dict.FindString("str"), c.str);
    const base::Value::BlobStorage* bytes = dict.FindBlob("str_bytes");
    ASSERT_EQ(bytes != nullptr, c.has_bytes);
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.text);
    }
  }
}

TEST_F(OtelLogBufferTest, CapDropsTheOldestAndCountsThem) {
  CountFlushes();
  const int over = 5;
  AddN(static_cast<int>(OtelLogBuffer::kMaxEntries) + over);
  EXPECT_EQ(OtelLogBuffer::Get().size(), OtelLogBuffer::kMaxEntries);
  EXPECT_EQ(OtelLogBuffer::Get().dropped_count(), static_cast<uint64_t>(over));
  // One request per hundred until full, none per dropped line.
  EXPECT_EQ(flushes_, static_cast<int>(OtelLogBuffer::kMaxEntries /
                                       OtelLogBuffer::kFlushThreshold));
  std::optional<base::Value::List> list = Take();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].GetDict().FindInt("line"), over);
}

TEST_F(OtelLogBufferTest, OversizedTextIsDroppedAloneAndDropsAreLogged) {
  AddN(2);
  OtelLogBuffer::Get().Add(0, "big.cc", 1, 0,
                           std::string(OtelLogBuffer::kMaxTextBytes + 1, 'x'));
  EXPECT_EQ(OtelLogBuffer::Get().size(), 2u);
  EXPECT_EQ(OtelLogBuffer::Get().dropped_count(), 1u);
  // Installed only now, so that the drop report logged inside Take reaches the buffer. The two
  // entries are swapped out before that, so the first list does not contain it.
  InstallOtelLogMessageHandler();
  std::optional<base::Value::List> list = Take();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // The drop report is logged as the flush begins and waits for the next.
  std::optional<base::Value::List> next = Take();
  ASSERT_TRUE(next);
  bool reported = false;
  // Other log lines, such as the reply's, may share this batch, so each entry is searched.
  for (const base::Value& entry : *next) {
    reported |=
        entry.GetDict().FindString("str")->find(
            "telemetry log buffer dropped 1 entries") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(OtelLogBufferTest, ThreadsLoggingDuringFlushesLoseAndRepeatNothing) {
  constexpr int kThreads = 8;
  // Eight threads write 16000 entries, below the cap of 20000, so nothing is evicted even if the
  // flusher gets no turn until the end.
  constexpr int kPerThread = 2000;
  std::atomic<bool> writers_done{false};
  std::vector<std::string> seen;
  auto collect = [&] {
    std::optional<base::Value::List> list = Take();
    if (!list) {
      return;
    }
    for (const base::Value& entry : *list) {
      seen.push_back(*entry.GetDict().FindString("str"));
    }
  };
  std::thread flusher([&] {
    while (!writers_done) {
      collect();
    }
    // Entries may arrive between the loop's last take and the setting of the flag; this final take
    // collects them.
    collect();
  });
  std::vector<std::thread> writers;
  std::atomic<int> running{kThreads};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &running, &writers_done] {
      for (int i = 0; i < kPerThread; ++i) {
        OtelLogBuffer::Get().Add(0, "t.cc", t, 0,
                                 std::to_string(t) + ":" + std::to_string(i));
      }
      // Only the writer that finishes last brings the count to zero, and by then all the Adds are
      // done.
      if (--running == 0) {
        writers_done = true;
      }
    });
  }
  for (std::thread& w : writers) {
    w.join();
  }
  flusher.join();
  // `seen` is filled by the flusher alone, so after the join it can be read without a lock.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  std::map<int, int> next;
  for (const std::string& s : seen) {
    const int t = std::stoi(s.substr(0, s.find(':')));
    const int i = std::stoi(s.substr(s.find(':') + 1));
    // Lines of different threads may interleave, but each thread's own must run 0, 1, 2 and so on.
    // A lost line leaves a gap here and a repeated one steps back.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

// Handlers are plain function pointers and cannot capture, so the call is recorded in a global.
bool g_previous_called = false;
bool SwallowingHandler(int, const char*, int, size_t, const std::string&) {
  g_previous_called = true;
  return true;
}

TEST_F(OtelLogBufferTest, HandlerBuffersAndDefersToTheEarlierHandler) {
  logging::LogMessageHandlerFunction saved = logging::GetLogMessageHandler();
  struct Case {
    logging::LogMessageHandlerFunction previous;
    bool swallowed;
  } cases[] = {{nullptr, false}, {&SwallowingHandler, true}};
  for (const Case& c : cases) {
    OtelLogBuffer::Get().ResetForTesting();
    // The reset must come before the case's handler is set, because it puts back the handler saved
    // by the previous round.
    ResetOtelLogMessageHandlerForTesting();
    logging::SetLogMessageHandler(c.previous);
    g_previous_called = false;
    InstallOtelLogMessageHandler();
    EXPECT_EQ(logging::GetLogMessageHandler(), &OtelLogMessageHandler);
    // The direct call shows the return value; the LOG below shows that the logging core reaches
    // the handler too.
    EXPECT_EQ(OtelLogMessageHandler(2, "FERROW_x.cc", 7, 3, "abcdef\n"),
              c.swallowed);
    EXPECT_EQ(g_previous_called, c.previous != nullptr);
    LOG(WARNING) << "through the core";
    std::optional<base::Value::List> list = Take();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(*(*list)[0].GetDict().FindString("file"), "FERROW_x.cc");
    EXPECT_EQ((*list)[1].GetDict().FindInt("severity"), 1);
    EXPECT_NE((*list)[1].GetDict().FindString("str")->find("through the core"),
              std::string::npos);
  }
  ResetOtelLogMessageHandlerForTesting();
  logging::SetLogMessageHandler(saved);
}

TEST_F(OtelLogBufferTest, SecondInstallEndsTheProcess) {
  InstallOtelLogMessageHandler();
  EXPECT_CHECK_DEATH(InstallOtelLogMessageHandler());
}

TEST_F(OtelLogBufferTest, MessageStartBeyondInt32EndsTheProcess) {
  // The offset is 2147483648, one more than an int32_t holds. Add accepts it, and the CHECK fires
  // only when Take converts the entry.
  OtelLogBuffer::Get().Add(0, "f", 1, size_t{1} << 31, "x");
  EXPECT_DEATH(Take(), "Check failed: entry.message_start");
}

}  // namespace
}  // namespace ferrow
