/*
 * Runs numbered tasks on the calling thread and its helper threads, which draw indexes from one
 * shared counter until it reaches count.
 */
#include "src/app/handler/clientui/gather.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace clientui {

void Gather(std::size_t count, const std::function<void(std::size_t)>& task, std::size_t parallel) {
  if (count == 0) return;
  // Three tasks with parallel 8 use three threads, and a parallel of 0 becomes 1.
  parallel = std::clamp<std::size_t>(parallel, 1, count);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  if (parallel == 1) {
    worker();
    return;
  }
  std::vector<std::jthread> helpers;
  helpers.reserve(parallel - 1);
  for (std::size_t k = 1; k < parallel; ++k) helpers.emplace_back(worker);
  worker();
}  // the helpers join here

}  // namespace clientui
