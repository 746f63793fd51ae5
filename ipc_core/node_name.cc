/*
 * Renders a 128-bit node name as text.
 */
#include "ipc_core/node_name.h"

#include <stdio.h>

namespace ipcz {

std::string NodeName::ToString() const {
  // Two words of 16 digits each, plus the terminating NUL.
  char text[33];
  snprintf(text, sizeof(text), "%016llx%016llx",
           static_cast<unsigned long long>(word0),
           static_cast<unsigned long long>(word1));
  return text;
}

}  // namespace ipcz
