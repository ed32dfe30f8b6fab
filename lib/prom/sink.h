#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "lib/prom/metric.h"

namespace prom {

// The stream of samples of one scrape: a bounded queue between the collectors
// (any number of producer threads) and the gatherer (one consumer).
//
// Each sample takes the next position in the queue with one compare-and-swap
// and is published in its cell by the cell's sequence number, which the
// consumer reads to take cells in order. Neither side takes a lock while
// samples flow; a lock and a condition variable serve only to sleep, when the
// queue is full (producers) or holds less than a batch (consumer). Every
// sleep is bounded, so a missed wake-up costs a moment, never progress.
//
// The cells come in small blocks. The producer that takes a block's first
// position puts a block in place from a free list, and the consumer gives it
// back once it has taken the block's last sample. So a scrape's samples pass
// through the few blocks in flight at a time (about a consumer's batch),
// over and over, and these stay in the cache, instead of through memory as
// large as the bound, cold at every position.
class MetricSink {
 public:
  static constexpr std::size_t kCapacity = 1000;

  explicit MetricSink(std::size_t capacity = kCapacity);
  ~MetricSink();
  MetricSink(const MetricSink&) = delete;
  MetricSink& operator=(const MetricSink&) = delete;

  // Queues one sample, waiting while `capacity` samples are queued.
  void Send(ConstSample&& sample);
  void Send(const ConstSample& sample) { Send(ConstSample(sample)); }

  // Consumer side. Waits for a batch (a quarter of the capacity, or whatever
  // is left once closed), then hands every published sample to `take`, in
  // queue order, straight from its cell. False once closed and drained.
  template <typename Take>
  bool Receive(Take&& take) {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    while (true) {
      WaitForBatch(head);
      const std::uint64_t first = head;
      while (Published(head)) {
        ConstSample* sample = SampleAt(head);
        take(std::move(*sample));
        sample->~ConstSample();
        if (((head + 1) & (block_ - 1)) == 0) Retire(head);
        ++head;
      }
      Released(head);
      if (head != first) return true;
      // Close follows the last Send, so once closed everything is published.
      if (closed_.load(std::memory_order_acquire) && !Published(head)) {
        return false;
      }
    }
  }

  // The same, moving the samples into `batch`.
  bool Receive(std::vector<ConstSample>& batch) {
    return Receive(
        [&batch](ConstSample&& s) { batch.push_back(std::move(s)); });
  }

  // Called by the gatherer once every producer has returned.
  void Close();

  // When the collector running now must stop waiting on its peer, so the
  // scrape is answered within Prometheus' scrape timeout; none: only the
  // collector's own limits hold. Set by the collecting thread between
  // collectors, read by the collector it runs.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  const Deadline& deadline() const { return deadline_; }
  void set_deadline(Deadline deadline) { deadline_ = deadline; }

 private:
  // `seq` is the position whose sample the cell holds, plus one, once that
  // sample is published (read and written atomically through atomic_ref);
  // `sample` holds a sample only between its Send and its Receive. A block
  // used again still holds older positions, which never pass for newer.
  struct Cell {
    std::uint64_t seq = 0;
    alignas(ConstSample) std::byte sample[sizeof(ConstSample)];
  };

  // Where the block of `pos` is put in place: the queue never spans more
  // blocks than there are places, so a place is empty again before the
  // block that comes round to it next is put there.
  std::atomic<Cell*>& PlaceOf(std::uint64_t pos) const {
    return places_[(pos >> block_shift_) & (place_count_ - 1)];
  }
  bool Published(std::uint64_t pos) const {
    Cell* block = PlaceOf(pos).load(std::memory_order_acquire);
    return block != nullptr &&
           std::atomic_ref<std::uint64_t>(block[pos & (block_ - 1)].seq)
                   .load(std::memory_order_acquire) == pos + 1;
  }
  ConstSample* SampleAt(std::uint64_t pos) const {
    Cell* block = PlaceOf(pos).load(std::memory_order_relaxed);
    return std::launder(
        reinterpret_cast<ConstSample*>(block[pos & (block_ - 1)].sample));
  }
  // The producer's cell for `pos`: its block put in place by the producer
  // of the block's first position.
  Cell* CellFor(std::uint64_t pos);
  // The consumer, done with the block of `pos`, empties its place and
  // frees it for use again.
  void Retire(std::uint64_t pos);
  bool Full(std::uint64_t pos) const {
    return static_cast<std::int64_t>(pos -
                                     head_.load(std::memory_order_acquire)) >=
           static_cast<std::int64_t>(capacity_);
  }
  bool BatchReady(std::uint64_t head) const;
  void WaitForRoom(std::uint64_t pos);
  void WaitForBatch(std::uint64_t head);
  // Publishes the consumer's position and wakes producers waiting for room.
  void Released(std::uint64_t head);

  const std::size_t capacity_;
  const std::size_t batch_;
  const std::size_t block_;        // cells per block, a power of two
  const unsigned block_shift_;     // its logarithm
  const std::size_t place_count_;  // a power of two
  const std::unique_ptr<std::atomic<Cell*>[]> places_;
  std::mutex blocks_mu_;                         // guards the two below
  std::vector<std::unique_ptr<Cell[]>> blocks_;  // every block made
  std::vector<Cell*> free_blocks_;               // the last freed at the back
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next position to claim
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next position to take
  alignas(64) std::atomic<bool> consumer_waiting_{false};
  std::atomic<int> producers_waiting_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // only for sleeping
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  Deadline deadline_;
};

}  // namespace prom
