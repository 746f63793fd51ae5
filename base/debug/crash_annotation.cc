/*
 * Publishes annotations to the crash reporter without taking a lock. An annotation joins the
 * process-wide list when its size is first set, and the list itself is created by the first
 * annotation to need it.
 */
#include "base/debug/crash_annotation.h"

namespace base::debug {

namespace {
std::atomic<CrashAnnotationList*> g_list = nullptr;
}  // namespace

void CrashAnnotation::SetSize(uint32_t size) {
  size_ = size;
  // The exchange lets a single caller see false, so an annotation is never linked twice, which
  // would make the list circular.
  if (!in_list_.exchange(true, std::memory_order_acq_rel))
    CrashAnnotationList::Register()->Add(this);
}

// static
CrashAnnotationList* CrashAnnotationList::Register() {
  CrashAnnotationList* list = g_list.load(std::memory_order_acquire);
  if (list)
    return list;
  // Never destroyed: a crash may be reported during exit.
  auto* fresh = new CrashAnnotationList();
  // When another thread installed its list first, the failed exchange loads that list into `list`,
  // and the spare one is deleted.
  if (g_list.compare_exchange_strong(list, fresh, std::memory_order_acq_rel))
    return fresh;
  delete fresh;
  return list;
}

// static
CrashAnnotationList* CrashAnnotationList::Get() {
  return g_list.load(std::memory_order_acquire);
}

void CrashAnnotationList::Add(CrashAnnotation* annotation) {
  CrashAnnotation* head = head_.load(std::memory_order_relaxed);
  do {
    // The link is set before the release exchange publishes the annotation, and set again on each
    // retry because a failed exchange refreshes `head`.
    annotation->link_node_ = head;
  } while (!head_.compare_exchange_weak(
      head, annotation, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace base::debug
