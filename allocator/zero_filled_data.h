// PA_ZERO_FILLED_DATA places a large zero-filled global or static in the
// uninitialised-data section, which takes no room in the program's file.
// Built with data sections, the compiler puts every zero-filled variable in
// a data section of its own that holds its bytes (a 64 KiB table took 64 KiB
// of every program and library that links the allocator). The assembler
// rejects a non-zero byte in this section, so a variable whose constant
// initialisation stops being all zero fails the build instead of losing its
// value.
#ifndef ALLOCATOR_ZERO_FILLED_DATA_H_
#define ALLOCATOR_ZERO_FILLED_DATA_H_

#define PA_ZERO_FILLED_DATA __attribute__((section(".bss")))

#endif  // ALLOCATOR_ZERO_FILLED_DATA_H_
