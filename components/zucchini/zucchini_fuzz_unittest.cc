// Bounded mutation tests: damaged patches and damaged old files each get a
// verdict, never a crash or a hang, and a failed file application never
// leaves an output file behind.
#include <random>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/patch_reader.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

using test::View;

// Error lines are expected by the thousand; keep them off the output.
class QuietLog {
 public:
  QuietLog() : previous_(logging::GetMinLogLevel()) {
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
  }
  ~QuietLog() { logging::SetMinLogLevel(previous_); }

 private:
  int previous_;
};

void Damage(std::mt19937& rng, std::vector<uint8_t>* bytes) {
  if (bytes->empty())
    return;
  switch (rng() % 4) {
    case 0:
    case 1: {  // a few flipped bytes
      int count = 1 + rng() % 4;
      for (int i = 0; i < count; ++i)
        (*bytes)[rng() % bytes->size()] ^=
            static_cast<uint8_t>(1 + rng() % 255);
      break;
    }
    case 2:  // cut short
      bytes->resize(rng() % bytes->size());
      break;
    case 3: {  // bytes inserted
      size_t at = rng() % bytes->size();
      int count = 1 + rng() % 8;
      for (int i = 0; i < count; ++i)
        bytes->insert(bytes->begin() + at, static_cast<uint8_t>(rng()));
      break;
    }
  }
}

// Damage aimed at the patch's structure: header, element header, buffer
// counts and the first record bytes, where parsers decide.
void DamageNearStart(std::mt19937& rng, std::vector<uint8_t>* bytes) {
  size_t span = std::min<size_t>(bytes->size(), 200);
  (*bytes)[rng() % span] = static_cast<uint8_t>(rng());
}

struct Verdicts {
  int unreadable = 0;
  int statuses[11] = {};
};

ApplyStatus ApplyDamaged(const std::vector<uint8_t>& old_image,
                         const std::vector<uint8_t>& patch,
                         Verdicts* verdicts) {
  std::optional<PatchReader> reader = PatchReader::Create(View(patch));
  if (!reader) {
    ++verdicts->unreadable;
    return kApplyPatchUnreadable;
  }
  // Accepted patches tile new_size with their elements, so the size is
  // backed by the patch; still keep the test's memory bounded.
  if (reader->header().new_size > (64u << 20))
    return kApplyPatchUnreadable;
  std::vector<uint8_t> out(reader->header().new_size);
  ApplyStatus status =
      ApplyBuffer(View(old_image), *reader, test::MutableView(out));
  ++verdicts->statuses[status];
  return status;
}

TEST(ZucchiniMutationTest, DamagedElfPatches) {
  const struct {
    const char* old_name;
    const char* new_name;
    ExecutableType type;
  } pairs[] = {{"elf_arm32_v1", "elf_arm32_v2", kExeElfArm32},
               {"elf_arm64_v1", "elf_arm64_v2", kExeElfArm64},
               {"elf_x64_v1", "elf_x64_v2", kExeElfX64}};
  QuietLog quiet;
  std::mt19937 rng(23);
  Verdicts verdicts;
  for (const auto& p : pairs) {
    std::vector<uint8_t> old_image = test::ReadFixture(p.old_name);
    std::vector<uint8_t> new_image = test::ReadFixture(p.new_name);
    ASSERT_FALSE(old_image.empty());
    std::vector<uint8_t> patch =
        test::WritePatch(View(old_image), View(new_image), p.type);
    for (int i = 0; i < 500; ++i) {
      std::vector<uint8_t> damaged = patch;
      if (i % 2)
        Damage(rng, &damaged);
      else
        DamageNearStart(rng, &damaged);
      ApplyDamaged(old_image, damaged, &verdicts);
    }
  }
  EXPECT_GT(verdicts.unreadable, 0);
  EXPECT_GT(verdicts.statuses[kApplyElementFailed] +
                verdicts.statuses[kApplyNewImageMismatch],
            0);
}

TEST(ZucchiniMutationTest, DamagedPatches) {
  std::vector<uint8_t> old_image = test::ReadFixture("x86_v1.exe");
  std::vector<uint8_t> new_image = test::ReadFixture("x86_v2.exe");
  ASSERT_FALSE(old_image.empty());
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeWin32X86);
  std::vector<uint8_t> small_old(300), small_new(280);
  for (size_t i = 0; i < small_old.size(); ++i)
    small_old[i] = static_cast<uint8_t>(i * 13);
  for (size_t i = 0; i < small_new.size(); ++i)
    small_new[i] = static_cast<uint8_t>(i < 100 ? i * 13 : i * 7);
  std::vector<uint8_t> small_patch =
      test::WritePatch(View(small_old), View(small_new), kExeNoOp);

  QuietLog quiet;
  std::mt19937 rng(20);
  Verdicts verdicts;
  int ok = 0;
  for (int i = 0; i < 3000; ++i) {
    bool big = i % 3 == 0;
    std::vector<uint8_t> damaged = big ? patch : small_patch;
    if (i % 2)
      Damage(rng, &damaged);
    else
      DamageNearStart(rng, &damaged);
    const std::vector<uint8_t>& old_bytes = big ? old_image : small_old;
    ApplyStatus status = ApplyDamaged(old_bytes, damaged, &verdicts);
    if (status == kApplyOk) {
      // Success means the checksum of the result matched; a byte flipped
      // into an unused part of the patch can leave it valid.
      ++ok;
    }
  }
  // Every kind of verdict is reached, so the damage goes deep.
  EXPECT_GT(verdicts.unreadable, 0);
  EXPECT_GT(verdicts.statuses[kApplyOldImageMismatch], 0);
  EXPECT_GT(verdicts.statuses[kApplyNewImageMismatch], 0);
  EXPECT_GT(verdicts.statuses[kApplyElementFailed], 0);
  EXPECT_LT(ok, 3000);
}

