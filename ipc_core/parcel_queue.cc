/*
 * Keeps numbered parcels in a vector whose live part starts at head_ and stands for base_, with a
 * map for numbers well past its end. Push stores an entry, then writes the merged run's totals
 * into the first and last entry of that run, so HeadRun only reads the head slot. Pop and
 * SkipEmptyHead move the base forward, and Cut removes what lies behind the first gap. Nothing
 * here takes a lock, so callers must serialize access.
 */
#include "ipc_core/parcel_queue.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace ipcz {

ParcelQueue::ParcelQueue() = default;
ParcelQueue::~ParcelQueue() = default;

const ParcelQueue::Entry* ParcelQueue::Find(uint64_t n) const {
  if (n < base_)
    return nullptr;
  if (n < ArrayEnd()) {
    const Slot& slot = slots_[head_ + static_cast<size_t>(n - base_)];
    return slot ? &*slot : nullptr;
  }
  auto it = far_.find(n);
  return it == far_.end() ? nullptr : &it->second;
}

ParcelQueue::Entry* ParcelQueue::Find(uint64_t n) {
  return const_cast<Entry*>(std::as_const(*this).Find(n));
}

ParcelQueue::Entry* ParcelQueue::FirstOfRun(uint64_t run_first) {
  // A run that began before pops may name a number below the base; its
  // first slot is then the head.
  return Find(std::max(run_first, base_));
}

void ParcelQueue::ReleaseStorage() {
  // clear() would keep the capacity; swapping with a temporary gives the memory back.
  std::vector<Slot>().swap(slots_);
  head_ = 0;
}

// The index counts from the vector's front, so popped slots ahead of head_ use up room. With head_
// 3, four slots, capacity 4 and offset 97, the index would be 100; 97 does not fit in 4 either, so
// the one live slot moves to a new vector with room for 98 and head_ becomes 0. Slots may move, so
// Entry pointers taken earlier must not be used afterwards.
size_t ParcelQueue::GrowArrayToCover(uint64_t offset) {
  size_t i = head_ + static_cast<size_t>(offset);
  if (i < slots_.size())
    return i;
  if (head_ != 0 && i + 1 > slots_.capacity()) {
    // Reuse the room in front of the head before growing.
    if (offset < slots_.capacity()) {
      slots_.erase(slots_.begin(), slots_.begin() + head_);
    } else {
      std::vector<Slot> moved;
      moved.reserve(std::max<size_t>(2 * (slots_.capacity() - head_),
                                     static_cast<size_t>(offset) + 1));
      for (size_t j = head_; j < slots_.size(); ++j)
        moved.push_back(std::move(slots_[j]));
      slots_ = std::move(moved);
    }
    head_ = 0;
    i = static_cast<size_t>(offset);
  }
  if (i + 1 > slots_.capacity())
    slots_.reserve(std::max(2 * slots_.capacity(), i + 1));
  slots_.resize(i + 1);
  return i;
}

void ParcelQueue::AbsorbFarEntries() {
  // An entry exactly at ArrayEnd() is adjacent, so it moves in too; that raises the end by one and
  // may make the next entry adjacent.
  while (!far_.empty() && far_.begin()->first <= ArrayEnd()) {
    auto it = far_.begin();
    const size_t i = GrowArrayToCover(it->first - base_);
    slots_[i] = std::move(it->second);
    far_.erase(it);
  }
}

bool ParcelQueue::Accepts(uint64_t n) const {
  // Testing n < base_ first keeps n - base_ from wrapping.
  if (n < base_ || n - base_ > kMaxSequenceGap ||
      (final_known_ && n >= final_length_)) {
    return false;
  }
  return !Find(n);
}

bool ParcelQueue::Push(uint64_t n, std::unique_ptr<Parcel> parcel) {
  CHECK(parcel);
  if (!Accepts(n))
    return false;

  const uint64_t offset = n - base_;
  const uint64_t bytes = parcel->data_size();
  Entry entry{std::move(parcel), 1, bytes, n, n};
  // An array already 300 slots long takes offset 300, though that is past kMaxArrayReach, because
  // appending leaves no gap.
  if (offset <= slots_.size() - head_ || offset < kMaxArrayReach) {
    slots_[GrowArrayToCover(offset)] = std::move(entry);
    AbsorbFarEntries();
  } else {
    far_.emplace(n, std::move(entry));
  }

  // Merge with the runs on either side; only a run's first and last entry
  // carry its fields.
  uint64_t run_first = n;
  uint64_t run_last = n;
  uint64_t run_count = 1;
  uint64_t run_bytes = bytes;
  // With 0 and 2 held, pushing 1 sums 1 + 1 + 1 and writes count 3 at 0 and 2; entry 1 keeps
  // outdated fields, which nobody reads while it is inside the run.
  if (const Entry* before = n > base_ ? Find(n - 1) : nullptr) {
    run_first = before->run_first;
    run_count += before->run_count;
    run_bytes += before->run_bytes;
  }
  if (const Entry* after = Find(n + 1)) {
    run_last = after->run_last;
    run_count += after->run_count;
    run_bytes += after->run_bytes;
  }
  Entry* first = FirstOfRun(run_first);
  Entry* last = Find(run_last);
  CHECK(first && last);
  first->run_last = run_last;
  first->run_count = run_count;
  first->run_bytes = run_bytes;
  last->run_first = run_first;
  last->run_count = run_count;
  last->run_bytes = run_bytes;
  return true;
}

