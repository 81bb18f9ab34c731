#pragma once
// The jobs a pool was handed, held weakly: shut-down reaches every one that is
// still alive (running, or queued with its owner still holding it) without
// the list keeping finished ones. Not synchronised: its owner's lock guards it.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

template <class Job>
class LiveJobs {
 public:
  void add(const std::shared_ptr<Job>& job) {
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                               [](const std::weak_ptr<Job>& w) { return w.expired(); }),
                jobs_.end());
    jobs_.push_back(job);
  }

  // The jobs still alive; the list is empty afterwards.
  std::vector<std::shared_ptr<Job>> takeAll() {
    std::vector<std::shared_ptr<Job>> live;
    for (auto& w : jobs_) {
      if (auto job = w.lock()) live.push_back(std::move(job));
    }
    jobs_.clear();
    return live;
  }

 private:
  std::vector<std::weak_ptr<Job>> jobs_;
};
