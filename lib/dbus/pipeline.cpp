#include "lib/dbus/pipeline.h"

#include <errno.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <utility>

#include "lib/dbus/call.h"
#include "lib/dbus/message.h"

namespace dbus {

Pipeline::Pipeline(Connection& conn, const char* destination,
                   std::size_t window)
    : conn_(conn), destination_(destination), window_(window) {}

Pipeline::~Pipeline() {
  // Only reached with calls outstanding when Run was left by an exception;
  // dropping the slots cancels their callbacks.
  for (auto& s : streams_) {
    for (auto& slot : s->pending) sd_bus_slot_unref(slot.call);
  }
}

void Pipeline::AddStream(Stream stream, Finished finished) {
  auto s = std::make_unique<Running>();
  s->owner = this;
  s->stream = std::move(stream);
  s->finished = std::move(finished);
  streams_.push_back(std::move(s));
  ahead_.push_back(kNotAsked);
}

// Completes a slot when its reply (or sd-bus's synthesized time-out or
// disconnect error) arrives. Results are delivered after sd_bus_process
// returns, not from inside it.
struct ReplyHandler {
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* slot = static_cast<Pipeline::Slot*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      slot->result = std::unexpected(CallError(e, sd_bus_message_get_errno(m)));
    } else {
      slot->result = Message(sd_bus_message_ref(m)).ReadVariant(slot->type);
    }
    Pipeline::Running& s = *slot->stream;
    s.owner->conn_.Note(*slot->result);
    sd_bus_slot_unref(std::exchange(slot->call, nullptr));
    --s.owner->inflight_;
    // A result behind an older one still waiting goes out with that one.
    if (&s.pending.front() == slot) s.owner->MarkReady(s);
    // Handled: a time-out's step of sd_bus_process reports what its
    // callback returns.
    return 1;
  }
};

std::size_t Pipeline::Next() {
  std::size_t first = kNoMore;
  std::size_t firstOrder = kNoMore;
  for (std::size_t i = 0; i < ahead_.size(); ++i) {
    std::size_t order = ahead_[i];
    if (order == kNotAsked) {
      Running& s = *streams_[i];
      s.ahead = PropertyRead{};
      if (!s.stream.next(s.ahead)) {
        ahead_[i] = kNoMore;
        s.exhausted = true;
        DeliverReady(s);
        continue;
      }
      // The two highest orders mark streams with no step ahead.
      order = ahead_[i] = std::min(s.ahead.order, kNotAsked - 1);
    }
    if (order < firstOrder) {
      first = i;
      firstOrder = order;
    }
  }
  return first;
}

void Pipeline::Issue(std::size_t i) {
  Running& s = *streams_[i];
  ahead_[i] = kNotAsked;
  // The texts of `read` stay valid until the stream's next step is asked.
  const PropertyRead& read = s.ahead;
  Slot& slot = s.pending.emplace_back();
  slot.stream = &s;
  slot.type = read.type;
  if (read.path == nullptr) {
    slot.result.emplace(Value{});
  } else if (broken_) {
    slot.result.emplace(std::unexpected(*broken_));
  } else if (auto usec = conn_.RemainingMicros(); !usec) {
    slot.result.emplace(std::unexpected(usec.error()));
  } else if (auto call = NewGetCall(conn_.raw(), destination_, read.path,
                                    read.interface, read.property);
             !call) {
    slot.result.emplace(std::unexpected(call.error()));
  } else {
    const int r = sd_bus_call_async(conn_.raw(), &slot.call, call->raw(),
                                    &ReplyHandler::OnReply, &slot, *usec);
    if (r < 0) {
      slot.call = nullptr;
      slot.result.emplace(std::unexpected(errors::Errno(-r)));
    } else {
      ++inflight_;
    }
  }
  if (!slot.result) return;
  if (read.path != nullptr) conn_.Note(*slot.result);
  DeliverReady(s);
}

void Pipeline::DeliverReady(Running& s) {
  while (!s.pending.empty() && s.pending.front().result) {
    s.stream.deliver(*s.pending.front().result);
    s.pending.pop_front();
  }
  if (s.exhausted && s.pending.empty() && s.finished) {
    std::exchange(s.finished, nullptr)();
  }
}

void Pipeline::MarkReady(Running& s) {
  if (std::exchange(s.ready, true)) return;
  ready_.push_back(&s);
}

void Pipeline::DeliverMarked() {
  for (std::size_t k = 0; k < ready_.size(); ++k) {
    ready_[k]->ready = false;
    DeliverReady(*ready_[k]);
  }
  ready_.clear();
}

void Pipeline::FailInFlight(const errors::Error& e) {
  broken_ = e;
  for (auto& s : streams_) {
    for (auto& slot : s->pending) {
      if (slot.call == nullptr) continue;
      sd_bus_slot_unref(std::exchange(slot.call, nullptr));
      slot.result.emplace(std::unexpected(e));
      conn_.Note(*slot.result);
      --inflight_;
    }
    if (!s->pending.empty()) MarkReady(*s);
  }
}

void Pipeline::Run() {
  for (;;) {
    // Top up the window.
    std::size_t next = kNoMore;
    while (inflight_ < window_ && (next = Next()) != kNoMore) Issue(next);
    DeliverMarked();
    if (inflight_ == 0) {
      // With room in the window, no step ahead means every stream is done.
      if (next == kNoMore) return;
      continue;
    }
    int r = sd_bus_process(conn_.raw(), nullptr);
    if (r > 0) continue;
    // Never wait with nothing in flight: no reply or time-out would end it.
    if (r == 0 && inflight_ == 0) continue;
    if (r == 0) {
      // Each call carries the connection's remaining time as its own
      // time-out, so sd-bus wakes up for the earliest of them.
      r = sd_bus_wait(conn_.raw(), UINT64_MAX);
      if (r >= 0 || r == -EINTR) continue;
    }
    FailInFlight(errors::Errno(-r));
  }
}

}  // namespace dbus
