/*
 * Reads systemd unit properties over sd-bus with as little work around the calls as possible, to
 * give a baseline cost. Connect opens the bus and Plan lists the units and turns them into a flat
 * list of Read entries, which both readers share, so they differ only in how the calls are sent.
 * PipelinedUnitReads keeps a window of calls in flight and counts values in OnReply;
 * OneAtATimeUnitReads waits for each reply before the next call. ListedUnits only counts the
 * listing. Each entry point opens and closes its own connection.
 */
#include "bench/systemd_reads.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kManager = "/org/freedesktop/systemd1";

// One property Get to make. The path is owned because it is built per unit; interface and property
// point at string literals, so they need no owner. The type is the D-Bus type character expected
// inside the reply's variant.
struct Read {
  std::string path;
  const char* interface;
  const char* property;
  char type;
};

// Returns a started connection that the caller must release, or nullptr with nothing left to free.
// Being a bus client makes sd-bus send the Hello call that a message bus requires before any
// other.
sd_bus* Connect(const char* address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// Builds the unit's object path by systemd's escaping: letters stay, digits stay except in first
// place, and any other byte becomes '_' and two hex digits. So "a1.service" ends in
// "a1_2eservice", and "1.timer" in "_31_2etimer".
std::string UnitPath(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "/org/freedesktop/systemd1/unit/";
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more still gives an index of 0 to 15 after the shift.
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (i > 0 && c >= '0' && c <= '9')) {
      path += static_cast<char>(c);
    } else {
      path += '_';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  return path;
}

// The size check comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// The accounting properties of a unit with a control group, read on the
// unit type's own interface, and a timer's next elapse on both clocks; all
// of type 't'.
constexpr const char* kResourceProperties[] = {
    "CPUUsageNSec",   "MemoryCurrent",    "IOReadBytes",
    "IOWriteBytes",   "IOReadOperations", "IOWriteOperations",
    "IPIngressBytes", "IPIngressPackets", "IPEgressBytes",
    "IPEgressPackets"};
constexpr const char* kNextElapseProperties[] = {"NextElapseUSecRealtime",
                                                 "NextElapseUSecMonotonic"};

// The interface a unit's accounting is read on, or nullptr for a unit type
// without a control group.
const char* CgroupInterface(std::string_view name) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".service", "org.freedesktop.systemd1.Service"},
      {".socket", "org.freedesktop.systemd1.Socket"},
      {".scope", "org.freedesktop.systemd1.Scope"},
      {".slice", "org.freedesktop.systemd1.Slice"},
      {".mount", "org.freedesktop.systemd1.Mount"},
      {".swap", "org.freedesktop.systemd1.Swap"},
  };
  for (const auto& [suffix, iface] : kTypes) {
    if (EndsWith(name, suffix)) return iface;
  }
  return nullptr;
}

// The manager's strings, the unit list, and the reads the collector makes
// for it (with `resources`, those of systemd_unit_resources too).
bool Plan(sd_bus* bus, std::vector<Read>& reads, bool resources) {
  char* text = nullptr;
  for (const char* p : {"Version", "Virtualization"}) {
    sd_bus_get_property_string(bus, kService, kManager,
                               "org.freedesktop.systemd1.Manager", p, nullptr,
                               &text);
    std::free(text);
    // Reset so that a failed second read, which leaves the pointer alone, does not free the first
    // string again.
    text = nullptr;
  }
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, kService, kManager,
                         "org.freedesktop.systemd1.Manager", "ListUnits",
                         nullptr, &reply, "") < 0) {
    return false;
  }
  sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
  const char *name, *active;
  // The strings read here belong to the reply and last only until it is released, so whatever
  // outlives the loop must be copied, as UnitPath does with the name. A result of 0 marks the end
  // of the array.
  while (sd_bus_message_read(reply, "(ssssssouso)", &name, nullptr, nullptr,
                             &active, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr) > 0) {
    const std::string_view n(name);
    if (EndsWith(n, ".automount") || EndsWith(n, ".device") ||
        EndsWith(n, ".mount") || EndsWith(n, ".scope") ||
        EndsWith(n, ".slice")) {
      continue;
    }
    const std::string path = UnitPath(n);
    const auto add = [&](const char* iface, const char* prop, char type) {
      reads.push_back({path, iface, prop, type});
    };
    if (EndsWith(n, ".service")) {
      add("org.freedesktop.systemd1.Service", "NRestarts", 'u');
      add("org.freedesktop.systemd1.Service", "TasksCurrent", 't');
      add("org.freedesktop.systemd1.Service", "TasksMax", 't');
    }
    if (EndsWith(n, ".socket")) {
      for (const char* p : {"NAccepted", "NConnections", "NRefused"}) {
        add("org.freedesktop.systemd1.Socket", p, 'u');
      }
    }
    // An active service thus gives 4 reads, or 14 with `resources` (10 accounting properties
    // more); an active timer gives 2, or 4 with its next elapses.
    if (std::strcmp(active, "active") == 0) {
      add("org.freedesktop.systemd1.Unit", "ActiveEnterTimestamp", 't');
    }
    if (EndsWith(n, ".timer")) {
      add("org.freedesktop.systemd1.Timer", "LastTriggerUSec", 't');
    }
    if (!resources) continue;
    if (const char* iface = CgroupInterface(n)) {
      for (const char* p : kResourceProperties) add(iface, p, 't');
    }
    if (EndsWith(n, ".timer")) {
      for (const char* p : kNextElapseProperties) {
        add("org.freedesktop.systemd1.Timer", p, 't');
      }
    }
  }
  // One read for the whole manager, so a plan that succeeded is never empty, even with no unit
  // kept.
  reads.push_back(
      {kManager, "org.freedesktop.systemd1.Manager", "SystemState", 's'});
  sd_bus_message_unref(reply);
  return true;
}

