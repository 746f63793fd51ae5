// Access to the elements of a one-dimensional SAFEARRAY of a known element
// type, for the lifetime of a lock scope.
#ifndef BASE_WIN_SCOPED_SAFEARRAY_H_
#define BASE_WIN_SCOPED_SAFEARRAY_H_

#include <windows.h>

#include <oleauto.h>

#include <cstddef>
#include <optional>

namespace base::win {

// Exists only for a locked array; unlocks it when destroyed.
class SafeArrayLockScope {
 public:
  // Nothing for a null array, one of other than one dimension, one whose
  // element type is not `expected_type`, or one that cannot be locked.
  static std::optional<SafeArrayLockScope> Lock(SAFEARRAY* array,
                                                VARTYPE expected_type);

  SafeArrayLockScope(SafeArrayLockScope&& other) noexcept;
  SafeArrayLockScope& operator=(SafeArrayLockScope&&) = delete;
  SafeArrayLockScope(const SafeArrayLockScope&) = delete;
  SafeArrayLockScope& operator=(const SafeArrayLockScope&) = delete;
  ~SafeArrayLockScope();

  SAFEARRAY* array() const { return array_; }
  VARTYPE type() const { return type_; }
  void* data() const { return data_; }
  size_t size() const { return count_; }

 private:
  SafeArrayLockScope(SAFEARRAY* array, VARTYPE type, void* data, size_t count);

  SAFEARRAY* array_;
  VARTYPE type_;
  void* data_;
  size_t count_;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_SAFEARRAY_H_
