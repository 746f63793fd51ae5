/*
 * Keeps admitted task sources in a binary heap held in one vector, with the earliest sort key at
 * index 0. Each move within the heap goes through Place, which writes the new index into the
 * source, so Remove and Resort find an entry without a search. Push sifts a new entry up; PopTop
 * and Remove share TakeAt, which closes the hole left behind. The two priority counters follow
 * each entry that joins, leaves or gets a new key.
 */
#include "base/task/thread_pool/task_source_queue.h"

#include <utility>

#include "base/check.h"

namespace base::internal {

TaskSourceQueue::TaskSourceQueue() = default;

TaskSourceQueue::~TaskSourceQueue() {
  if (clear_on_destroy_) {
    while (!entries_.empty()) {
      AdmittedTaskSource task_source = PopTop();
      std::optional<PoolTask> clear_task = task_source->Clear();
      // Destroys the source's queued tasks now, while the pool exists.
      clear_task.reset();
    }
  }
  // Sources may outlive the queue, and a stale index would make a later Push into another queue
  // fail its position check.
  for (Entry& entry : entries_) {
    entry.task_source->set_queue_position(-1);
  }
  entries_.clear();
}

// A delta of -1 becomes the largest size_t, and unsigned addition wraps around, so the counter
// drops by one: 3 becomes 2.
void TaskSourceQueue::Count(const SortKey& sort_key, int delta) {
  size_t& counter = sort_key.priority == 0 ? num_best_effort_ : num_foreground_;
  counter += static_cast<size_t>(delta);
}

void TaskSourceQueue::Place(size_t index, Entry entry) {
  entry.task_source->set_queue_position(static_cast<int64_t>(index));
  entries_[index] = std::move(entry);
}

// Keeps `entry` aside while later parents move down into the hole, then writes it once at the end.
// An equal key stops the climb. From index 5 the parents are 2, then 0.
void TaskSourceQueue::SiftUp(size_t index, Entry entry) {
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!entry.sort_key.ComesBefore(entries_[parent].sort_key)) {
      break;
    }
    Place(index, std::move(entries_[parent]));
    index = parent;
  }
  Place(index, std::move(entry));
}

// Moves the hole at `index` down to a leaf, always taking the earlier
// child; then the last entry fills it and is sifted up.
void TaskSourceQueue::SiftDownHole(size_t index) {
  const size_t last = entries_.size() - 1;
  while (true) {
    const size_t left = 2 * index + 1;
    // Slot `last` does not count as a child, since its entry is the one that will fill the hole.
    // With 6 entries and index 0, the hole can go 0, 1, 3 and stops there because 7 is past 5;
    // entry 5 then starts its climb at slot 3.
    if (left >= last) {
      break;
    }
    size_t child = left;
    const size_t right = left + 1;
    if (right < last &&
        entries_[right].sort_key.ComesBefore(entries_[left].sort_key)) {
      child = right;
    }
    Place(index, std::move(entries_[child]));
    index = child;
  }
  if (index != last) {
    Entry moved = std::move(entries_[last]);
    entries_.pop_back();
    // After a removal from the middle, the filler can come from another subtree and belong above
    // the place where the hole began, so this climb may go past it.
    SiftUp(index, std::move(moved));
  } else {
    entries_.pop_back();
  }
}

TaskSourceQueue::Entry TaskSourceQueue::TakeAt(size_t index) {
  CHECK(index < entries_.size());
  Entry taken = std::move(entries_[index]);
  taken.task_source->set_queue_position(-1);
  Count(taken.sort_key, -1);
  SiftDownHole(index);
  return taken;
}

void TaskSourceQueue::Push(AdmittedTaskSource task_source,
                           const SortKey& sort_key) {
  CHECK(task_source);
  CHECK(task_source->queue_position() == -1);
  Count(sort_key, 1);
  entries_.emplace_back();
  SiftUp(entries_.size() - 1, Entry{std::move(task_source), sort_key});
}

AdmittedTaskSource TaskSourceQueue::PopTop() {
  CHECK(!entries_.empty());
  return TakeAt(0).task_source;
}

const SortKey& TaskSourceQueue::TopSortKey() const {
  CHECK(!entries_.empty());
  return entries_.front().sort_key;
}

TaskSource* TaskSourceQueue::TopTaskSource() const {
  CHECK(!entries_.empty());
  return entries_.front().task_source.get();
}

AdmittedTaskSource TaskSourceQueue::Remove(TaskSource* task_source) {
  const int64_t position = task_source->queue_position();
  // A recorded index may refer to another queue, so the entry found there must hold this very
  // source.
  if (position < 0 || static_cast<size_t>(position) >= entries_.size() ||
      entries_[static_cast<size_t>(position)].task_source.get() !=
          task_source) {
    return AdmittedTaskSource();
  }
  return TakeAt(static_cast<size_t>(position)).task_source;
}

void TaskSourceQueue::Resort(TaskSource* task_source, const SortKey& sort_key) {
  const int64_t position = task_source->queue_position();
  // A source being run is not queued; its worker re-sorts it when it puts
  // it back.
  if (position < 0 || static_cast<size_t>(position) >= entries_.size() ||
      entries_[static_cast<size_t>(position)].task_source.get() !=
          task_source) {
    return;
  }
  const size_t index = static_cast<size_t>(position);
  Entry entry = std::move(entries_[index]);
  const SortKey old_key = entry.sort_key;
  Count(old_key, -1);
  Count(sort_key, 1);
  entry.sort_key = sort_key;
  // An equal key takes the other branch and stays put, since its parent does not come after it.
  if (old_key.ComesBefore(sort_key)) {
    // Later than before: sift down.
    size_t current = index;
    while (true) {
      const size_t left = 2 * current + 1;
      if (left >= entries_.size()) {
        break;
      }
      size_t child = left;
      const size_t right = left + 1;
      if (right < entries_.size() &&
          entries_[right].sort_key.ComesBefore(entries_[left].sort_key)) {
        child = right;
      }
      if (!entries_[child].sort_key.ComesBefore(entry.sort_key)) {
        break;
      }
      Place(current, std::move(entries_[child]));
      current = child;
    }
    Place(current, std::move(entry));
  } else {
    SiftUp(index, std::move(entry));
  }
}

// Recorded indexes stay right because whole vectors change hands and no entry changes its slot.
void TaskSourceQueue::Swap(TaskSourceQueue& other) {
  std::swap(entries_, other.entries_);
  std::swap(num_foreground_, other.num_foreground_);
  std::swap(num_best_effort_, other.num_best_effort_);
  std::swap(clear_on_destroy_, other.clear_on_destroy_);
}

}  // namespace base::internal