// Reads the variant's value of a Get reply; true on success.
bool ReadValue(sd_bus_message* reply, char type) {
  char sig[2] = {type, 0};
  if (sd_bus_message_enter_container(reply, 'v', sig) < 0) return false;
  // Eight bytes hold each type planned: a 'u', a 't', or for 's' a pointer to a string that stays
  // in the message.
  std::uint64_t value = 0;
  return sd_bus_message_read_basic(reply, type, &value) >= 0;
}

// What OnReply gets as its userdata. It points into the plan and at the counters of
// PipelinedUnitReads, so those must stay in place while calls are outstanding.
struct Pending {
  const Read* read;
  long* done;
  unsigned* inflight;
};

// Runs from sd_bus_process, on the reading thread, so the counters need no lock. An error reply or
// a value of another type is not counted as done, but still frees its place in the window;
// otherwise the loop would wait for it forever.
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  if (!sd_bus_message_is_method_error(m, nullptr) &&
      ReadValue(m, p->read->type))
    ++*p->done;
  --*p->inflight;
  return 0;
}

}  // namespace

// The window must be at least 1, as with 0 no call would be sent and the wait would not end. With
// 100 reads and a window of 64, 64 calls go out at once and the other 36 follow as replies make
// room.
long PipelinedUnitReads(const char* address, std::size_t window,
                        bool resources) {
  sd_bus* bus = Connect(address);
  if (bus == nullptr) return -1;
  std::vector<Read> reads;
  long done = -1;
  if (Plan(bus, reads, resources)) {
    done = 0;
    unsigned inflight = 0;
    // Sized once up front, because sd-bus holds pointers to the elements and a growing vector
    // would move them.
    std::vector<Pending> pending(reads.size());
    std::size_t next = 0;
    while (next < reads.size() || inflight > 0) {
      while (next < reads.size() && inflight < window) {
        const Read& r = reads[next];
        pending[next] = {&r, &done, &inflight};
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus, &m, kService, r.path.c_str(),
                                       "org.freedesktop.DBus.Properties",
                                       "Get");
        sd_bus_message_append(m, "ss", r.interface, r.property);
        // Only a call that was queued will get a reply, so only that one counts as in flight; a
        // failed one is passed over, not retried.
        if (sd_bus_call_async(bus, nullptr, m, OnReply, &pending[next], 0) >= 0)
          ++inflight;
        sd_bus_message_unref(m);
        ++next;
      }
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      // Sleeps only when sd_bus_process had nothing to do. After a positive result more messages
      // may already be queued, and the window may have room to refill first.
      if (r == 0) sd_bus_wait(bus, UINT64_MAX);
    }
  }
  sd_bus_close_unref(bus);
  return done;
}

long ListedUnits(const char* address) {
  sd_bus* bus = Connect(address);
  if (bus == nullptr) return -1;
  sd_bus_message* reply = nullptr;
  long units = -1;
  if (sd_bus_call_method(bus, kService, kManager,
                         "org.freedesktop.systemd1.Manager", "ListUnits",
                         nullptr, &reply, "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(ssssssouso)") >= 0) {
    // From here an empty list gives 0, distinct from the -1 of a failure. Entries are skipped
    // whole, with no field read.
    units = 0;
    while (sd_bus_message_skip(reply, "(ssssssouso)") > 0) ++units;
  }
  sd_bus_message_unref(reply);
  sd_bus_close_unref(bus);
  return units;
}

long OneAtATimeUnitReads(const char* address, bool resources) {
  sd_bus* bus = Connect(address);
  if (bus == nullptr) return -1;
  std::vector<Read> reads;
  long done = -1;
  if (Plan(bus, reads, resources)) {
    done = 0;
    for (const Read& r : reads) {
      sd_bus_message* reply = nullptr;
      if (sd_bus_call_method(bus, kService, r.path.c_str(),
                             "org.freedesktop.DBus.Properties", "Get", nullptr,
                             &reply, "ss", r.interface, r.property) >= 0 &&
          ReadValue(reply, r.type)) {
        ++done;
      }
      // Done on failure too: reply is then nullptr or an unreadable message, and
      // sd_bus_message_unref accepts nullptr.
      sd_bus_message_unref(reply);
    }
  }
  sd_bus_close_unref(bus);
  return done;
}
