#pragma once
// Worker threads for pure computation. The main thread keeps every file operation and every
// cancel poll; workers only compute into memory the caller owns. Results must not depend on the
// number of workers: callers split work into pieces whose outcome is independent of who computes
// them and of the order they finish in.
//
// The worker count is the number of processors this process may run on (sched_getaffinity, so
// taskset and container limits count), overridden by RG_THREADS in the environment or by
// SetWorkerCount. With a count of 1 no thread is ever started: everything runs inline.
#include <cstdint>
#include <functional>

namespace rg {

int WorkerCount();            // threads a computation may use, the calling thread included (>= 1)
int AllowedProcessorCount();  // processors in the affinity mask (>= 1)
// 0 returns to the default (RG_THREADS, else the allowed processors). Call before any work runs.
void SetWorkerCount(int count);

// Runs body(i) for every i in [0, count), each exactly once, on up to WorkerCount() threads (the
// caller's among them), and returns when all have finished. A call made from inside a worker runs
// inline. body must not poll, write files or touch ResultState.
void ParallelFor(int64_t count, const std::function<void(int64_t)>& body);

// Computes items [0, count) on the workers, never more than `window` items ahead of the one being
// consumed, and calls consume(i) on the calling thread in increasing i, each after compute(i) has
// finished. The consumer may poll, write files and end the process. compute(i) may use slot
// i % window of storage the caller owns. With one worker: compute(0), consume(0), compute(1), ...
void ParallelOrdered(int64_t count, int64_t window, const std::function<void(int64_t)>& compute,
                     const std::function<void(int64_t)>& consume);

// EndProcess calls this: workers finish the item they hold and take no further one.
void StopWorkers();

}  // namespace rg
