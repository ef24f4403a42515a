// One small pool of worker threads, started on first use and kept for the life of the process.
#include "platform/workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace rg {
namespace {

std::atomic<int> RequestedCount{0};
// Set by StopWorkers: the pool threads take no further item of the computation in progress.
// Cleared when the next computation starts (EndProcess never lets one start).
std::atomic<bool> Stopping{false};
// The thread runs inside a computation (a pool thread, or a caller computing or consuming): a
// parallel loop it starts runs inline.
thread_local bool InsideWorker = false;

int EnvironmentCount() {
  const char* text = std::getenv("RG_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) return 0;
  return static_cast<int>(std::min<long>(value, 256));
}

// The pool: threads wait for a generation number to change, then each runs the current task once.
struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::vector<std::thread> threads;
  const std::function<void()>* task = nullptr;
  uint64_t generation = 0;
  int wanted = 0;   // workers that may still take part in the current task
  int joined = 0;   // workers that took the current task
  int running = 0;  // workers that took it and are still inside it

  void Grow(int count) {
    while (static_cast<int>(threads.size()) < count) {
      threads.emplace_back([this] { Loop(); });
    }
  }

  void Loop() {
    InsideWorker = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return generation != seen && joined < wanted; });
      seen = generation;
      ++joined;
      ++running;
      const std::function<void()>* current = task;
      lock.unlock();
      (*current)();
      lock.lock();
      if (--running == 0) done.notify_all();
    }
  }

  // Starts `helpers` pool threads on run (the caller runs it too and then calls Finish).
  void Start(const std::function<void()>& run, int helpers) {
    std::unique_lock<std::mutex> lock(mutex);
    Grow(helpers);
    task = &run;
    wanted = helpers;
    joined = 0;
    running = 0;
    ++generation;
    wake.notify_all();
  }

  // Waits for the workers that took the task. One that has not woken up by now is not waited
  // for: the caller has finished the work itself, so the door is closed behind the others.
  void Finish() {
    std::unique_lock<std::mutex> lock(mutex);
    wanted = joined;
    done.wait(lock, [&] { return running == 0; });
    task = nullptr;
  }
};

Pool& ThePool() {
  // Never destroyed: the process ends with _Exit or exit while threads may still wait.
  static Pool* pool = new Pool;
  return *pool;
}

std::mutex PoolUse;  // one parallel computation at a time

}  // namespace

int AllowedProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 ? static_cast<int>(n) : 1;
}

int WorkerCount() {
  int requested = RequestedCount.load();
  if (requested >= 1) return requested;
  static const int defaultCount = [] {
    int env = EnvironmentCount();
    return env >= 1 ? env : std::min(AllowedProcessorCount(), 64);
  }();
  return defaultCount;
}

void SetWorkerCount(int count) { RequestedCount.store(count < 0 ? 0 : std::min(count, 256)); }

void StopWorkers() { Stopping.store(true); }

void ParallelFor(int64_t count, const std::function<void(int64_t)>& body) {
  if (count <= 0) return;
  int workers = WorkerCount();
  if (workers <= 1 || count == 1 || InsideWorker) {
    for (int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::lock_guard<std::mutex> use(PoolUse);
  Stopping.store(false);
  std::atomic<int64_t> next{0};
  // The pool threads leave on a stop; the caller takes every item they leave.
  auto take = [&](bool poolThread) {
    for (;;) {
      if (poolThread && Stopping.load(std::memory_order_relaxed)) return;
      int64_t i = next.fetch_add(1);
      if (i >= count) return;
      body(i);
    }
  };
  const std::function<void()> run = [&] { take(true); };
  int helpers = static_cast<int>(std::min<int64_t>(workers - 1, count - 1));
  Pool& pool = ThePool();
  pool.Start(run, helpers);
  InsideWorker = true;
  take(false);
  InsideWorker = false;
  pool.Finish();
}

void ParallelOrdered(int64_t count, int64_t window, const std::function<void(int64_t)>& compute,
                     const std::function<void(int64_t)>& consume) {
  if (count <= 0) return;
  if (window < 1) window = 1;
  int workers = WorkerCount();
  if (workers <= 1 || count == 1 || window == 1 || InsideWorker) {
    for (int64_t i = 0; i < count; ++i) {
      compute(i);
      consume(i);
    }
    return;
  }
  std::lock_guard<std::mutex> use(PoolUse);
  Stopping.store(false);
  std::mutex m;
  // Workers wait for an item to become claimable, the consumer for the item it takes next: two
  // conditions, so that each change wakes one thread that can act on it rather than all.
  std::condition_variable claimable, finished;
  int64_t claimed = 0;      // next item to hand out
  int64_t consumed = 0;     // items the consumer has finished
  int64_t waitingFor = -1;  // item the consumer waits for, -1 none
  std::vector<uint8_t> ready(static_cast<size_t>(window), 0);
  bool abandon = false;  // the consumer left early (it never does unless the process ends)

  const std::function<void()> run = [&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      claimable.wait(lock, [&] {
        return abandon || claimed >= count || claimed < consumed + window ||
               Stopping.load(std::memory_order_relaxed);
      });
      if (abandon || claimed >= count) return;
      if (Stopping.load(std::memory_order_relaxed)) {
        finished.notify_one();  // the consumer may now have to compute its item itself
        return;
      }
      int64_t i = claimed++;
      lock.unlock();
      compute(i);
      lock.lock();
      ready[static_cast<size_t>(i % window)] = 1;
      if (waitingFor == i) finished.notify_one();
    }
  };
  // The caller consumes; every pool thread computes. After a stop the caller computes each item
  // that no pool thread took before it consumes it.
  int helpers = static_cast<int>(std::min<int64_t>(workers, count));
  Pool& pool = ThePool();
  pool.Start(run, helpers);
  InsideWorker = true;
  for (int64_t i = 0; i < count; ++i) {
    bool computeHere = false;
    {
      std::unique_lock<std::mutex> lock(m);
      waitingFor = i;
      finished.wait(lock, [&] {
        return ready[static_cast<size_t>(i % window)] != 0 ||
               (claimed <= i && Stopping.load(std::memory_order_relaxed));
      });
      waitingFor = -1;
      if (ready[static_cast<size_t>(i % window)] == 0) {
        claimed = i + 1;
        computeHere = true;
      }
    }
    if (computeHere) compute(i);
    consume(i);
    {
      std::lock_guard<std::mutex> lock(m);
      ready[static_cast<size_t>(i % window)] = 0;
      ++consumed;
    }
    claimable.notify_one();
  }
  InsideWorker = false;
  {
    std::lock_guard<std::mutex> lock(m);
    abandon = true;
  }
  claimable.notify_all();
  pool.Finish();
}

}  // namespace rg
