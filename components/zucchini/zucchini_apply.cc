/*
 * Applies a patch to an old image and writes the new one. ApplyZucchiniPatchFilesImpl maps the
 * three files and runs the work under a guard that turns faults on the mapped views into a status.
 * ApplyBuffer checks the old image, applies the elements in turn and checks the checksum of the
 * result. Each element is first filled with copied and extra bytes, then adjusted by raw deltas,
 * and its references are corrected last. A failure can leave the new image partly written.
 */
#include "components/zucchini/zucchini_apply.h"

#include <string.h>

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "components/zucchini/crc32.h"
#include "components/zucchini/mapped_file.h"
#include "components/zucchini/reference_correction.h"

namespace zucchini {

// Fills new_image from front to back: the gap before each run comes from the extra data, the run
// itself from old_image. write_pos is the end of what has been written.
bool ApplyEquivalenceAndExtraData(ByteView old_image,
                                  const ElementReader& element,
                                  MutableByteView new_image) {
  EquivalenceStream equivalences = element.GetEquivalenceStream();
  ExtraDataSource extra_data = element.GetExtraData();
  uint8_t* write_pos = new_image.begin();
  while (std::optional<Equivalence> eq = equivalences.GetNext()) {
    // The reader checked that every equivalence lies inside both elements
    // and that they come in new-offset order.
    CHECK(new_image.covers(eq->new_offset, eq->length));
    CHECK(old_image.covers(eq->old_offset, eq->length));
    uint8_t* dst = new_image.begin() + eq->new_offset;
    CHECK(dst >= write_pos);
    size_t gap = static_cast<size_t>(dst - write_pos);
    std::optional<ByteView> extra = extra_data.GetNext(gap);
    if (!extra) {
      LOG(ERROR) << "Error reading extra_data";
      return false;
    }
    // A gap of zero is normal when two runs touch; the copy is then skipped.
    if (gap)
      memcpy(write_pos, extra->data(), gap);
    if (eq->length)
      memmove(dst, old_image.begin() + eq->old_offset, eq->length);
    write_pos = dst + eq->length;
  }
  // What follows the last run is extra data too; without any runs, that is the whole element.
  size_t rest = static_cast<size_t>(new_image.end() - write_pos);
  std::optional<ByteView> extra = extra_data.GetNext(rest);
  if (!extra) {
    LOG(ERROR) << "Error reading extra_data";
    return false;
  }
  if (rest)
    memcpy(write_pos, extra->data(), rest);
  // Both sources must be used up exactly, so leftover data fails the element.
  if (!equivalences.Done() || !extra_data.Done()) {
    LOG(ERROR) << "Found trailing equivalence and extra_data";
    return false;
  }
  return true;
}

// Adds the stored differences to bytes already copied into new_image, so it must run after
// ApplyEquivalenceAndExtraData. It walks the equivalences again on a stream of its own.
bool ApplyRawDelta(const ElementReader& element, MutableByteView new_image) {
  EquivalenceStream equivalences = element.GetEquivalenceStream();
  RawDeltaStream raw_delta = element.GetRawDeltaStream();
  // Copy offset at which the current run starts, counting the bytes of all runs before it.
  uint64_t base = 0;
  std::optional<RawDeltaUnit> unit = raw_delta.GetNext();
  // Only read when a unit needs it, so an element without raw delta never
  // touches its equivalences here.
  std::optional<Equivalence> eq;
  if (unit)
    eq = equivalences.GetNext();
  while (unit) {
    // Moves on to the run that holds the unit. With runs of 10 and 20 bytes, copy offset 15 skips
    // the first, base becomes 10, and the unit falls on byte 5 of the second. Running out of runs
    // is an error.
    while (!eq || base + eq->length <= unit->copy_offset) {
      if (!eq) {
        LOG(ERROR) << "Error reading equivalences";
        return false;
      }
      base += eq->length;
      eq = equivalences.GetNext();
    }
    uint64_t pos = eq->new_offset + (unit->copy_offset - base);
    CHECK(pos < new_image.size());
    // The sum wraps modulo 256, so a difference can also lower a byte.
    new_image[pos] = static_cast<uint8_t>(new_image[pos] + unit->diff);
    unit = raw_delta.GetNext();
  }
  if (!raw_delta.Done()) {
    LOG(ERROR) << "Found trailing raw_delta";
    return false;
  }
  return true;
}

// The order matters, since each step works on the bytes the one before it left. The first failure
// skips the rest.
bool ApplyElement(ExecutableType exe_type,
                  ByteView old_image,
                  const ElementReader& element,
                  MutableByteView new_image) {
  return ApplyEquivalenceAndExtraData(old_image, element, new_image) &&
         ApplyRawDelta(element, new_image) &&
         CorrectReferences(exe_type, old_image, element, new_image);
}

ApplyStatus ApplyBuffer(ByteView old_image,
                        const PatchReader& patch,
                        MutableByteView new_image) {
  const ZucchiniPatchHeader& header = patch.header();
  // The size is compared first, which spares the checksum when it already differs.
  if (old_image.size() != header.old_size ||
      Crc32(old_image) != header.old_crc) {
    LOG(ERROR) << "Invalid old_image.";
    return kApplyOldImageMismatch;
  }
  // The reader has checked the element ranges against the header's sizes
  // only, so a new image of another size must stop here, before any element
  // is applied to it.
  if (new_image.size() != header.new_size) {
    LOG(ERROR) << "Invalid new_image.";
    return kApplyNewImageMismatch;
  }
  for (const ElementReader& element : patch.elements()) {
    const Element& o = element.old_element();
    const Element& n = element.new_element();
    // The offsets inside an element count from its own start, so it is given only its parts of
    // both images.
    ByteView old_part = old_image.sub(o.offset, o.length);
    MutableByteView new_part = new_image.sub(n.offset, n.length);
    if (!ApplyElement(element.exe_type(), old_part, element, new_part))
      return kApplyElementFailed;
  }
  if (new_image.size() != header.new_size ||
      Crc32(new_image) != header.new_crc) {
    LOG(ERROR) << "Invalid new_image.";
    return kApplyNewImageMismatch;
  }
  return kApplyOk;
}

// Takes over the three files; names serve only for the log messages.
ApplyStatus ApplyZucchiniPatchFilesImpl(base::File old_file,
                                        base::File patch_file,
                                        base::File new_file,
                                        const PatchFileNames& names,
                                        bool keep_output) {
  // Declared first and so destroyed last, after all the mappings registered with it.
  MappedRegionGuard guard;
  MappedInputFile mapped_patch(std::move(patch_file));
  if (mapped_patch.has_error()) {
    LOG(ERROR) << "Error with file " << names.patch_name.ToUTF8() << ": "
               << mapped_patch.error();
    return kApplyInputFileError;
  }
  guard.Register(mapped_patch.view());

  // Every touch of a mapped view happens inside the guarded calls below, so
  // an in-page error on any of them ends the application cleanly.
  std::optional<PatchReader> patch;
  std::optional<int> fault =
      guard.Run([&] { patch = PatchReader::Create(mapped_patch.view()); });
  if (fault)
    return static_cast<ApplyStatus>(*fault);
  if (!patch) {
    LOG(ERROR) << "Error reading patch header.";
    return kApplyPatchUnreadable;
  }

  MappedInputFile mapped_old(std::move(old_file));
  if (mapped_old.has_error()) {
    LOG(ERROR) << "Error with file " << names.old_name.ToUTF8() << ": "
               << mapped_old.error();
    return kApplyInputFileError;
  }
  guard.Register(mapped_old.view());

  // The size of the output comes from the patch header, so the patch has to be read before this
  // file is mapped.
  MappedOutputFile mapped_new(std::move(new_file), patch->header().new_size);
  if (mapped_new.has_error()) {
    LOG(ERROR) << "Error with file " << names.new_name.ToUTF8() << ": "
               << mapped_new.error();
    return kApplyOutputFileError;
  }
  // Called before applying, so that it also holds when applying fails. The result is ignored here
  // because the success path calls Keep again and checks it.
  if (keep_output)
    (void)mapped_new.Keep();
  guard.Register(mapped_new.view());

  ApplyStatus status = kApplyOk;
  fault = guard.Run([&] {
    status = ApplyBuffer(mapped_old.view(), *patch, mapped_new.view());
  });
  // Must be tested before status, which still says kApplyOk if a fault cut ApplyBuffer short.
  if (fault)
    return static_cast<ApplyStatus>(*fault);
  if (status == kApplyOk) {
    if (!mapped_new.Keep())
      status = kApplyOutputFileError;
  } else {
    LOG(ERROR) << "Fatal error encountered while applying patch.";
  }
  return status;
}

// Only open files are passed in, so fixed names stand in for the paths in log messages.
ApplyStatus ApplyZucchiniPatchFiles(base::File old_file,
                                    base::File patch_file,
                                    base::File new_file,
                                    bool keep_output) {
  PatchFileNames names{base::FilePath(L"old_name"), base::FilePath(L"new_name"),
                       base::FilePath(L"patch_name")};
  return ApplyZucchiniPatchFilesImpl(std::move(old_file), std::move(patch_file),
                                     std::move(new_file), names, keep_output);
}

}  // namespace zucchini
