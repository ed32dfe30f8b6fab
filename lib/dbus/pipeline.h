#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lib/dbus/connection.h"
#include "lib/dbus/value.h"
#include "lib/errors/error.h"

struct sd_bus_slot;

namespace dbus {

// How many calls a pipeline keeps in flight. dbus-daemon refuses more than
// 128 pending replies per connection; past a few dozen the peer, not the
// round trips, sets the pace.
inline constexpr std::size_t kDefaultWindow = 64;

// One step of a stream: a property read, or, without a path, a placeholder
// that completes at once with an empty value. Placeholders let a stream keep
// one step per item even for items that need no read. The texts need to live
// only until the stream's `next` is called again.
struct PropertyRead {
  const char* path = nullptr;
  const char* interface = nullptr;
  const char* property = nullptr;
  // Where the step falls among all streams' steps: the lowest goes out
  // first (ties: the stream added first). Streams that walk the same objects
  // number their steps by object, so that the reads of one object go out
  // back to back; the peer answers those for less than reads scattered
  // over its objects.
  std::size_t order = 0;
  // The value's D-Bus type when known ('b', 'u', 't' or 's'), which saves
  // asking each reply for it.
  char type = 0;
};

// A sequence of property reads and what to do with each result.
struct Stream {
  // Fills the stream's next step; false when the stream has no more.
  std::function<bool(PropertyRead&)> next;
  // Receives each step's result, in the order of the steps.
  std::function<void(const errors::Result<Value>&)> deliver;
};

// Property reads of several independent streams over one connection, with
// up to `window` calls in flight at once. Each stream sees its results in
// the order it asked for them; across streams, steps go out in the order of
// their `order`.
//
// Thread safety: none; Run drives everything on the calling thread.
class Pipeline {
 public:
  // Called once after a stream's last result.
  using Finished = std::function<void()>;

  Pipeline(Connection& conn, const char* destination,
           std::size_t window = kDefaultWindow);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void AddStream(Stream stream, Finished finished = {});

  // Runs every stream to its end. Calls still waiting when the connection's
  // time is up, or when the connection breaks, complete with that error,
  // and later steps fail the same way without being sent; the connection's
  // Complete() then tells whether its time limit cut any of them.
  void Run();

 private:
  struct Running;
  struct Slot {
    Running* stream = nullptr;
    char type = 0;  // expected, as in PropertyRead
    std::optional<errors::Result<Value>> result;
    sd_bus_slot* call = nullptr;
  };
  struct Running {
    Pipeline* owner = nullptr;
    Stream stream;
    Finished finished;
    std::deque<Slot> pending;  // in step order; deque keeps addresses
    PropertyRead ahead;        // the next step, once asked (see ahead_)
    bool exhausted = false;
    bool ready = false;  // queued in ready_
  };

  // What ahead_ holds for a stream whose next step is not asked yet, and
  // for one that has no more.
  static constexpr std::size_t kNotAsked = static_cast<std::size_t>(-2);
  static constexpr std::size_t kNoMore = static_cast<std::size_t>(-1);

  friend struct ReplyHandler;
  // The index of the stream whose next step goes out first, or kNoMore.
  std::size_t Next();
  // Starts the step stream `i` has ahead.
  void Issue(std::size_t i);
  void DeliverReady(Running& s);
  // Queues `s` for delivery once its oldest step has its result.
  void MarkReady(Running& s);
  void DeliverMarked();
  void FailInFlight(const errors::Error& e);

  Connection& conn_;
  const char* destination_;
  std::size_t window_;
  std::size_t inflight_ = 0;
  std::vector<std::unique_ptr<Running>> streams_;
  // The order of each stream's step ahead (or kNotAsked, kNoMore), by
  // stream: choosing the next step reads this, not every stream.
  std::vector<std::size_t> ahead_;
  // Streams with results to deliver: only those are visited after a reply.
  std::vector<Running*> ready_;
  std::optional<errors::Error> broken_;
};

}  // namespace dbus
