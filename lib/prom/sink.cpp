#include "lib/prom/sink.h"

#include <chrono>
#include <cstdlib>

namespace prom {
namespace {

// The longest one sleep lasts before the sleeper looks again by itself.
constexpr std::chrono::milliseconds kNap(2);

}  // namespace

MetricSink::MetricSink(std::size_t capacity)
    : capacity_(capacity),
      batch_(capacity / 4 > 0 ? capacity / 4 : 1),
      cells_(static_cast<Cell*>(std::calloc(capacity, sizeof(Cell)))) {
  if (!cells_) throw std::bad_alloc();
}

MetricSink::~MetricSink() {
  // Samples sent but never received (a consumer that stopped early).
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  for (std::uint64_t pos = head_.load(std::memory_order_acquire); pos < tail;
       ++pos) {
    if (Published(pos)) SampleAt(pos)->~ConstSample();
  }
}

void MetricSink::Free::operator()(Cell* cells) const { std::free(cells); }

void MetricSink::Send(ConstSample&& sample) {
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t seq = LoadSeq(pos, std::memory_order_acquire);
    const auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1,
                                      std::memory_order_relaxed)) {
        break;
      }
    } else if (diff < 0) {
      WaitForRoom(pos);  // the cell still holds a sample a lap behind
      pos = tail_.load(std::memory_order_relaxed);
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
  ::new (static_cast<void*>(SampleAt(pos))) ConstSample(std::move(sample));
  StoreSeq(pos, pos + 1, std::memory_order_seq_cst);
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
  not_full_.wait_for(lock, kNap, [this, pos] {
    return LoadSeq(pos, std::memory_order_acquire) >= pos;
  });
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
