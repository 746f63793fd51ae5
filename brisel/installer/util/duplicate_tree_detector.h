// Tells whether a source tree already stands at a destination, so that a move
// can be replaced by deleting the source.
#ifndef BRISEL_INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_
#define BRISEL_INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_

#include "base/files/file_path.h"

namespace installer {

// True when every file and directory of `source` is at the same place in
// `destination`, files with equal sizes (contents are not compared). What
// only the destination holds does not count.
bool DuplicateTreeDetector(const base::FilePath& source,
                           const base::FilePath& destination);

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_
