// Pinning for the benchmarks that start their servers themselves: a list of CPUs from the
// command line, and the calling process pinned to it. Stateless.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bench {

// "2,3" or "2-3" as a list of CPUs.
inline std::vector<int> ParseCpus(std::string_view list) {
  std::vector<int> cpus;
  std::stringstream ss{std::string(list)};
  for (std::string part; std::getline(ss, part, ',');) {
    size_t dash = part.find('-');
    int a = std::atoi(part.c_str());
    int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
    for (int c = a; c <= b; ++c) cpus.push_back(c);
  }
  return cpus;
}

// Pins the calling process (in a child, before it starts serving) to `cpus`; none: unpinned.
inline void Pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

}  // namespace qv::bench
