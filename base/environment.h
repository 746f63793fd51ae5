// The process environment: single variables with UTF-8 names and values, and
// the environment blocks handed to child processes. Windows treats variable
// names without regard to case, and so does everything here.
#ifndef BASE_ENVIRONMENT_H_
#define BASE_ENVIRONMENT_H_

#include <stddef.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Environment {
 public:
  virtual ~Environment();

  static std::unique_ptr<Environment> Create();

  // The value of a variable; absent when it is missing, empty, or longer
  // than 32766 characters.
  virtual std::optional<std::string> GetVar(std::string_view variable_name) = 0;
  // True when the variable was set.
  virtual bool SetVar(std::string_view variable_name,
                      std::string_view new_value) = 0;
  // True when the variable was removed.
  virtual bool UnSetVar(std::string_view variable_name) = 0;
};

// Changes to an environment block, by name; an empty value removes the
// variable.
using EnvironmentMap = std::map<std::wstring, std::wstring>;

// A copy of this process's environment block: "name=value" entries, each
// ended by a null character, then one more null character, all counted in
// its size. Empty when the system gives no block.
std::vector<wchar_t> GetEnvironmentBlock();

// A new block made of `env` (a block as above) with `changes` applied: the
// entries whose names a change names are dropped, then every change with a
// value is appended in map order. Names match without regard to case; of two
// changes whose names differ only in case, the later in map order wins.
std::wstring AlterEnvironment(const wchar_t* env,
                              const EnvironmentMap& changes);

}  // namespace base

#endif  // BASE_ENVIRONMENT_H_
