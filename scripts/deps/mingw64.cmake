# Toolchain for building the third-party libraries with mingw-w64 (x86-64,
# posix thread model). Kept apart from the project's own toolchain so the
# library cache key covers exactly what the libraries were built with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries target the same Windows as the product. Each function and
# variable, file-local ones included, gets a COMDAT section of its own
# (section_comdat/), so that the release link keeps only what a deliverable
# reaches; a link that collects nothing takes them as before. Every
# configuration links with lld, which keys a file-local section to its own
# object (GNU ld would match two objects' local sections by name and keep
# one for both).
# The step's digest and its mode are part of the command line (as an
# include folder of the assembler's that does not exist), so that ccache,
# which hashes the assembler's options but neither the step nor the specs
# file, hands back no object of an earlier step.
set(_section_comdat ${CMAKE_CURRENT_LIST_DIR}/section_comdat)
file(SHA256 ${_section_comdat}/zembla-comdat-as _section_comdat_digest)
string(SUBSTRING ${_section_comdat_digest} 0 12 _section_comdat_digest)
# No compiler ident either: GCC writes its version string (32 bytes of
# .rdata$zzz) into every object, and the linker keeps each copy.
set(_flags "-D_WIN32_WINNT=0x0A00 -fno-ident -ffunction-sections -fdata-sections -B${_section_comdat}/ -specs=${_section_comdat}/comdat-with-local.specs -Wa,-I/section-comdat-with-local-${_section_comdat_digest}")
set(CMAKE_C_FLAGS_INIT "${_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_flags}")
