#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// The CPU time the calling thread has used so far, in milliseconds: all of
// it, and the part spent outside the kernel.
struct ThreadCpu {
  double all = 0;
  double user = 0;
};
inline ThreadCpu ThreadCpuMillis() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto millis = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 +
           static_cast<double>(t.tv_usec) / 1e3;
  };
  return {millis(usage.ru_utime) + millis(usage.ru_stime),
          millis(usage.ru_utime)};
}

// The median wall time of a run, and the median CPU time the running thread
// spent in it (not other threads' or processes'), all of it and in user
// mode alone, in milliseconds.
struct MedianTiming {
  double wall = 0;
  double cpu = 0;
  double user = 0;
};

// Runs each of `runs` once per round, in turn, so that drift of the machine
// (this is a shared virtual machine) touches all of them alike; returns the
// medians of each.
inline std::vector<MedianTiming> MedianTimings(
    const std::vector<std::function<void()>>& runs, int rounds) {
  std::vector<std::vector<double>> wall(runs.size()), cpu(runs.size()),
      user(runs.size());
  for (const auto& run : runs) run();  // warm the caches once
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const ThreadCpu before = ThreadCpuMillis();
      const auto start = std::chrono::steady_clock::now();
      runs[r]();
      wall[r].push_back(std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count());
      const ThreadCpu after = ThreadCpuMillis();
      cpu[r].push_back(after.all - before.all);
      user[r].push_back(after.user - before.user);
    }
  }
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<MedianTiming> medians;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    medians.push_back({median(wall[r]), median(cpu[r]), median(user[r])});
  }
  return medians;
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
