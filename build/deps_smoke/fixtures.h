// Fixtures of the library smoke tests, made at build time by Debian's own
// tools (zip, xz, 7-Zip, brotli) and embedded into the test executable.
#ifndef BUILD_DEPS_SMOKE_FIXTURES_H_
#define BUILD_DEPS_SMOKE_FIXTURES_H_

#include <string_view>

namespace deps_smoke {

// The bytes of the fixture `name`; empty when there is none.
std::string_view Fixture(std::string_view name);

}  // namespace deps_smoke

#endif  // BUILD_DEPS_SMOKE_FIXTURES_H_
