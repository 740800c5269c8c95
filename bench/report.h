// What the load benchmarks share: percentiles, the machine's load average, and the table they
// end with (each figure with its value, its baseline of the same run, their ratio, the target and
// PASS or FAIL, printed as a Markdown table). Used from one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv::bench {

// The value at fraction `p` of `v` (0.5: the median); 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Row {
  std::string figure, value, baseline, ratio, target, result;
};

inline void PrintTable(const std::vector<Row>& rows) {
  Row head{"figure", "value", "baseline", "ratio", "target", "result"};
  std::array<size_t, 6> w{};
  auto widen = [&w](const Row& r) {
    const std::string* f[] = {&r.figure, &r.value, &r.baseline, &r.ratio, &r.target, &r.result};
    for (size_t i = 0; i < 6; ++i) w[i] = std::max(w[i], f[i]->size());
  };
  widen(head);
  for (const Row& r : rows) widen(r);
  auto line = [&w](const Row& r) {
    fmt::print("| {:<{}} | {:>{}} | {:>{}} | {:>{}} | {:<{}} | {:<{}} |\n", r.figure, w[0], r.value,
               w[1], r.baseline, w[2], r.ratio, w[3], r.target, w[4], r.result, w[5]);
  };
  line(head);
  fmt::print("|{}|{}|{}|{}|{}|{}|\n", std::string(w[0] + 2, '-'), std::string(w[1] + 2, '-'),
             std::string(w[2] + 2, '-'), std::string(w[3] + 2, '-'), std::string(w[4] + 2, '-'),
             std::string(w[5] + 2, '-'));
  for (const Row& r : rows) line(r);
}

// " (N errors)", or nothing for none.
inline std::string Errors(uint64_t n) { return n == 0 ? "" : fmt::format(" ({} errors)", n); }

class Report {
 public:
  // A figure with a target: value ÷ baseline compared with `limit` (≤ when `atMost`).
  // Errors of the measured side fail it whatever the ratio.
  void Target(std::string figure, double value, double baseline, const std::string& valueText,
              const std::string& baseText, bool atMost, double limit, uint64_t errors = 0) {
    double ratio = baseline > 0 ? value / baseline : 0;
    bool pass = errors == 0 && baseline > 0 && (atMost ? ratio <= limit : ratio >= limit);
    allPass_ = allPass_ && pass;
    rows_.push_back({std::move(figure), valueText + Errors(errors), baseText,
                     fmt::format("{:.2f}×", ratio),
                     fmt::format("{} {:.2f}×", atMost ? "≤" : "≥", limit), pass ? "PASS" : "FAIL"});
  }
  void Info(std::string figure, const std::string& value, const std::string& note = "") {
    rows_.push_back({std::move(figure), value, "", "", "", note});
  }
  void Verdict(std::string figure, const std::string& value, const std::string& baseline,
               const std::string& target, bool pass) {
    allPass_ = allPass_ && pass;
    rows_.push_back({std::move(figure), value, baseline, "", target, pass ? "PASS" : "FAIL"});
  }
  // A target whose measured side does not exist yet: shown, and not counted as met or missed.
  void Pending(std::string figure, const std::string& baseText, const std::string& target) {
    rows_.push_back({std::move(figure), "not wired yet", baseText, "", target, "-"});
  }
  bool allPass() const { return allPass_; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
  bool allPass_ = true;
};

}  // namespace qv::bench
