/*
 * Tests the command-line reader against real child processes and against memory made up in the
 * test, and the process enders against copies of the child program. Real children show that the
 * offsets hold on the running system; FakeMemory lets lengths and pointers be wrong in chosen or
 * random ways. Where a test needs directories, they are declared first, then the processes, then a
 * ChildReaper, so that destruction runs the other way: children end before their Process objects
 * go and their images are deleted.
 */
#include "brisel/updater/util/process_util.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/rand_util.h"
#include "base/test/check_death.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/test/process_test_child_path.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using test::StartReadyChild;

// Ends the child when the test is done with it.
struct ChildReaper {
  ~ChildReaper() {
    for (const base::Process* process : processes) {
      // A child that failed to start is skipped.
      if (process->IsValid()) {
        process->Terminate(0, true);
      }
    }
  }
  // Not owned: the processes must be declared before the reaper.
  std::vector<const base::Process*> processes;
};

TEST(GetProcessCommandLineTest, ReadsBackAChildsCommandLine) {
  std::wstring command;
  // Blanks, quotes, a backslash and non-ASCII letters must come back as passed, since the text is
  // read raw and not parsed.
  base::Process child = StartReadyChild(
      test::ProcessTestChildPath(),
      L" \"with blank\" quote\\\"d \u00e9t\u00e9 --switch=a=b", &command);
  ChildReaper reaper{{&child}};
  ASSERT_TRUE(child.IsValid());
  const HResultOr<std::wstring> read = GetProcessCommandLine(child.Pid());
  ASSERT_TRUE(read.has_value()) << std::hex << read.error();
  EXPECT_EQ(read.value(), command);
}

TEST(GetProcessCommandLineTest, ALongCommandLineIsCutTo4096Bytes) {
  std::wstring long_argument = L" ";
  // 3000 characters are 6000 bytes, well over the 4096 read; the cycling letters would show a
  // shift.
  for (int i = 0; i < 3000; ++i) {
    long_argument.push_back(static_cast<wchar_t>(L'a' + i % 26));
  }
  std::wstring command;
  base::Process child =
      StartReadyChild(test::ProcessTestChildPath(), long_argument, &command);
  ChildReaper reaper{{&child}};
  ASSERT_TRUE(child.IsValid());
  const HResultOr<std::wstring> read = GetProcessCommandLine(child.Pid());
  ASSERT_TRUE(read.has_value()) << std::hex << read.error();
  // Guards the test itself: without a line longer than 2048 characters nothing would be cut.
  ASSERT_GT(command.size(), kMaxProcessCommandLineBytes / sizeof(wchar_t));
  EXPECT_EQ(read.value(),
            command.substr(0, kMaxProcessCommandLineBytes / sizeof(wchar_t)));
}

TEST(GetProcessCommandLineTest, OwnProcessAndMissingProcess) {
  const HResultOr<std::wstring> own =
      GetProcessCommandLine(::GetCurrentProcessId());
  ASSERT_TRUE(own.has_value());
  // The test program's own command line may be long too, so the expectation is cut to the same
  // 2048 characters.
  EXPECT_EQ(own.value(), std::wstring(::GetCommandLineW())
                             .substr(0, kMaxProcessCommandLineBytes / 2));
  // Process ids are multiples of four well below this one.
  const HResultOr<std::wstring> missing = GetProcessCommandLine(0xFFFFFFF8);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(FAILED(missing.error()));
}

TEST(GetProcessCommandLineDeathTest, ZeroProcessIdIsAProgrammingError) {
  EXPECT_CHECK_DEATH(GetProcessCommandLine(0));
}

// Another process's memory, as regions at fixed addresses.
class FakeMemory {
 public:
  void Put(uint64_t address, std::vector<uint8_t> bytes) {
    regions_[address] = std::move(bytes);
  }
  std::vector<uint8_t>& At(uint64_t address) { return regions_[address]; }

  // The reader keeps a pointer to this object, so the object must stay in place while the reader
  // is used.
  internal::ProcessMemoryReader Reader() {
    return [this](uint64_t address, void* out, size_t size) {
      // Recorded before the lookup, so that refused requests count as well.
      largest_request_ = std::max(largest_request_, size);
      for (const auto& [start, bytes] : regions_) {
        // Subtracting instead of adding keeps addresses near the top of the range from wrapping:
        // first the offset must lie in the region, then the size must fit in the rest.
        if (address >= start && address - start <= bytes.size() &&
            size <= bytes.size() - (address - start)) {
          std::memcpy(out, bytes.data() + (address - start), size);
          return true;
        }
      }
      ::SetLastError(ERROR_PARTIAL_COPY);
      return false;
    };
  }
  size_t largest_request() const { return largest_request_; }

