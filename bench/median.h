#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// Runs each of `runs` once per round, in turn, so that drift of the machine
// (this is a shared virtual machine) touches all of them alike; returns the
// median of each in milliseconds.
inline std::vector<double> MedianMillis(
    const std::vector<std::function<void()>>& runs, int rounds) {
  std::vector<std::vector<double>> times(runs.size());
  for (const auto& run : runs) run();  // warm the caches once
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const auto start = std::chrono::steady_clock::now();
      runs[r]();
      times[r].push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}
