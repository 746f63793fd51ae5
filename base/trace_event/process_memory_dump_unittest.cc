/*
 * Checks ProcessMemoryDump from outside: which allocator dump names survive at each level of
 * detail, how names are normalised and hashed into ids, how edges between dumps replace one
 * another, and how resident bytes are counted. A fixed token makes the hashed ids the same on each
 * run. The resident-byte tests first use real committed pages, then pass in query functions that
 * record or fail. The recording one appends to a global list, which has to be cleared before each
 * measurement.
 */
#include "base/trace_event/process_memory_dump.h"

#include <windows.h>

#include <psapi.h>

#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

constexpr DumpArgs kBackground = {MemoryDumpLevelOfDetail::kBackground};
constexpr DumpArgs kDetailed = {MemoryDumpLevelOfDetail::kDetailed};

// The halves appear in this order, as upper-case hex, at the front of the text that is hashed into
// a dump id, so the literal ids expected below hold only for this token.
RandomToken TestToken() {
  return *RandomToken::FromHalves(0x0123456789ABCDEF, 0xFEDCBA9876543210);
}

TEST(ProcessMemoryDumpTest, BackgroundDumpsKeepOnlyAllowedNames) {
  struct Case {
    const char* name;
    bool allowed;
  };
  // Hex digits, or none at all, may follow the two prefixes, while a "g" or the "x" of "0x12"
  // spoils the name. Matching is case-sensitive and covers the whole name, so neither the
  // shortened "mallo" nor a longer path below an allowed name passes.
  const Case kCases[] = {
      {"global/00ff", true},
      {"global/", true},
      {"shared_memory/1A2b", true},
      {"shared_memory/", true},
      {"malloc/partitions/allocator", true},
      {"malloc", true},
      {"malloc/win_heap", true},
      {"global/00fg", false},
      {"shared_memory/0x12", false},
      {"Global/00ff", false},
      {"malloc/partitions/leaked/thread_cache", false},
      {"malloc/partitions/allocator/buckets/bucket_0000016", false},
      {"mallo", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDumpNameAllowedInBackground(c.name), c.allowed);
    ProcessMemoryDump background(kBackground, TestToken());
    // Creation hands back a writable dump even for a refused name, so callers can add scalars
    // without testing the level of detail.
    AllocatorDump* dump = background.CreateAllocatorDump(c.name);
    ASSERT_NE(dump, nullptr);
    dump->AddScalar("size", "bytes", 7);
    if (c.allowed) {
      EXPECT_EQ(dump->absolute_name(), c.name);
      EXPECT_EQ(background.GetAllocatorDump(c.name), dump);
      EXPECT_EQ(background.discarded_dump(), nullptr);
    } else {
      // The caller writes into the discarded dump, which no name reaches.
      EXPECT_EQ(dump, background.discarded_dump());
      EXPECT_EQ(dump->absolute_name(), "discarded");
      EXPECT_EQ(dump->id(), background.DumpIdOfName("discarded"));
      EXPECT_EQ(dump->GetScalar("size"), 7u);
      EXPECT_TRUE(background.allocator_dumps().empty());
    }
    // A detailed dump keeps every name.
    ProcessMemoryDump detailed(kDetailed, TestToken());
    EXPECT_EQ(detailed.CreateAllocatorDump(c.name)->absolute_name(), c.name);
    EXPECT_EQ(detailed.discarded_dump(), nullptr);
  }
}

