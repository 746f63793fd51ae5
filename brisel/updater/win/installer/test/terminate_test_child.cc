// Ends through the custom-action library's terminate handler, linked in as
// the library links it: with "throw", by an uncaught exception; otherwise by
// std::terminate without one.
#include <cstring>
#include <exception>
#include <stdexcept>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "throw") == 0)
    throw std::length_error("the child's message");
  std::terminate();
}