bool ParcelQueue::Pop(std::unique_ptr<Parcel>& parcel) {
  if (!HasParcelAtHead())
    return false;
  Entry& popped = *slots_[head_];
  parcel = std::move(popped.parcel);
  const uint64_t old_base = base_;

  // The next entry becomes the run's first and takes over its fields; the last entry gets the same
  // totals, unless it is that next entry. run_first may stay below the base, since FirstOfRun
  // clamps it.
  if (Entry* next = Find(old_base + 1)) {
    next->run_first = popped.run_first;
    next->run_last = popped.run_last;
    next->run_count = popped.run_count - 1;
    next->run_bytes = popped.run_bytes - parcel->data_size();
    if (popped.run_last - old_base > 1) {
      Entry* last = Find(popped.run_last);
      CHECK(last);
      last->run_count = next->run_count;
      last->run_bytes = next->run_bytes;
    }
  }

  slots_[head_].reset();
  ++base_;
  if (head_ + 1 < slots_.size()) {
    ++head_;
  } else {
    slots_.clear();
    head_ = 0;
  }
  AbsorbFarEntries();
  return true;
}

ParcelQueue::Run ParcelQueue::HeadRun() const {
  if (!HasParcelAtHead())
    return {};
  return {slots_[head_]->run_count, slots_[head_]->run_bytes};
}

Parcel* ParcelQueue::HeadParcel() {
  return HasParcelAtHead() ? slots_[head_]->parcel.get() : nullptr;
}

std::unique_ptr<Parcel> ParcelQueue::TakeHeadParcel() {
  CHECK(HasParcelAtHead());
  CHECK(slots_[head_]->parcel);
  return std::move(slots_[head_]->parcel);
}

void ParcelQueue::RestoreHeadParcel(std::unique_ptr<Parcel> parcel) {
  CHECK(IsHeadParcelLent());
  CHECK(parcel);
  slots_[head_]->parcel = std::move(parcel);
}

bool ParcelQueue::IsHeadParcelLent() const {
  return HasParcelAtHead() && !slots_[head_]->parcel;
}

bool ParcelQueue::HasParcelAtHead() const {
  return !slots_.empty() && slots_[head_].has_value();
}

void ParcelQueue::SkipEmptyHead() {
  CHECK_EQ(HasParcelAtHead(), false);
  ++base_;
  // On an empty array only the base moves, which can bring a far entry to the head through
  // AbsorbFarEntries().
  if (!slots_.empty() && ++head_ == slots_.size()) {
    slots_.clear();
    head_ = 0;
  }
  AbsorbFarEntries();
}

bool ParcelQueue::SetFinalLength(uint64_t length) {
  // The array's last slot is occupied, so a length inside the live slots would cut a parcel: base
  // 3 with 5 stored spans three slots, which refuses 5 and takes 6.
  if (final_known_ || length < base_ || length - base_ > kMaxSequenceGap ||
      length - base_ < slots_.size() - head_ ||
      (!far_.empty() && far_.rbegin()->first >= length)) {
    return false;
  }
  // The length is kept as a number: the storage grows only with parcels.
  final_known_ = true;
  final_length_ = length;
  if (slots_.empty())
    ReleaseStorage();
  return true;
}

std::vector<std::unique_ptr<Parcel>> ParcelQueue::Cut() {
  // This replaces a final length set earlier.
  final_known_ = true;
  std::vector<std::unique_ptr<Parcel>> cut;
  const Run run = HeadRun();
  if (run.count == 0) {
    far_.clear();
    ReleaseStorage();
    final_length_ = base_;
    return cut;
  }
  // The head run lies in the array: what is kept apart never borders it.
  const size_t end = head_ + static_cast<size_t>(run.count);
  for (size_t j = end; j < slots_.size(); ++j) {
    if (slots_[j])
      cut.push_back(std::move(slots_[j]->parcel));
  }
  for (auto& [n, entry] : far_)
    cut.push_back(std::move(entry.parcel));
  far_.clear();
  slots_.resize(end);
  final_length_ = base_ + run.count;
  return cut;
}

void ParcelQueue::ResetBase(uint64_t n) {
  base_ = n;
  final_known_ = false;
  final_length_ = 0;
  far_.clear();
  ReleaseStorage();
}

}  // namespace ipcz
