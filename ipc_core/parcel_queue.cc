#include "ipc_core/parcel_queue.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace ipcz {

ParcelQueue::ParcelQueue() = default;
ParcelQueue::~ParcelQueue() = default;

size_t ParcelQueue::IndexOf(uint64_t n) const {
  // A run that began before pops may name a number below the base; its
  // first slot is then the head.
  return n <= base_ ? head_ : head_ + static_cast<size_t>(n - base_);
}

void ParcelQueue::ReleaseStorage() {
  std::vector<Slot>().swap(slots_);
  head_ = 0;
}

bool ParcelQueue::Accepts(uint64_t n) const {
  if (n < base_ || n - base_ > kMaxSequenceGap ||
      (final_known_ && n >= FinalLength())) {
    return false;
  }
  const size_t i = head_ + static_cast<size_t>(n - base_);
  return i >= slots_.size() || !slots_[i];
}

bool ParcelQueue::Push(uint64_t n, std::unique_ptr<Parcel> parcel) {
  CHECK(parcel);
  if (!Accepts(n))
    return false;
  size_t i = head_ + static_cast<size_t>(n - base_);

  if (i >= slots_.size()) {
    const size_t offset = static_cast<size_t>(n - base_);
    if (head_ != 0 && i + 1 > slots_.capacity()) {
      // Reuse the room in front of the head before growing.
      if (offset < slots_.capacity()) {
        slots_.erase(slots_.begin(), slots_.begin() + head_);
      } else {
        std::vector<Slot> moved;
        moved.reserve(std::max(2 * (slots_.capacity() - head_), offset + 1));
        for (size_t j = head_; j < slots_.size(); ++j)
          moved.push_back(std::move(slots_[j]));
        slots_ = std::move(moved);
      }
      head_ = 0;
      i = offset;
    }
    if (i + 1 > slots_.capacity())
      slots_.reserve(std::max(2 * slots_.capacity(), i + 1));
    slots_.resize(i + 1);
  }

  const uint64_t bytes = parcel->data_size();
  Entry entry{std::move(parcel), 1, bytes, n, n};
  if (i > 0 && slots_[i - 1]) {
    const Entry& before = *slots_[i - 1];
    entry.run_first = before.run_first;
    entry.run_count += before.run_count;
    entry.run_bytes += before.run_bytes;
  }
  if (i + 1 < slots_.size() && slots_[i + 1]) {
    const Entry& after = *slots_[i + 1];
    entry.run_last = after.run_last;
    entry.run_count += after.run_count;
    entry.run_bytes += after.run_bytes;
  }
  const uint64_t run_first = entry.run_first;
  const uint64_t run_last = entry.run_last;
  const uint64_t run_count = entry.run_count;
  const uint64_t run_bytes = entry.run_bytes;
  slots_[i] = std::move(entry);

  Slot& first = slots_[IndexOf(run_first)];
  Slot& last = slots_[IndexOf(run_last)];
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
  if (slots_.empty() || !slots_[head_])
    return false;
  Entry& popped = *slots_[head_];
  parcel = std::move(popped.parcel);
  const uint64_t old_base = base_++;

  if (head_ + 1 < slots_.size() && slots_[head_ + 1]) {
    Entry& next = *slots_[head_ + 1];
    next.run_first = popped.run_first;
    next.run_last = popped.run_last;
    next.run_count = popped.run_count - 1;
    next.run_bytes = popped.run_bytes - parcel->data_size();
    if (popped.run_last - old_base > 1) {
      Entry& last = *slots_[head_ + (popped.run_last - old_base)];
      last.run_count = next.run_count;
      last.run_bytes = next.run_bytes;
    }
  }

  slots_[head_].reset();
  if (head_ + 1 < slots_.size()) {
    ++head_;
  } else {
    slots_.clear();
    head_ = 0;
  }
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
  if (slots_.empty())
    return;
  if (++head_ == slots_.size()) {
    slots_.clear();
    head_ = 0;
  }
}

bool ParcelQueue::SetFinalLength(uint64_t length) {
  if (final_known_ || length < base_ || length - base_ > kMaxSequenceGap ||
      length - base_ < slots_.size() - head_) {
    return false;
  }
  final_known_ = true;
  slots_.resize(head_ + static_cast<size_t>(length - base_));
  if (slots_.empty())
    ReleaseStorage();
  return true;
}

std::vector<std::unique_ptr<Parcel>> ParcelQueue::Cut() {
  final_known_ = true;
  std::vector<std::unique_ptr<Parcel>> cut;
  const Run run = HeadRun();
  if (run.count == 0) {
    ReleaseStorage();
    return cut;
  }
  const size_t end = head_ + static_cast<size_t>(run.count);
  for (size_t j = end; j < slots_.size(); ++j) {
    if (slots_[j])
      cut.push_back(std::move(slots_[j]->parcel));
  }
  slots_.resize(end);
  return cut;
}

void ParcelQueue::ResetBase(uint64_t n) {
  base_ = n;
  final_known_ = false;
  ReleaseStorage();
}

}  // namespace ipcz
