#pragma once
// Every time bound of the crossings between threads, in one place: how long something may go on
// before another thread steps in, and the one spin (idle_spin.hpp), which runs only while a
// processor would sit idle. docs/binding-layer.md has the table of who waits for what.
#include <chrono>
#include <cstddef>

namespace kelvo::runtime {

// A lane job (a guest call) that has run this long while others wait behind it loses the lane:
// a pool thread takes the queue on, so that a guest that blocks delays the calls behind it by
// this much at most. Time spent waiting for the lane's shared resource (the interpreter lock)
// does not count.
inline constexpr std::chrono::microseconds kLaneOverrun{500};

// When every worker of a runtime has been away from its event loop this long (running a guest
// call at its base, or blocked in a synchronous interface), another worker is started, so that
// guests that block never stall the runtime. A worker that comes back to a runtime with more
// workers than it was built with leaves, unless every other one is away.
inline constexpr std::chrono::microseconds kStallBound{1000};

// How long a fork waits at most for the runtimes' workers to reach a quiet point. Idle workers
// get there within a millisecond; on a machine loaded far past its cores a wake-up can take
// tens of milliseconds. Only a worker stuck inside a handler makes a fork wait this long.
inline constexpr std::chrono::milliseconds kForkQuietBound{200};

// How long the loop's thread, awaiting work it has just started that runs without a wait yet,
// waits for the answer (asleep, woken by the answer) before it goes back to its selector: long
// enough for a worker's wake-up and a few quick guest calls.
inline constexpr std::chrono::microseconds kPromptWait{150};

// How long a task whose awaits of engine calls return without suspending (settled by the prompt
// wait) goes on before one of them gives its event loop a pass first: the longest its timers,
// I/O and other tasks wait for back-to-back awaits.
inline constexpr std::chrono::microseconds kLoopPassEvery{500};

// How long a worker of the asyncio bridge that ran out of work looks for the next handler
// before it sleeps (idle_spin.hpp): long enough for the loop's thread to settle an answer and
// start the next awaitable, which then needs no wake-up. Only while a processor is idle.
inline constexpr std::chrono::microseconds kWorkerSpin{100};

// A spin's offer of its processor that takes this long was taken by another thread: the
// machine has no idle processor, and the process spins no more for kSpinBackoff.
inline constexpr std::chrono::microseconds kSpinYieldTaken{1000};
inline constexpr std::chrono::milliseconds kSpinBackoff{500};

// How many rounds of steps a task posts for itself the thread that finished its guest call runs
// inline (InlineTaskScope, locals_executor.hpp) before it leaves the rest to the task's runtime:
// enough for a task to reach its next wait, few enough that one that keeps posting itself on
// never holds the thread.
inline constexpr int kCarryOnRounds = 8;

// Idle pool threads retire after this long, and so do the runtime workers started for workers
// that were away (the workers' idle wait is bounded by it, so that they look).
inline constexpr std::chrono::seconds kPoolKeepAlive{10};

// A look of the stall watch that failed (out of memory) is tried again this much later rather
// than forgotten, which would leave a stall unwatched.
inline constexpr std::chrono::milliseconds kStallLookRetry{10};

// How often a synchronous method waiting on the main thread wakes to run signal handlers
// (Ctrl-C).
inline constexpr std::chrono::milliseconds kSignalCheck{40};

// How long the interpreter's exit waits for native threads inside binding code to leave it.
inline constexpr std::chrono::milliseconds kShutdownWait{2000};

// How long the exit waits for the HTTP engine's thread to leave curl (its exit gate,
// stt_remote_core/http_client.cpp): a thread stuck there must not hang the exit.
inline constexpr std::chrono::seconds kExitBound{1};

// The guest pool: the most threads it runs at once, and the count past which it warns.
inline constexpr std::size_t kGuestPoolThreadLimit = 2048;
inline constexpr std::size_t kGuestPoolWarnAbove = 256;

}  // namespace kelvo::runtime
