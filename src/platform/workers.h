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

// Threads that compute (>= 1): ParallelFor runs on this many, the calling thread among them;
// ParallelOrdered computes on this many pool threads while the calling thread consumes.
int WorkerCount();
int AllowedProcessorCount();  // processors in the affinity mask (>= 1)
// 0 returns to the default (RG_THREADS, else the allowed processors). Call before any work runs.
void SetWorkerCount(int count);

// Runs body(i) for every i in [0, count), each exactly once, on up to WorkerCount() threads (the
// caller's among them), and returns when all have finished. body must not poll, write files or
// touch ResultState.
//
// One computation holds the pool at a time. A ParallelFor or ParallelOrdered called from inside
// one (from a body, a compute or a consume) runs inline on the thread that calls it, so a
// consumer that needs a loop of its own cannot wait for the pool it is holding.
void ParallelFor(int64_t count, const std::function<void(int64_t)>& body);

// Computes items [0, count) on WorkerCount() pool threads, never more than `window` items ahead
// of the one being consumed (the items from it on: `window` slots in use), and calls consume(i)
// on the calling thread in increasing i, each after compute(i) has finished. The consumer may
// poll, write files and end the process. compute(i) may use slot i % window of storage the caller
// owns. With one worker, or a window of 1: compute(0), consume(0), compute(1), ... on the caller.
// A window of W + 1 keeps W workers busy only while items finish in order; each slot beyond that
// lets a worker that is done early take a further item instead of waiting for the consumer.
void ParallelOrdered(int64_t count, int64_t window, const std::function<void(int64_t)>& compute,
                     const std::function<void(int64_t)>& consume);

// EndProcess calls this: the pool threads finish the item they hold and take no further one for
// the computation in progress; its caller computes the items left itself, so a loop never
// returns with an item not done. The next computation starts with the whole pool again.
void StopWorkers();

}  // namespace rg