 private:
  std::map<uint64_t, std::vector<uint8_t>> regions_;
  size_t largest_request_ = 0;
};

template <typename T>
void Store(std::vector<uint8_t>& bytes, size_t offset, T value) {
  // memcpy, as the offset need not suit T's alignment.
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// Far enough apart that the regions used here, at most 8192 bytes, do not overlap.
constexpr uint64_t kPeb = 0x10000;
constexpr uint64_t kParameters = 0x20000;
constexpr uint64_t kBuffer = 0x30000;

// A well-formed layout whose command line is `text` (NUL included in the
// maximum length, as the system writes it).
FakeMemory MakeLayout(const std::wstring& text, size_t buffer_bytes) {
  FakeMemory memory;
  // 0x40 bytes hold the parameters pointer, which occupies 0x20 to 0x27.
  std::vector<uint8_t> peb(0x40);
  Store<uint64_t>(peb, 0x20, kParameters);
  memory.Put(kPeb, peb);
  std::vector<uint8_t> parameters(128);
  // For the 12 characters of `prog.exe --x` the length is 24 and the maximum 26.
  Store<uint16_t>(parameters, 0x70,
                  static_cast<uint16_t>(text.size() * sizeof(wchar_t)));
  Store<uint16_t>(parameters, 0x72,
                  static_cast<uint16_t>((text.size() + 1) * sizeof(wchar_t)));
  Store<uint64_t>(parameters, 0x78, kBuffer);
  memory.Put(kParameters, parameters);
  std::vector<uint8_t> buffer(buffer_bytes);
  // Takes the smaller size, so a buffer may be made shorter than the length declared for it.
  std::memcpy(buffer.data(), text.data(),
              std::min(buffer_bytes, text.size() * sizeof(wchar_t)));
  memory.Put(kBuffer, buffer);
  return memory;
}

TEST(ReadCommandLineFromPebTest, LengthsDecideWhatIsTaken) {
  FakeMemory memory = MakeLayout(L"prog.exe --x", 64);
  HResultOr<std::wstring> text =
      internal::ReadCommandLineFromPeb(kPeb, memory.Reader());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), L"prog.exe --x");

  // Bytes past the length are not part of the text, even within the
  // buffer's size.
  Store<uint16_t>(memory.At(kParameters), 0x72, 60);
  // The smaller of 24 and 60 is still 24.
  text = internal::ReadCommandLineFromPeb(kPeb, memory.Reader());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), L"prog.exe --x");

  // A maximum below the length bounds it; an odd byte is dropped.
  Store<uint16_t>(memory.At(kParameters), 0x72, 9);
  // The smaller of 24 and 9 is 9, rounded down to 8 bytes or four characters.
  text = internal::ReadCommandLineFromPeb(kPeb, memory.Reader());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), L"prog");

  // A buffer shorter than its declared length is a failed read.
  FakeMemory short_buffer = MakeLayout(L"prog.exe --x", 8);
  // The reader asks for 24 bytes of an 8-byte region, and its last error becomes the result.
  text = internal::ReadCommandLineFromPeb(kPeb, short_buffer.Reader());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), HRESULT_FROM_WIN32(ERROR_PARTIAL_COPY));

  // No parameters block.
  FakeMemory no_parameters = MakeLayout(L"x", 8);
  // No region covers this address, so the second read fails.
  Store<uint64_t>(no_parameters.At(kPeb), 0x20, 0x99999);
  EXPECT_FALSE(internal::ReadCommandLineFromPeb(kPeb, no_parameters.Reader())
                   .has_value());
}

TEST(ReadCommandLineFromPebTest, DamagedLayoutsGetAVerdictAndBoundedReads) {
  // Undamaged, the 6000-byte text is cut to 4096 bytes, which the 8192-byte buffer can serve.
  const std::wstring text(3000, L'q');
  // Fixed seeds make a failing round repeatable.
  base::InsecureRandom random(0x5eed, 0xfeed);
  int opened = 0;
  for (int i = 0; i < 4000; ++i) {
    FakeMemory memory = MakeLayout(text, 8192);
    // Damage one to four bytes of the blocks the reader interprets.
    const int flips = 1 + static_cast<int>(random.NextUint64() % 4);
    for (int f = 0; f < flips; ++f) {
      std::vector<uint8_t>& block =
          memory.At(random.NextUint64() % 2 ? kPeb : kParameters);
      // XOR with 1 to 255 changes the byte for certain; zero would leave it as it was.
      block[random.NextUint64() % block.size()] ^=
          static_cast<uint8_t>(1 + random.NextUint64() % 255);
    }
    const HResultOr<std::wstring> result =
        internal::ReadCommandLineFromPeb(kPeb, memory.Reader());
    // Holds for failed rounds too: no damaged length may lead to a larger request.
    EXPECT_LE(memory.largest_request(), kMaxProcessCommandLineBytes);
    if (result.has_value()) {
      ++opened;
      EXPECT_LE(result.value().size(),
                kMaxProcessCommandLineBytes / sizeof(wchar_t));
    } else {
      EXPECT_TRUE(FAILED(result.error()));
    }
  }
  // Flips far from the fields leave most layouts readable.
  EXPECT_GT(opened, 0);
}

