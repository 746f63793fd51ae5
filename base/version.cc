#include "base/version.h"

#include <algorithm>

#include "base/log_stream.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace base {

namespace {

// Fills `components` from `text`; false (and nothing kept) unless every piece
// is a plain decimal number that fits 32 bits.
bool ParseVersionNumbers(std::string_view text,
                         std::vector<uint32_t>* components) {
  components->clear();
  std::vector<std::string_view> pieces = SplitStringPiece(
      text, ".", WhitespaceHandling::kKeepWhitespace, SplitResult::kWantAll);
  if (pieces.empty()) {
    return false;
  }
  bool first = true;
  for (std::string_view piece : pieces) {
    // StringToUint would skip a leading "+".
    if (!piece.empty() && piece.front() == '+') {
      components->clear();
      return false;
    }
    unsigned value = 0;
    if (!StringToUint(piece, &value)) {
      components->clear();
      return false;
    }
    // A leading zero is allowed in later components only (1.01 is 1.1).
    if (first && NumberToString(value) != piece) {
      components->clear();
      return false;
    }
    first = false;
    components->push_back(value);
  }
  return true;
}

int CompareVersionComponents(const std::vector<uint32_t>& a,
                             const std::vector<uint32_t>& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] > b[i]) {
      return 1;
    }
    if (a[i] < b[i]) {
      return -1;
    }
  }
  for (size_t i = common; i < a.size(); ++i) {
    if (a[i] != 0) {
      return 1;
    }
  }
  for (size_t i = common; i < b.size(); ++i) {
    if (b[i] != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

Version::Version() = default;

Version::Version(std::string_view version_text) {
  ParseVersionNumbers(version_text, &components_);
}

Version::Version(const Version&) = default;
Version::Version(Version&&) noexcept = default;
Version& Version::operator=(const Version&) = default;
Version& Version::operator=(Version&&) noexcept = default;
Version::~Version() = default;

int Version::CompareTo(const Version& other) const {
  return CompareVersionComponents(components_, other.components_);
}

std::string Version::GetString() const {
  if (!IsValid()) {
    return "invalid";
  }
  std::string text;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i != 0) {
      text.push_back('.');
    }
    text += NumberToString(components_[i]);
  }
  return text;
}

logging::LogStream& operator<<(logging::LogStream& out,
                               const Version& version) {
  return out << version.GetString();
}

}  // namespace base
