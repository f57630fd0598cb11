// One bounded parallel gather over a request's packages: task(i) runs once for every index,
// at most `parallel` at a time, and Gather returns when every task has ended. Each task writes
// only its own slot of a table the caller sized beforehand, so the caller reads the results in
// its own order without locks. The calling thread runs tasks too.
#pragma once

#include <cstddef>
#include <functional>

namespace clientui {

// The most node calls one request has open at a time.
inline constexpr std::size_t kMaxParallelNodeCalls = 8;

void Gather(std::size_t count, const std::function<void(std::size_t)>& task,
            std::size_t parallel = kMaxParallelNodeCalls);

}  // namespace clientui