// Copies the child into `directory` under `name`.
base::FilePath PlaceChild(const base::FilePath& directory,
                          const wchar_t* name) {
  const base::FilePath path = directory.Append(name);
  // TRUE makes the copy fail if the name is taken.
  EXPECT_TRUE(::CopyFileW(test::ProcessTestChildPath().value().c_str(),
                          path.value().c_str(), TRUE));
  return path;
}

bool StillRunning(const base::Process& process) {
  // A zero timeout only looks at the present state.
  return !process.WaitForExitWithTimeout(base::TimeDelta(), nullptr);
}

TEST(StopProcessesUnderPathTest, EndsOnlyTheProcessesUnderTheDirectory) {
  base::TempDirScope inside;
  base::TempDirScope outside;
  base::TempDirScope empty;
  ASSERT_TRUE(inside.CreateUniqueTempDir());
  ASSERT_TRUE(outside.CreateUniqueTempDir());
  ASSERT_TRUE(empty.CreateUniqueTempDir());
  // The same executable name inside and outside.
  const base::FilePath in_a = PlaceChild(inside.GetPath(), L"stop_me.exe");
  const base::FilePath in_b = PlaceChild(inside.GetPath(), L"stop_me_too.exe");
  const base::FilePath out = PlaceChild(outside.GetPath(), L"stop_me.exe");
  // Two children share one image, so one name must end both.
  base::Process first = StartReadyChild(in_a);
  base::Process second = StartReadyChild(in_a);
  base::Process third = StartReadyChild(in_b);
  base::Process bystander = StartReadyChild(out);
  ChildReaper reaper{{&first, &second, &third, &bystander}};
  ASSERT_TRUE(first.IsValid() && second.IsValid() && third.IsValid() &&
              bystander.IsValid());

  // Nothing runs from an empty directory.
  StopProcessesUnderPath(empty.GetPath(), base::TimeDelta());
  EXPECT_TRUE(StillRunning(first));
  EXPECT_TRUE(StillRunning(bystander));

  // A zero wait ends them at once.
  StopProcessesUnderPath(inside.GetPath(), base::TimeDelta());
  for (const base::Process* process : {&first, &second, &third}) {
    int exit_code = 0;
    // Waiting also yields the exit code, which tells a forced end from a child's own exit.
    ASSERT_TRUE(process->WaitForExitWithTimeout(base::Seconds(60), &exit_code));
    EXPECT_EQ(static_cast<DWORD>(exit_code), 0xFFFFFFFF);
  }
  // Shares its name with two ended processes; only the directory filter tells it apart.
  EXPECT_TRUE(StillRunning(bystander));
}

// Accepts the processes of one id.
class PidFilter : public base::ProcessFilter {
 public:
  explicit PidFilter(DWORD pid) : pid_(pid) {}
  bool Includes(const base::ProcessEntry& entry) const override {
    return entry.th32ProcessID == pid_;
  }

 private:
  const DWORD pid_;
};

TEST(KillProcessesTest, EndsTheMatchingProcessesWithTheExitCode) {
  base::TempDirScope directory;
  ASSERT_TRUE(directory.CreateUniqueTempDir());
  const base::FilePath program =
      PlaceChild(directory.GetPath(), L"kill_me.exe");
  base::Process target = StartReadyChild(program);
  base::Process spared = StartReadyChild(program);
  ChildReaper reaper{{&target, &spared}};
  ASSERT_TRUE(target.IsValid() && spared.IsValid());

  // Both children have one name and one image, so only the id can separate them.
  const PidFilter filter(target.Pid());
  EXPECT_TRUE(KillProcesses(L"kill_me.exe", 7, &filter));
  int exit_code = 0;
  ASSERT_TRUE(target.WaitForExitWithTimeout(base::Seconds(60), &exit_code));
  EXPECT_EQ(exit_code, 7);
  EXPECT_TRUE(StillRunning(spared));
  // Nothing matching: nothing to fail.
  EXPECT_TRUE(KillProcesses(L"no_such_program_here.exe", 7, nullptr));
}

}  // namespace
}  // namespace updater
