#include "base/debug/stack_trace.h"

#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/debug/stack_trace_output.h"
#include "base/debug/symbol_resolver.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

// This file is compiled with DWARF 4 debug information (see
// base/CMakeLists.txt), which Wine's dbghelp reads.

namespace base::debug {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// The line of the recursive call below, which the return addresses of the
// recursion's frames point into.
int g_recursive_call_line = 0;

// Captures a trace `depth` calls below the first call.
__attribute__((noinline)) void RecurseThenCapture(int depth,
                                                  StackTrace* trace) {
  if (depth > 0) {
    // The barriers keep the call from becoming a jump.
    asm volatile("" ::: "memory");
    RecurseThenCapture(depth - 1, (g_recursive_call_line = __LINE__, trace));
    asm volatile("" ::: "memory");
    return;
  }
  *trace = StackTrace();
}

TEST(StackTraceTest, CapturesTheCallersFrames) {
  StackTrace trace;
  size_t count = 0;
  const void* const* frames = trace.Addresses(&count);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, StackTrace::kMaxFrames);
  // The innermost frames lie in this test executable.
  EXPECT_NE(ModuleRelativeAddress(frames[0]).find(".exe+0x"),
            std::string::npos);
}

TEST(StackTraceTest, HonoursTheFrameLimitAndTheGlobalSwitch) {
  EXPECT_LE(StackTrace(2).count(), 2u);
  StackTrace::SetEnabled(false);
  StackTrace off;
  StackTrace::SetEnabled(true);
  size_t count = 1;
  EXPECT_EQ(off.Addresses(&count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(off.ToString(), "");
}

TEST(StackTraceTest, AddressOutsideModulesPrintsBare) {
  const std::string text =
      ModuleRelativeAddress(reinterpret_cast<const void*>(0x10));
  EXPECT_EQ(text.find('+'), std::string::npos);
}

TEST(StackTraceTest, SymbolisedLinesNameModuleFunctionsAndSourceLines) {
  constexpr int kDepth = 6;
  StackTrace trace(size_t{0});
  RecurseThenCapture(kDepth, &trace);
  ASSERT_GT(trace.count(), size_t{kDepth});
  const std::string text = trace.ToString("> ");
  ASSERT_TRUE(SymbolResolver::Instance().ready()) << text;
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), trace.count()) << text;

  // Every line starts with the prefix and a tab; the innermost ones name
  // this program.
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("> \t", 0), 0u) << line;
  EXPECT_EQ(lines[0].rfind("> \tbase_unittests!", 0), 0u) << text;

  if (!base::test::IsRunningUnderWine()) {
    // Microsoft's dbghelp reads PDB files, not the DWARF this build
    // carries: the module is all it can name.
    return;
  }
  // The capture frame, then one frame per level of the recursion, each at
  // the recursive call (a return address can point at the line after it).
  int recursion_frames = 0;
  for (const std::string& line : lines) {
    if (line.find("RecurseThenCapture") == std::string::npos)
      continue;
    ++recursion_frames;
    EXPECT_NE(line.find(" [0x"), std::string::npos) << line;
    EXPECT_NE(line.find("+"), std::string::npos) << line;
    EXPECT_NE(line.find("stack_trace_unittest.cc:"), std::string::npos) << line;
  }
  EXPECT_EQ(recursion_frames, kDepth + 1) << text;
  int at_call_line = 0;
  for (int line = g_recursive_call_line; line <= g_recursive_call_line + 1;
       ++line) {
    const std::string suffix =
        absl::StrFormat("stack_trace_unittest.cc:%d)", line);
    for (const std::string& text_line : lines) {
      if (text_line.size() >= suffix.size() &&
          text_line.compare(text_line.size() - suffix.size(), suffix.size(),
                            suffix) == 0) {
        ++at_call_line;
      }
    }
  }
  EXPECT_EQ(at_call_line, kDepth) << text;
  // The test body that started the recursion is named too.
  EXPECT_NE(text.find("SymbolisedLinesNameModuleFunctionsAndSourceLines"),
            std::string::npos)
      << text;
}

TEST(StackTraceTest, ADeepStackIsCutAtTheFrameLimit) {
  StackTrace trace(size_t{0});
  RecurseThenCapture(300, &trace);
  ASSERT_EQ(trace.count(), StackTrace::kMaxFrames);
  logging::LogStream stream;
  WriteSymbolizedTrace(trace, &stream, "");
  EXPECT_EQ(Lines(stream.text()).size(), StackTrace::kMaxFrames);
}

TEST(StackTraceTest, AnEmptyTraceWritesNothing) {
  logging::LogStream stream;
  stream << StackTrace(size_t{0});
  EXPECT_EQ(stream.text(), "");
  EXPECT_EQ(StackTrace(size_t{0}).ToString("prefix"), "");
}

HMODULE NoDebugHelpLibrary() {
  return nullptr;
}

// A library without the symbol functions is as unusable as a missing one.
HMODULE LibraryWithoutSymbolFunctions() {
  return ::GetModuleHandleW(L"kernel32.dll");
}

TEST(StackTraceTest, WithoutTheDebugHelpLibraryFramesAreWrittenUnresolved) {
  StackTrace trace(size_t{0});
  RecurseThenCapture(3, &trace);
  ASSERT_GT(trace.count(), 3u);
  size_t count = 0;
  const void* const* frames = trace.Addresses(&count);
  std::string expected =
      "Symbols not available. Dumping unresolved backtrace:\n";
  for (size_t i = 0; i < count; ++i)
    expected += absl::StrFormat("  \t(No symbol) [%p]\n", frames[i]);

  for (DebugHelpModuleLoader loader :
       {&NoDebugHelpLibrary, &LibraryWithoutSymbolFunctions}) {
    SymbolResolver resolver(loader);
    EXPECT_FALSE(resolver.ready());
    logging::LogStream stream;
    WriteSymbolizedTrace(trace, &stream, "  ", resolver);
    EXPECT_EQ(stream.text(), expected);
  }
}

TEST(StackTraceTest, SymbolsAreAlsoSearchedInTheProgramsDirectory) {
  SymbolResolver& resolver = SymbolResolver::Instance();
  ASSERT_TRUE(resolver.ready());
  EXPECT_EQ(resolver.setup_error(), 0u);
  wchar_t search_path[1024] = {};
  {
    AutoLock auto_lock(resolver.lock());
    ASSERT_TRUE(resolver.functions().sym_get_search_path_w(
        ::GetCurrentProcess(), search_path, 1024));
  }
  wchar_t program[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  std::wstring directory(program);
  directory.resize(directory.find_last_of(L"\\/"));
  const std::wstring path(search_path);
  const std::wstring suffix = L";" + directory;
  ASSERT_GE(path.size(), suffix.size());
  EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
}

}  // namespace
}  // namespace base::debug