// Damaged old images reach the disassembler directly (the checksum would
// stop them before it in a real application).
TEST(ZucchiniMutationTest, DamagedImagesInTheDisassembler) {
  const struct {
    const char* name;
    ExecutableType type;
  } fixtures[] = {
      {"x86_v1.exe", kExeWin32X86},   {"x64_v1.exe", kExeWin32X64},
      {"elf_x86_v1", kExeElfX86},     {"elf_x64_v1", kExeElfX64},
      {"elf_arm32_v1", kExeElfArm32}, {"elf_arm64_v1", kExeElfArm64}};
  QuietLog quiet;
  std::mt19937 rng(21);
  int parsed = 0, refused = 0;
  for (const auto& f : fixtures) {
    std::vector<uint8_t> image = test::ReadFixture(f.name);
    ASSERT_FALSE(image.empty());
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> damaged = image;
      // Headers and the relocation table are where the parser decides.
      if (i % 2) {
        Damage(rng, &damaged);
      } else {
        size_t span = std::min<size_t>(damaged.size(), 1024);
        for (int k = 0; k < 3; ++k)
          damaged[rng() % span] = static_cast<uint8_t>(rng());
      }
      // Headers, section tables and relocation sections are where the
      // parsers decide; ELF tables often sit at the end.
      if (i % 3 == 2) {
        size_t from = damaged.size() > 2048 ? damaged.size() - 2048 : 0;
        damaged[from + rng() % (damaged.size() - from)] =
            static_cast<uint8_t>(rng());
      }
      std::unique_ptr<Disassembler> d =
          MakeDisassemblerOfType(View(damaged), f.type);
      if (!d) {
        ++refused;
        continue;
      }
      ++parsed;
      ASSERT_LE(d->image().size(), damaged.size());
      for (const ReferenceGroup& group : d->GetReferenceGroups()) {
        std::unique_ptr<ReferenceReader> reader = group.MakeReader(d.get());
        while (std::optional<Reference> ref = reader->ReadNext())
          ASSERT_LE(ref->location + group.width(), d->image().size());
      }
    }
  }
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused, 0);
}

// Through files: a failed application leaves no output behind, and a
// successful one leaves exactly the new image.
TEST(ZucchiniMutationTest, DamagedPatchesThroughFiles) {
  std::vector<uint8_t> old_image(4000), new_image(4200);
  for (size_t i = 0; i < old_image.size(); ++i)
    old_image[i] = static_cast<uint8_t>((i * 31) >> 3);
  for (size_t i = 0; i < new_image.size(); ++i)
    new_image[i] = static_cast<uint8_t>(i % 700 < 600 ? (i * 31) >> 3 : i);
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeNoOp);
  base::TempDirScope temp_dir;
  ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
  base::FilePath old_path = temp_dir.GetPath().AppendUTF8("old");
  base::FilePath patch_path = temp_dir.GetPath().AppendUTF8("patch");
  base::FilePath out_path = temp_dir.GetPath().AppendUTF8("out");
  QuietLog quiet;
  std::mt19937 rng(22);
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> damaged_patch = patch;
    std::vector<uint8_t> damaged_old = old_image;
    if (i % 5 == 0)
      Damage(rng, &damaged_old);
    else
      Damage(rng, &damaged_patch);
    ASSERT_TRUE(base::WriteFile(old_path, damaged_old));
    ASSERT_TRUE(base::WriteFile(patch_path, damaged_patch));
    // The output does not exist beforehand, as the update client leaves it.
    ASSERT_TRUE(base::DeleteFile(out_path));
    ApplyStatus status = ApplyZucchiniPatchFiles(
        base::File(old_path, base::File::kOpenExisting | base::File::kRead),
        base::File(patch_path, base::File::kOpenExisting | base::File::kRead),
        base::File(out_path, base::File::kCreateAlways | base::File::kRead |
                                 base::File::kWrite |
                                 base::File::kCanDeleteOnClose |
                                 base::File::kShareDelete),
        false);
    bool exists = base::PathExists(out_path);
    if (status == kApplyOk) {
      EXPECT_TRUE(exists);
      EXPECT_TRUE(test::ReadBytes(out_path) == new_image);
      continue;
    }
    ++failures;
    // Statuses from the reader and the mapping of inputs come before the
    // output is touched; the output the caller made stays empty then.
    if (status == kApplyPatchUnreadable || status == kApplyInputFileError) {
      EXPECT_TRUE(!exists || test::ReadBytes(out_path).empty());
    } else {
      EXPECT_FALSE(exists) << "status " << status;
    }
  }
  EXPECT_GT(failures, 200);
}

}  // namespace
}  // namespace zucchini
