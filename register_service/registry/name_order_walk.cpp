#include "name_order_walk.h"

#include <algorithm>
#include <utility>

namespace {

// What a run costs beside its texts and ends: the vector's own slot.
constexpr size_t kRunOverheadBytes = 64;

}  // namespace

CNameOrderWalk::CNameOrderWalk(std::string prefix, Admits admits, uint64_t homes_per_step)
    : prefix_(std::move(prefix)),
      admits_(std::move(admits)),
      homes_per_step_(homes_per_step > 0 ? homes_per_step : 1) {}

bool CNameOrderWalk::Passes(const StoredRecord& record) const {
  return record.name().substr(0, prefix_.size()) == prefix_ && (!admits_ || admits_(record));
}

// The slices are fixed by the table's size at the first step: the table
// only grows, so a later step costs at most as many times more as it grew.
bool CNameOrderWalk::CopyStep(const CRecordStore& store) {
  if (copied_) return true;
  if (!started_) {
    started_ = true;
    modulus_ = store.hash_modulus();
  }
  if (next_slice_ >= modulus_) {
    copied_ = true;
    BuildHeap();
    return true;
  }
  const uint64_t end = std::min(modulus_, next_slice_ + homes_per_step_);
  std::vector<std::string_view> names;
  store.ForEachInHashSlice(modulus_, next_slice_, end, [&](const StoredRecord& record) {
    if (Passes(record)) names.push_back(record.name());
  });
  next_slice_ = end;
  if (!names.empty()) {
    std::sort(names.begin(), names.end());
    Run run;
    size_t bytes = 0;
    for (std::string_view name : names) bytes += name.size();
    run.chars.reserve(bytes);
    run.ends.reserve(names.size());
    for (std::string_view name : names) {
      run.chars.append(name);
      run.ends.push_back(run.chars.size());
    }
    count_ += names.size();
    held_bytes_ += run.chars.capacity() + run.ends.capacity() * sizeof(size_t) + kRunOverheadBytes;
    runs_.push_back(std::move(run));
  }
  if (next_slice_ < modulus_) return false;
  copied_ = true;
  BuildHeap();
  return true;
}

void CNameOrderWalk::BuildHeap() {
  heap_.clear();
  for (size_t at = 0; at < runs_.size(); ++at) heap_.push_back(at);
  // std heaps keep the greatest on top: ordering by "later name" puts the
  // smallest name there.
  std::make_heap(heap_.begin(), heap_.end(),
                 [this](size_t a, size_t b) { return runs_[a].Current() > runs_[b].Current(); });
}

std::string CNameOrderWalk::PopName() {
  const auto later = [this](size_t a, size_t b) { return runs_[a].Current() > runs_[b].Current(); };
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Run& run = runs_[heap_.back()];
  std::string name(run.Current());
  if (++run.next < run.ends.size()) {
    std::push_heap(heap_.begin(), heap_.end(), later);
  } else {
    heap_.pop_back();
    held_bytes_ -= run.chars.capacity() + run.ends.capacity() * sizeof(size_t) + kRunOverheadBytes;
    std::string().swap(run.chars);
    std::vector<size_t>().swap(run.ends);
  }
  return name;
}
