// DPI awareness of the process.
#ifndef BASE_WIN_DPI_AWARENESS_H_
#define BASE_WIN_DPI_AWARENESS_H_

namespace base::win {

// Makes the process per-monitor DPI aware (version 2 where the system has
// it) unless the windowing system calls are disallowed.
void EnableHighDpiSupport();

}  // namespace base::win

#endif  // BASE_WIN_DPI_AWARENESS_H_
