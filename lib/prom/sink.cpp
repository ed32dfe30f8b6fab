#include "lib/prom/sink.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

namespace prom {
namespace {

// The longest one sleep lasts before the sleeper looks again by itself.
constexpr std::chrono::milliseconds kNap(2);

// The most cells a block holds: a few kilobytes, so the blocks in flight
// between a collector and the gatherer fit the first-level cache.
constexpr std::size_t kBlockCells = 32;

}  // namespace

MetricSink::MetricSink(std::size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1),
      batch_(capacity_ / 4 > 0 ? capacity_ / 4 : 1),
      block_(std::bit_floor(std::min(kBlockCells, capacity_))),
      block_shift_(static_cast<unsigned>(std::countr_zero(block_))),
      // The positions in flight, fewer than the capacity, touch at most
      // this many blocks at once: those wholly inside, and one partly at
      // each end.
      place_count_(std::bit_ceil((capacity_ + block_ - 1) / block_ + 1)),
      places_(std::make_unique<std::atomic<Cell*>[]>(place_count_)) {}

MetricSink::~MetricSink() {
  // Samples sent but never received (a consumer that stopped early).
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  for (std::uint64_t pos = head_.load(std::memory_order_acquire); pos < tail;
       ++pos) {
    if (Published(pos)) SampleAt(pos)->~ConstSample();
  }
}

MetricSink::Cell* MetricSink::CellFor(std::uint64_t pos) {
  std::atomic<Cell*>& place = PlaceOf(pos);
  const std::size_t at = pos & (block_ - 1);
  if (at == 0) {
    Cell* block = nullptr;
    {
      const std::lock_guard lock(blocks_mu_);
      if (free_blocks_.empty()) {
        blocks_.push_back(std::make_unique<Cell[]>(block_));
        block = blocks_.back().get();
      } else {
        block = free_blocks_.back();
        free_blocks_.pop_back();
      }
    }
    place.store(block, std::memory_order_release);
    return block;
  }
  // Another producer took the block's first position and is putting the
  // block in place (with one collector at a time, never).
  Cell* block = place.load(std::memory_order_acquire);
  while (block == nullptr) {
    std::this_thread::yield();
    block = place.load(std::memory_order_acquire);
  }
  return block + at;
}

void MetricSink::Retire(std::uint64_t pos) {
  std::atomic<Cell*>& place = PlaceOf(pos);
  Cell* block = place.load(std::memory_order_relaxed);
  // Emptied before the consumer's position moves past the block, so a
  // producer that sees room for the block coming round here next finds the
  // place empty.
  place.store(nullptr, std::memory_order_relaxed);
  const std::lock_guard lock(blocks_mu_);
  free_blocks_.push_back(block);
}

void MetricSink::Send(ConstSample&& sample) {
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  while (true) {
    if (Full(pos)) {
      WaitForRoom(pos);
      pos = tail_.load(std::memory_order_relaxed);
    } else if (tail_.compare_exchange_weak(pos, pos + 1,
                                           std::memory_order_relaxed)) {
      break;
    }
  }
  // Most positions fall in a block already in place.
  const std::size_t at = pos & (block_ - 1);
  Cell* block =
      at == 0 ? nullptr : PlaceOf(pos).load(std::memory_order_acquire);
  Cell* cell = block != nullptr ? block + at : CellFor(pos);
  ::new (static_cast<void*>(cell->sample)) ConstSample(std::move(sample));
  std::atomic_ref<std::uint64_t>(cell->seq).store(pos + 1,
                                                  std::memory_order_seq_cst);
  // One wake-up per sleep: until the woken consumer runs, which can take a
  // while on a busy machine, later samples must not each signal it again
  // (every signal to a sleeper that has not yet left is a system call).
  if (consumer_waiting_.load(std::memory_order_seq_cst) &&
      pos + 1 - head_.load(std::memory_order_acquire) >= batch_ &&
      consumer_waiting_.exchange(false, std::memory_order_seq_cst)) {
    std::lock_guard lock(mu_);
    not_empty_.notify_one();
  }
}

void MetricSink::WaitForRoom(std::uint64_t pos) {
  std::unique_lock lock(mu_);
  producers_waiting_.fetch_add(1, std::memory_order_seq_cst);
  not_full_.wait_for(lock, kNap, [this, pos] { return !Full(pos); });
  producers_waiting_.fetch_sub(1, std::memory_order_relaxed);
}

bool MetricSink::BatchReady(std::uint64_t head) const {
  return tail_.load(std::memory_order_acquire) - head >= batch_ &&
         Published(head);
}

void MetricSink::WaitForBatch(std::uint64_t head) {
  if (BatchReady(head) || closed_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mu_);
  consumer_waiting_.store(true, std::memory_order_seq_cst);
  not_empty_.wait_for(lock, kNap, [this, head] {
    return closed_.load(std::memory_order_acquire) || BatchReady(head);
  });
  consumer_waiting_.store(false, std::memory_order_relaxed);
}

void MetricSink::Released(std::uint64_t head) {
  head_.store(head, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (producers_waiting_.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(mu_);
    not_full_.notify_all();
  }
}

void MetricSink::Close() {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  not_empty_.notify_all();
}

}  // namespace prom
