// A larger Windows program (the C++ standard library linked in statically)
// built in two versions that differ in a few functions and tables.
#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  int weight;
};

// Version 2 puts its two entries before the last one, so the table grows in the middle, from four
// entries to six.
std::vector<Entry> MakeEntries() {
  return {
      {"alpha", 3}, {"beta", 5}, {"gamma", 7},
#if PROGRAM_VERSION >= 2
      {"delta", 11}, {"epsilon", 13},
#endif
      {"omega", 17},
  };
}

// Gives "alpha:3" in version 1 and "alpha:3 (5 letters)" in version 2.
std::string Describe(const Entry& entry) {
  std::ostringstream out;
  out << entry.name << ":" << entry.weight;
#if PROGRAM_VERSION >= 2
  out << " (" << entry.name.size() << " letters)";
#endif
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, int> counts;
  for (const Entry& entry : MakeEntries())
    counts[entry.name] += entry.weight;
  std::regex word("[a-z]+");
  for (int i = 1; i < argc; ++i) {
    // The whole argument has to match: "alpha" raises an existing count, "abc" adds a key and
    // "abc1" is ignored.
    if (std::regex_match(argv[i], word))
      counts[argv[i]]++;
  }
  std::vector<std::string> lines;
  for (const Entry& entry : MakeEntries())
    lines.push_back(Describe(entry));
  std::sort(lines.begin(), lines.end());
#if PROGRAM_VERSION >= 2
  std::reverse(lines.begin(), lines.end());
#endif
  for (const std::string& line : lines)
    std::cout << line << "\n";
  // Without arguments this prints 4 in version 1 and 6 in version 2.
  std::cout << counts.size() << std::endl;
  return 0;
}
