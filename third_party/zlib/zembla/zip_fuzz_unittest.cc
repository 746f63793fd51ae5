// Damaged archives: each mutated archive must get a verdict without a crash
// or a hang, every path the reader hands out must stay relative and free of
// references, and extraction to disk must stay inside the target.
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "third_party/zlib/zembla/test/zip_test_util.h"
#include "third_party/zlib/zembla/zip.h"
#include "third_party/zlib/zembla/zip_reader.h"

namespace zip {
namespace {

using test::ListTree;
using test::MemorySource;
using test::MemoryWriter;
using test::ReadTestData;

// Mutation i starts from seed i modulo 12, so 4000 mutations use each archive at least 333 times.
const char* const kSeeds[] = {
    "info_zip.zip",  "zip64.zip",           "unicode_path.zip",
    "bad_crc.zip",   "windows_reduced.zip", "zipcrypto.zip",
    "traversal.zip", "stored.zip",          "shift_jis.zip",
    "aes.zip",       "aes128_big.zip",      "info_zip_crypt.zip",
};

// Header fields worth pushing to their limits: sizes, counts, offsets and
// name lengths of the three record kinds.
void SpoilField(std::string& archive, std::mt19937& random) {
  // Offsets count from the first byte of the signature; 26 and 28 in a local header, for example,
  // are the name length and the extra-field length.
  static const std::pair<const char*, std::vector<int>> kRecords[] = {
      {"PK\x03\x04", {18, 22, 26, 28}},
      {"PK\x01\x02", {20, 24, 28, 30, 32, 42}},
      {"PK\x05\x06", {8, 10, 12, 16, 20}},
  };
  const auto& [signature, offsets] = kRecords[random() % 3];
  std::vector<size_t> starts;
  // The same four bytes may also occur inside entry data; such a place is spoiled like a real
  // record.
  for (size_t at = archive.find(signature, 0, 4); at != std::string::npos;
       at = archive.find(signature, at + 1, 4)) {
    starts.push_back(at);
  }
  // An earlier round may have cut off or broken the signatures, and the modulo below needs at
  // least one start.
  if (starts.empty())
    return;
  const size_t field =
      starts[random() % starts.size()] + offsets[random() % offsets.size()];
  static const uint32_t kValues[] = {0,          1,          0xFFFF,
                                     0xFFFFFFFF, 0x7FFFFFFF, 0x10000};
  // Half of the time one of the limits, otherwise any 32-bit value.
  const uint32_t value = random() % 2 ? kValues[random() % 6] : random();
  // Writes four bytes, lowest first, even where the field has two, so its neighbour changes too:
  // 0x10000 at offset 26 makes the name length 0 and the extra length 1. The bound matters for a
  // record cut off by truncation.
  for (int i = 0; i < 4 && field + i < archive.size(); ++i)
    archive[field + i] = static_cast<char>(value >> (8 * i));
}

// Makes one to three random changes to a copy of the archive. Truncation may leave nothing, and
// the loop then stops, because the changes take a position modulo the size.
std::string Mutate(const std::string& original, std::mt19937& random) {
  std::string archive = original;
  const int rounds = 1 + random() % 3;
  for (int r = 0; r < rounds && !archive.empty(); ++r) {
    switch (random() % 6) {
      case 0:
        archive[random() % archive.size()] ^= 1 << (random() % 8);
        break;
      case 1:
        archive[random() % archive.size()] = static_cast<char>(random());
        break;
      case 2:
        // Keeps between 0 and size - 1 bytes, so at least one is lost.
        archive.resize(random() % archive.size());
        break;
      case 3:
        SpoilField(archive, random);
        break;
      case 4: {
        // Characters that change what a name means.
        static const char kPathChars[] = "./\\: ";
        // Five characters; the terminating zero is left out.
        archive[random() % archive.size()] = kPathChars[random() % 5];
        break;
      }
      case 5:
        // One to 32 copies of a single byte push back all that follows, so recorded offsets past
        // this point no longer match.
        archive.insert(random() % archive.size(),
                       std::string(1 + random() % 32, char(random())));
        break;
    }
  }
  return archive;
}

// Backslashes and colons count as harmful because Windows reads them as separators and as drive or
// stream marks, even inside what the archive takes for one component.
bool IsHarmless(const base::FilePath& path) {
  if (path.IsAbsolute() || path.ReferencesParent())
    return false;
  for (const std::wstring& component : path.GetComponents()) {
    if (component == L"." || component.find(L':') != std::wstring::npos ||
        component.find(L'\\') != std::wstring::npos) {
      return false;
    }
  }
  return true;
}

TEST(ZipFuzzTest, DamagedArchivesInMemoryEachGetAVerdict) {
  // The damaged archives log plenty; none of it is of interest here.
  const logging::LogSeverity saved = logging::GetMinLogLevel();
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  // The fixed seed repeats the same mutations on every run, so the number in a failure message is
  // enough to reproduce it.
  std::mt19937 random(20261217);
  std::vector<std::string> seeds;
  for (const char* seed : kSeeds)
    seeds.push_back(ReadTestData(seed));
  int succeeded = 0;
  int failed = 0;
  for (int i = 0; i < 4000; ++i) {
    MemorySource source(Mutate(seeds[i % seeds.size()], random));
    bool all_harmless = true;
    ZipExtractOptions options;
    options.continue_on_error = i % 2 == 0;
    options.password = "secret";
    // Either result is fine for a single archive; what counts is that the call returns and which
    // paths reach the two callbacks.
    const bool result = Unzip(
        &source,
        base::BindRepeating(
            [](bool* harmless,
               const base::FilePath& path) -> std::unique_ptr<EntryWriter> {
              *harmless = *harmless && IsHarmless(path);
              // No mutated archive of a few kilobytes may need more.
              return std::make_unique<MemoryWriter>(64 * 1024 * 1024);
            },
            &all_harmless),
        base::BindRepeating(
            [](bool* harmless, const base::FilePath& path) {
              *harmless = *harmless && IsHarmless(path);
              return true;
            },
            &all_harmless),
        std::move(options));
    (result ? succeeded : failed)++;
    EXPECT_TRUE(all_harmless) << "mutation " << i;
  }
  logging::SetMinLogLevel(saved);
  // Both verdicts occur: the mutations neither all break nor all spare.
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
}

TEST(ZipFuzzTest, DamagedArchivesOnDiskStayInsideTheTarget) {
  const logging::LogSeverity saved = logging::GetMinLogLevel();
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  base::TempDirScope sandbox;
  ASSERT_TRUE(sandbox.CreateUniqueTempDir());
  const base::FilePath archive_path = sandbox.GetPath().Append(L"archive.zip");
  std::mt19937 random(4);
  std::vector<std::string> seeds;
  for (const char* seed : kSeeds)
    seeds.push_back(ReadTestData(seed));
  for (int i = 0; i < 300; ++i) {
    const std::string archive = Mutate(seeds[i % seeds.size()], random);
    ASSERT_TRUE(base::WriteFile(
        archive_path,
        std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(archive.data()), archive.size())));
    // The target lies two directories below the sandbox, so a path that climbs one or two levels
    // still lands where the listing finds it.
    const base::FilePath target = sandbox.GetPath().Append(L"t\\a\\target");
    ASSERT_TRUE(base::CreateDirectory(target));
    ZipExtractOptions options;
    options.continue_on_error = true;
    options.password = "secret";
    Unzip(archive_path, target, std::move(options));
    // Lists the whole sandbox rather than the target, since only that shows files written beside
    // or above it.
    for (const std::string& path : ListTree(sandbox.GetPath())) {
      EXPECT_TRUE(path == "archive.zip" || path == "t/" || path == "t/a/" ||
                  path.rfind("t/a/target/", 0) == 0)
          << "mutation " << i << " wrote " << path;
    }
    // Starts the next round from an empty tree, so a stray file is blamed on the mutation that
    // wrote it.
    ASSERT_TRUE(base::DeletePathRecursively(sandbox.GetPath().Append(L"t")));
  }
  logging::SetMinLogLevel(saved);
}

}  // namespace
}  // namespace zip
