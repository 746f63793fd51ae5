/*
 * Checks that each entry of the source has a counterpart of the same kind in the destination, and
 * for files one of the same size. Contents are not read, and entries found only in the destination
 * do not count as a difference, since only the source is enumerated. Directories are compared by
 * recursion, which stops at the first difference.
 */
#include "brisel/installer/util/duplicate_tree_detector.h"

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"

namespace installer {

bool DuplicateTreeDetector(const base::FilePath& source,
                           const base::FilePath& destination) {
  base::FileInfo source_info;
  if (!base::GetFileInfo(source, &source_info)) {
    PLOG(ERROR) << "Failed to get file info for source path: " << source;
    return false;
  }
  base::FileInfo destination_info;
  // In the recursion this is also where an entry that is missing from the destination is noticed.
  if (!base::GetFileInfo(destination, &destination_info)) {
    PLOG(ERROR) << "Failed to get file info for destination path: "
                << destination;
    return false;
  }
  if (source_info.is_directory != destination_info.is_directory) {
    VLOG(1) << "Path types differ: " << source << " vs " << destination;
    return false;
  }
  if (!source_info.is_directory) {
    if (source_info.size == destination_info.size)
      return true;
    VLOG(1) << "Files differ in size: " << source << "(" << source_info.size
            << ") vs " << destination << "(" << destination_info.size << ")";
    return false;
  }

  // One level at a time is enough, as the function calls itself for subdirectories: a\b in the
  // source is reached through a and compared with a\b in the destination.
  base::FileEnumerator enumerator(
      source, /*recursive=*/false,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories,
      base::FilePath::StringType(),
      base::FileEnumerator::FolderMatchRule::kMatchOnly,
      base::FileEnumerator::EnumerationErrorRule::kStopEnumeration);
  for (base::FilePath entry = enumerator.Next(); !entry.empty();
       entry = enumerator.Next()) {
    const base::FilePath counterpart = destination.Append(entry.BaseName());
    if (!DuplicateTreeDetector(entry, counterpart)) {
      VLOG(1) << "Sub-hierarchy differs: " << entry << " vs " << counterpart;
      return false;
    }
  }
  // The loop also ends on an empty path when the enumeration breaks off, so without this check an
  // unread rest would pass as equal.
  if (enumerator.GetError() != base::File::FILE_OK) {
    PLOG(ERROR) << "Failed to enumerate files in directory: " << source
                << " with error: "
                << base::File::ErrorToString(enumerator.GetError());
    return false;
  }
  return true;
}

}  // namespace installer
