/*
 * Reads and writes single environment variables through the Windows calls, converting between
 * UTF-8 and wide strings, and copies or rewrites whole environment blocks. EnvironmentImpl keeps
 * no state, so each call sees the process environment as it is then. GetEnvironmentBlock takes a
 * snapshot whose data can be passed to AlterEnvironment, which builds a new block and leaves its
 * input and the process untouched.
 */
#include "base/environment.h"

#include <windows.h>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// The longest value GetEnvironmentVariableW can return, in characters with
// its terminating null.
constexpr DWORD kMaxValueLength = 32767;

bool NamesEqual(std::wstring_view a, std::wstring_view b) {
  // The comparison Windows itself applies to environment names.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()),
                              /*bIgnoreCase=*/TRUE) == CSTR_EQUAL;
}

class EnvironmentImpl : public Environment {
 public:
  std::optional<std::string> GetVar(std::string_view variable_name) override {
    if (std::optional<std::string> value = GetVarImpl(variable_name)) {
      return value;
    }
    if (variable_name.empty()) {
      return std::nullopt;
    }
    // Retry with the other case when the name starts with an ASCII letter.
    char first = variable_name.front();
    if (first >= 'a' && first <= 'z') {
      return GetVarImpl(ToUpperAscii(variable_name));
    }
    if (first >= 'A' && first <= 'Z') {
      return GetVarImpl(ToLowerAscii(variable_name));
    }
    return std::nullopt;
  }

  bool SetVar(std::string_view variable_name,
              std::string_view new_value) override {
    return SetEnvironmentVariableW(ConvertUTF8ToWide(variable_name).c_str(),
                                   ConvertUTF8ToWide(new_value).c_str()) != 0;
  }

  bool UnSetVar(std::string_view variable_name) override {
    // A null value deletes the variable, whereas an empty string in SetVar leaves it set but
    // empty.
    return SetEnvironmentVariableW(ConvertUTF8ToWide(variable_name).c_str(),
                                   nullptr) != 0;
  }

 private:
  std::optional<std::string> GetVarImpl(std::string_view variable_name) {
    std::wstring name = ConvertUTF8ToWide(variable_name);
    std::wstring value(kMaxValueLength, L'\0');
    // On success the result excludes the terminating null; when the buffer is too small it is the
    // size needed, null included. So 32766 characters fit, while 32767 give 32768 and read as
    // absent.
    DWORD length =
        GetEnvironmentVariableW(name.c_str(), value.data(), kMaxValueLength);
    // 0: missing or empty; above the buffer: it does not fit.
    if (length == 0 || length >= kMaxValueLength) {
      return std::nullopt;
    }
    value.resize(length);
    return ConvertWideToUTF8(value);
  }
};

}  // namespace

Environment::~Environment() = default;

// static
std::unique_ptr<Environment> Environment::Create() {
  return std::make_unique<EnvironmentImpl>();
}

std::vector<wchar_t> GetEnvironmentBlock() {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) {
    return {};
  }
  // The block ends at the first empty entry.
  const wchar_t* end = block;
  // For A=1 and B=2 the scan steps from 0 to 4 to 8, where the closing null stands; copying
  // through it gives 9 characters.
  while (*end) {
    end += wcslen(end) + 1;
  }
  std::vector<wchar_t> copy(static_cast<const wchar_t*>(block), end + 1);
  FreeEnvironmentStringsW(block);
  return copy;
}

std::wstring AlterEnvironment(const wchar_t* env,
                              const EnvironmentMap& changes) {
  // A linear scan, because the map orders names by case: looking up Path would miss a change for
  // PATH.
  auto changed = [&changes](std::wstring_view name) {
    for (const auto& change : changes) {
      if (NamesEqual(name, change.first)) {
        return true;
      }
    }
    return false;
  };

  std::wstring result;
  for (const wchar_t* entry = env; entry && *entry;
       entry += wcslen(entry) + 1) {
    std::wstring_view line(entry);
    // An entry that starts with "=" (a per-drive directory) has an empty
    // name.
    std::wstring_view name = line.substr(0, line.find(L'='));
    if (!changed(name)) {
      result.append(line);
      result.push_back(L'\0');
    }
  }

  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const auto& [name, value] = *it;
    if (value.empty()) {
      continue;
    }
    bool overridden = false;
    // PATH sorts before Path, so with both present PATH is skipped here. This holds even when the
    // later one has an empty value, and then neither is written.
    for (auto later = std::next(it); later != changes.end(); ++later) {
      if (NamesEqual(name, later->first)) {
        overridden = true;
        break;
      }
    }
    if (overridden) {
      continue;
    }
    // A null inside either would end the entry early and corrupt the block. Changes skipped above
    // do not get here, so they are not checked.
    CHECK(name.find(L'\0') == std::wstring::npos);
    CHECK(value.find(L'\0') == std::wstring::npos);
    result.append(name);
    result.push_back(L'=');
    result.append(value);
    result.push_back(L'\0');
  }
  // Ends the block; with no entries the result is this one null.
  result.push_back(L'\0');
  return result;
}

}  // namespace base
