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
// A ring of cells, each with a sequence number that says whose turn it is
// (the bounded queue of D. Vyukov): a producer claims a position with one
// compare-and-swap and publishes its cell, the consumer takes published cells
// in order. Neither side takes a lock while samples flow; a lock and a
// condition variable serve only to sleep, when the queue is full (producers)
// or holds less than a batch (consumer). Every sleep is bounded, so a
// missed wake-up costs a moment, never progress.
//
// A sink lives for one scrape, and most scrapes fill a small part of it: the
// cells come zeroed from the allocator (fresh pages, for a ring this large)
// and zero is every cell's starting state, so a cell's page is only touched,
// and faulted in, once a sample lands there.
class MetricSink {
 public:
  static constexpr std::size_t kCapacity = 1000;

  explicit MetricSink(std::size_t capacity = kCapacity);
  ~MetricSink();
  MetricSink(const MetricSink&) = delete;
  MetricSink& operator=(const MetricSink&) = delete;

  // Queues one sample, waiting while the queue is full.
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
        StoreSeq(head, head + capacity_, std::memory_order_release);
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
  // Plain memory, so that zeroed allocator memory is a valid ring: `seq`
  // holds the cell's sequence number less its index (read and written
  // atomically through atomic_ref), and `sample` holds a sample only between
  // its Send and its Receive.
  struct Cell {
    std::uint64_t seq;
    alignas(ConstSample) std::byte sample[sizeof(ConstSample)];
  };
  struct Free {
    void operator()(Cell* cells) const;
  };

  std::uint64_t LoadSeq(std::uint64_t pos, std::memory_order order) const {
    const std::size_t i = pos % capacity_;
    return std::atomic_ref<std::uint64_t>(cells_[i].seq).load(order) + i;
  }
  void StoreSeq(std::uint64_t pos, std::uint64_t seq,
                std::memory_order order) const {
    const std::size_t i = pos % capacity_;
    std::atomic_ref<std::uint64_t>(cells_[i].seq).store(seq - i, order);
  }
  ConstSample* SampleAt(std::uint64_t pos) const {
    return std::launder(
        reinterpret_cast<ConstSample*>(cells_[pos % capacity_].sample));
  }
  bool Published(std::uint64_t pos) const {
    return LoadSeq(pos, std::memory_order_acquire) == pos + 1;
  }
  bool BatchReady(std::uint64_t head) const;
  void WaitForRoom(std::uint64_t pos);
  void WaitForBatch(std::uint64_t head);
  // Publishes the consumer's position and wakes producers waiting for room.
  void Released(std::uint64_t head);

  const std::size_t capacity_;
  const std::size_t batch_;
  const std::unique_ptr<Cell[], Free> cells_;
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
