// The deliverables' terminate handler. The C++ runtime's default one names
// the uncaught exception's type through its demangler, about 46 KB of code
// that each deliverable would carry only for that line; this one writes the
// same lines with the type's name as the compiler wrote it (as the default
// does when demangling fails) and ends the process the same way. Shipped
// code does not throw; what it calls that can (the runtime's own members)
// ends here.
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <typeinfo>

// The runtime's default handler, which `std::terminate` calls unless
// `std::set_terminate` replaced it. Defined here, the runtime's own
// definition (and with it the demangler) stays out of the library.
namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  if (terminating) {
    fputs("terminate called recursively\n", stderr);
    abort();
  }
  terminating = true;

  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) {
    fputs("terminate called without an active exception\n", stderr);
    abort();
  }
  const char* name = type->name();
  if (name[0] == '*')
    ++name;
  fputs("terminate called after throwing an instance of '", stderr);
  fputs(name, stderr);
  fputs("'\n", stderr);
  // This file alone is compiled with exceptions, to read the message.
  try {
    throw;
  } catch (const std::exception& exception) {
    fputs("  what():  ", stderr);
    fputs(exception.what(), stderr);
    fputs("\n", stderr);
  } catch (...) {
  }
  abort();
}

}  // namespace __gnu_cxx
