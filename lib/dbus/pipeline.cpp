#include "lib/dbus/pipeline.h"

#include <errno.h>
#include <systemd/sd-bus.h>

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
  s->stream = std::move(stream);
  s->finished = std::move(finished);
  streams_.push_back(std::move(s));
}

// Completes a slot when its reply (or sd-bus's synthesized time-out or
// disconnect error) arrives.
struct ReplyHandler {
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* slot = static_cast<Pipeline::Slot*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      slot->result = std::unexpected(CallError(e, sd_bus_message_get_errno(m)));
    } else {
      slot->result = Message(sd_bus_message_ref(m)).ReadVariant(slot->type);
    }
    slot->owner->conn_.Note(*slot->result);
    sd_bus_slot_unref(std::exchange(slot->call, nullptr));
    --slot->owner->inflight_;
    // Handled: a time-out's step of sd_bus_process reports what its
    // callback returns.
    return 1;
  }
};

Pipeline::Running* Pipeline::Next() {
  Running* first = nullptr;
  for (auto& s : streams_) {
    if (s->exhausted) continue;
    if (!s->ahead) {
      PropertyRead read;
      if (!s->stream.next(read)) {
        s->exhausted = true;
        DeliverReady(*s);
        continue;
      }
      s->ahead = read;
    }
    if (first == nullptr || s->ahead->order < first->ahead->order) {
      first = s.get();
    }
  }
  return first;
}

void Pipeline::Issue(Running& s) {
  const PropertyRead read = *std::exchange(s.ahead, std::nullopt);
  Slot& slot = s.pending.emplace_back();
  slot.owner = this;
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
  if (read.path != nullptr && slot.result) conn_.Note(*slot.result);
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
  }
}

bool Pipeline::AllExhausted() const {
  for (const auto& s : streams_) {
    if (!s->exhausted) return false;
  }
  return true;
}

void Pipeline::Run() {
  for (;;) {
    // Top up the window.
    while (inflight_ < window_) {
      Running* s = Next();
      if (s == nullptr) break;
      Issue(*s);
    }
    for (auto& s : streams_) DeliverReady(*s);
    if (inflight_ == 0) {
      if (AllExhausted()) return;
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
