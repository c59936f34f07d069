#pragma once
// A console reporter that, after the table, prints our fastest time over the
// peer's for each case: runs named BM_LoadFile are ours, the others the
// peer's; a run belongs to the case whose name it contains (the longest).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tintavo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::vector<std::string> cases, std::string peer, double target)
      : cases_(std::move(cases)), peer_(std::move(peer)), target_(target) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "min") continue;
      const std::string name = run.benchmark_name();
      std::string which;
      for (const std::string& c : cases_)
        if (name.find(c) != std::string::npos && c.size() > which.size()) which = c;
      if (which.empty()) continue;
      Times& t = name.find("BM_LoadFile") != std::string::npos ? ours_[which] : peers_[which];
      t.Real = run.GetAdjustedRealTime();
      t.Cpu = run.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string& c : cases_) {
      const auto ours = ours_.find(c);
      const auto peer = peers_.find(c);
      if (ours == ours_.end() || peer == peers_.end() || peer->second.Cpu <= 0 || peer->second.Real <= 0) continue;
      std::printf(
          "ratio %s (fastest runs): LoadFile %.2f ms CPU / %.2f ms wall, %s %.2f ms CPU / %.2f ms wall"
          " -> CPU %.3f, wall %.3f (target <= %.2f)\n",
          c.c_str(), ours->second.Cpu, ours->second.Real, peer_.c_str(), peer->second.Cpu, peer->second.Real,
          ours->second.Cpu / peer->second.Cpu, ours->second.Real / peer->second.Real, target_);
    }
  }

 private:
  struct Times {
    double Real = 0;
    double Cpu = 0;
  };
  std::vector<std::string> cases_;
  std::string peer_;
  double target_;
  std::map<std::string, Times> ours_;
  std::map<std::string, Times> peers_;
};

}  // namespace tintavo::bench
