#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// The CPU time the calling thread has used, in milliseconds.
inline double ThreadCpuMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) / 1e6;
}

// The user CPU time the calling thread has used, in milliseconds: the part
// of its CPU time spent outside the kernel.
inline double ThreadUserMillis() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec) / 1e3;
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
      const double cpu0 = ThreadCpuMillis(), user0 = ThreadUserMillis();
      const auto start = std::chrono::steady_clock::now();
      runs[r]();
      wall[r].push_back(std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count());
      cpu[r].push_back(ThreadCpuMillis() - cpu0);
      user[r].push_back(ThreadUserMillis() - user0);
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
