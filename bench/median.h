#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// The CPU time the calling thread has used so far, in milliseconds: all of
// it, and the part spent outside the kernel.
struct ThreadCpu {
  double all = 0;
  double user = 0;
  long sleeps = 0;  // voluntary context switches
};
inline ThreadCpu ThreadCpuMillis() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto millis = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 +
           static_cast<double>(t.tv_usec) / 1e3;
  };
  return {millis(usage.ru_utime) + millis(usage.ru_stime),
          millis(usage.ru_utime), usage.ru_nvcsw};
}

// The median wall time of a run, and the median CPU time the running thread
// spent in it (not other threads' or processes'), all of it and in user
// mode alone, in milliseconds; and how often the thread went to sleep.
struct MedianTiming {
  double wall = 0;
  double cpu = 0;
  double user = 0;
  double sleeps = 0;
};

// What a run timed of itself with a TimedPart, if it did.
inline std::optional<MedianTiming>& PartTiming() {
  static std::optional<MedianTiming> timing;
  return timing;
}

// Times the code of a run from its making to its end, for a run that is
// measured by a part of itself: what a benchmark does around the code under
// test (handing work to another thread, waiting for it) is left out.
class TimedPart {
 public:
  TimedPart()
      : cpu_(ThreadCpuMillis()), start_(std::chrono::steady_clock::now()) {}
  ~TimedPart() {
    const double wall = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
    const ThreadCpu after = ThreadCpuMillis();
    PartTiming() =
        MedianTiming{wall, after.all - cpu_.all, after.user - cpu_.user,
                     static_cast<double>(after.sleeps - cpu_.sleeps)};
  }
  TimedPart(const TimedPart&) = delete;
  TimedPart& operator=(const TimedPart&) = delete;

 private:
  ThreadCpu cpu_;
  std::chrono::steady_clock::time_point start_;
};

// Runs each of `runs` once per round, in turn (timed whole, or by the
// TimedPart in it), so that drift of the machine
// (this is a shared virtual machine) touches all of them alike; returns each
// run's timing in every round: [run][round].
inline std::vector<std::vector<MedianTiming>> TimedRounds(
    const std::vector<std::function<void()>>& runs, int rounds) {
  std::vector<std::vector<MedianTiming>> timed(runs.size());
  for (const auto& run : runs) run();  // warm the caches once
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      PartTiming().reset();
      const ThreadCpu before = ThreadCpuMillis();
      const auto start = std::chrono::steady_clock::now();
      runs[r]();
      if (PartTiming()) {
        timed[r].push_back(*PartTiming());
        continue;
      }
      const double wall = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      const ThreadCpu after = ThreadCpuMillis();
      timed[r].push_back({wall, after.all - before.all,
                          after.user - before.user,
                          static_cast<double>(after.sleeps - before.sleeps)});
    }
  }
  return timed;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The medians of each run's timings.
inline std::vector<MedianTiming> Medians(
    const std::vector<std::vector<MedianTiming>>& timed) {
  std::vector<MedianTiming> medians;
  for (const auto& run : timed) {
    std::vector<double> wall, cpu, user, sleeps;
    for (const MedianTiming& t : run) {
      wall.push_back(t.wall);
      cpu.push_back(t.cpu);
      user.push_back(t.user);
      sleeps.push_back(t.sleeps);
    }
    medians.push_back(
        {Median(wall), Median(cpu), Median(user), Median(sleeps)});
  }
  return medians;
}

inline std::vector<MedianTiming> MedianTimings(
    const std::vector<std::function<void()>>& runs, int rounds) {
  return Medians(TimedRounds(runs, rounds));
}

// The median wall times alone.
inline std::vector<double> MedianMillis(
    const std::vector<std::function<void()>>& runs, int rounds) {
  std::vector<double> walls;
  for (const MedianTiming& t : MedianTimings(runs, rounds)) {
    walls.push_back(t.wall);
  }
  return walls;
}
