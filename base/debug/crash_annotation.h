// The crash kit's annotations: named byte values that the crash reporter
// copies into every report, reached through one process-wide list. Only
// the part the crash keys rely on is here.
#ifndef BASE_DEBUG_CRASH_ANNOTATION_H_
#define BASE_DEBUG_CRASH_ANNOTATION_H_

#include <stdint.h>

#include <atomic>

namespace base::debug {

class CrashAnnotation {
 public:
  enum class Type : uint16_t { kInvalid = 0, kString = 1 };

  CrashAnnotation(Type type, const char* name, void* value)
      : name_(name), value_(value), type_(type) {}
  CrashAnnotation(const CrashAnnotation&) = delete;
  CrashAnnotation& operator=(const CrashAnnotation&) = delete;

  // Sets the value's length; the first call adds the annotation to the
  // process-wide list, where it stays.
  void SetSize(uint32_t size);
  // Length 0; the annotation stays in the list.
  void Clear() { size_ = 0; }

  const char* name() const { return name_; }
  const void* value() const { return value_; }
  uint32_t size() const { return size_; }
  Type type() const { return type_; }
  CrashAnnotation* link_node() const { return link_node_; }
  bool is_set() const { return size_ != 0; }

 private:
  friend class CrashAnnotationList;

  CrashAnnotation* link_node_ = nullptr;
  const char* const name_;
  void* const value_;
  uint32_t size_ = 0;
  const Type type_;
  uint8_t reserved_[2] = {};
  std::atomic<bool> in_list_ = false;
};

// The singly linked list of annotations the crash reporter walks. Adding is
// a lock-free push; nothing is ever removed.
class CrashAnnotationList {
 public:
  // The process-wide list, created on the first call.
  static CrashAnnotationList* Register();
  // The list, or null before `Register`.
  static CrashAnnotationList* Get();

  void Add(CrashAnnotation* annotation);
  // The most recently added annotation; follow `link_node` for the rest.
  CrashAnnotation* head() const {
    return head_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<CrashAnnotation*> head_ = nullptr;
};

}  // namespace base::debug

#endif  // BASE_DEBUG_CRASH_ANNOTATION_H_