TEST(ProcessMemoryDumpTest, HexadecimalRunsAreNormalised) {
  struct Case {
    const char* name;
    const char* normalised;
  };
  // A lower-case "0x" and the hex digits after it become "0x?", even when no digit follows. In
  // "0x0x1" the run after the first "0x" is just "0", so the rest, "x1", is copied as it stands.
  // An upper-case "0X" starts no run, but upper-case digits belong to one.
  const Case kCases[] = {
      {"x0x12y0x", "x0x?y0x?"},
      {"malloc/0x1f2e/a", "malloc/0x?/a"},
      {"ab0x", "ab0x?"},
      {"0X12", "0X12"},
      {"a0", "a0"},
      {"0x0x1", "0x?x1"},
      {"0xABCDEFg", "0x?g"},
      {"", ""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(NormalizeDumpName(c.name), c.normalised) << c.name;
}

TEST(ProcessMemoryDumpTest, ASecondDumpOfANameIsTheFirst) {
  ProcessMemoryDump pmd(kDetailed, TestToken());
  AllocatorDump* first = pmd.CreateAllocatorDump("malloc");
  first->AddScalar("size", "bytes", 10);
  AllocatorDump* second = pmd.CreateAllocatorDump("malloc");
  EXPECT_EQ(second, first);
  // A single entry shows that the second call neither cleared nor repeated what was written
  // through the first pointer.
  ASSERT_EQ(second->entries().size(), 1u);
  EXPECT_EQ(second->entries()[0].name, "size");
  EXPECT_EQ(second->entries()[0].units, "bytes");
  EXPECT_EQ(second->entries()[0].value, 10u);
  EXPECT_EQ(pmd.allocator_dumps().size(), 1u);
  EXPECT_EQ(pmd.GetAllocatorDump("absent"), nullptr);
}

TEST(ProcessMemoryDumpTest, IdsHashTheProcessTokenAndTheName) {
  ProcessMemoryDump pmd(kDetailed, TestToken());
  // SHA-1 of "0123456789ABCDEFFEDCBA9876543210:malloc", first 8 bytes read
  // little-endian (computed with Python's hashlib).
  EXPECT_EQ(pmd.DumpIdOfName("malloc"), 0x4e21baf8655a4aa6u);
  EXPECT_EQ(pmd.CreateAllocatorDump("malloc")->id(), 0x4e21baf8655a4aa6u);
  EXPECT_EQ(pmd.DumpIdOfName("discarded"), 0x38e213f014461a59u);
  // Another process names the same dump apart.
  ProcessMemoryDump other(kDetailed);
  EXPECT_NE(other.DumpIdOfName("malloc"), pmd.DumpIdOfName("malloc"));
  // Two dumps built without an explicit token agree on the id, so dumps of one process can be
  // matched by it.
  EXPECT_EQ(other.DumpIdOfName("malloc"),
            ProcessMemoryDump(kDetailed).DumpIdOfName("malloc"));
}

TEST(ProcessMemoryDumpTest, SharedGlobalDumpsCarryTheirOwnId) {
  for (const DumpArgs& args : {kDetailed, kBackground}) {
    ProcessMemoryDump pmd(args, TestToken());
    // 0x2A is written as lower-case hex without padding. The resulting "global/2a" also passes the
    // background name filter, so nothing is discarded at either level. The id is the given number
    // itself, not a hash of the name.
    AllocatorDump* global = pmd.CreateSharedGlobalAllocatorDump(0x2A);
    EXPECT_EQ(global->absolute_name(), "global/2a");
    EXPECT_EQ(global->id(), 0x2Au);
    EXPECT_EQ(pmd.CreateSharedGlobalAllocatorDump(0x2A), global);
    EXPECT_EQ(pmd.CreateSharedGlobalAllocatorDump(0)->absolute_name(),
              "global/0");
    EXPECT_EQ(pmd.discarded_dump(), nullptr);
  }
}

TEST(ProcessMemoryDumpTest, EdgesKeepImportanceAndHonourOverridability) {
  ProcessMemoryDump pmd(kDetailed, TestToken());
  // The arguments are source, target and importance. Edges are looked up by source, so a later
  // edge from source 1 competes with this one.
  pmd.AddOverridableDumpEdge(1, 2, 5);
  ASSERT_EQ(pmd.edges().count(1), 1u);
  EXPECT_TRUE(pmd.edges().at(1).overridable);
  // A fixed edge replaces it, keeping its positive importance.
  pmd.AddDumpEdge(1, 3);
  const DumpEdge& edge = pmd.edges().at(1);
  EXPECT_EQ(edge.source, 1u);
  EXPECT_EQ(edge.target, 3u);
  EXPECT_EQ(edge.importance, 5);
  EXPECT_FALSE(edge.overridable);
  // An overridable edge never replaces an edge.
  pmd.AddOverridableDumpEdge(1, 4, 9);
  EXPECT_EQ(pmd.edges().at(1).target, 3u);
  EXPECT_EQ(pmd.edges().at(1).importance, 5);
  // A negative importance is not kept.
  pmd.AddOverridableDumpEdge(7, 8, -2);
  // With -2 stored before it, the fixed edge ends up at 0, whereas the 5 stored for source 1 was
  // carried over.
  pmd.AddDumpEdge(7, 9);
  EXPECT_EQ(pmd.edges().at(7).importance, 0);
  pmd.AddDumpEdge(10, 11);
  EXPECT_EQ(pmd.edges().at(10).importance, 0);
  // Sources 1, 7 and 10 hold one edge each, however many calls named them.
  EXPECT_EQ(pmd.edges().size(), 3u);
}

// A committed mapping of `pages` pages, released at the end.
class ScopedPages {
 public:
  explicit ScopedPages(size_t pages)
      : base_(static_cast<char*>(::VirtualAlloc(nullptr,
                                                pages * 4096,
                                                MEM_RESERVE | MEM_COMMIT,
                                                PAGE_READWRITE))) {}
  // MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned; it gives back the whole
  // reservation.
  ~ScopedPages() { ::VirtualFree(base_, 0, MEM_RELEASE); }
  // Null when the allocation failed, so a test must check it before touching the pages.
  char* get() const { return base_; }

 private:
  char* const base_;
};

TEST(ProcessMemoryDumpTest, ResidentBytesCountTouchedPages) {
  constexpr size_t kPages = 16;
  ScopedPages pages(kPages);
  ASSERT_NE(pages.get(), nullptr);
  EXPECT_EQ(CountResidentBytes(pages.get(), 0), 0u);
  // A committed page joins the working set when it is first touched.
  for (size_t touched = 1; touched <= kPages; ++touched) {
    // The volatile write cannot be optimised away, so it does fault the page in. On the third turn
    // it hits offset 8192, and 3 * 4096 = 12288 bytes are expected.
    static_cast<volatile char*>(pages.get())[(touched - 1) * 4096] = 1;
    const std::optional<size_t> resident =
        CountResidentBytes(pages.get(), kPages * 4096);
    ASSERT_TRUE(resident.has_value());
    EXPECT_EQ(*resident, touched * 4096) << touched;
  }
  // Part of a page counts as the whole page; the aligned form reaches back
  // to the page's start.
  EXPECT_EQ(CountResidentBytes(pages.get() + 4096, 1), 4096u);
  // Offset 100 plus 3996 bytes ends exactly at the page's end, 4096. With 3997 the range takes in
  // one byte of the next page, hence 8192 below.
  EXPECT_EQ(CountResidentBytesPageAligned(pages.get() + 4096 + 100, 3996),
            4096u);
  EXPECT_EQ(CountResidentBytesPageAligned(pages.get() + 4096 + 100, 3997),
            8192u);
}

// Records each query's page count; marks every page resident.
std::vector<DWORD> g_queried_pages;
// The page count follows from the byte size of the record array. The addresses are not looked at,
// so a test can pass a range that is not mapped.
BOOL WINAPI RecordingQuery(HANDLE, void* records, DWORD size) {
  const DWORD count = size / sizeof(PSAPI_WORKING_SET_EX_INFORMATION);
  g_queried_pages.push_back(count);
  auto* entries = static_cast<PSAPI_WORKING_SET_EX_INFORMATION*>(records);
  // Bit 0 of the flags is the Valid bit, which says that the page is in the working set.
  for (DWORD i = 0; i < count; ++i)
    entries[i].VirtualAttributes.Flags = 1;
  return TRUE;
}

BOOL WINAPI FailingQuery(HANDLE, void*, DWORD) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(ProcessMemoryDumpTest, ResidentBytesAreQueriedEightMebibytesAtATime) {
  const void* const start = reinterpret_cast<const void*>(0x10000000);
  g_queried_pages.clear();
  // 8 MiB is 2048 pages of 4096 bytes. The one byte beyond needs another page, which goes into a
  // second query, and the results are added up.
  EXPECT_EQ(CountResidentBytes(start, 8 * 1024 * 1024 + 1, &RecordingQuery),
            (2048u + 1u) * 4096u);
  EXPECT_EQ(g_queried_pages, (std::vector<DWORD>{2048, 1}));
  g_queried_pages.clear();
  EXPECT_EQ(CountResidentBytes(start, 4097, &RecordingQuery), 8192u);
  EXPECT_EQ(g_queried_pages, (std::vector<DWORD>{2}));
  g_queried_pages.clear();
  // An empty range is answered without any query.
  EXPECT_EQ(CountResidentBytes(start, 0, &RecordingQuery), 0u);
  EXPECT_TRUE(g_queried_pages.empty());
}

TEST(ProcessMemoryDumpTest, AFailedQueryCountsNothingAndLogs) {
  test::ScopedLogCapture log;
  EXPECT_EQ(CountResidentBytes(reinterpret_cast<const void*>(0x10000000), 4096,
                               &FailingQuery),
            std::nullopt);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, logging::LOGGING_ERROR);
  // rfind() with position 0 can match only at the front, so this tests for a prefix.
  EXPECT_EQ(log.lines[0].second.rfind("CountResidentBytes: ", 0), 0u)
      << log.lines[0].second;
}

}  // namespace
}  // namespace base::trace_event
