// Answers with its own scope as exit code, so tests can see the rule from a
// program placed where they choose.
#include "base/command_line.h"
#include "brisel/updater/updater_scope.h"

int main(int argc, char** argv) {
  base::CommandLine::Init(argc, argv);
  return static_cast<int>(updater::GetUpdaterScope());
}
