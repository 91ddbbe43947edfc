#pragma once
// Living through fork(). The child of a multi-threaded process has only the thread that
// forked: none of the runtimes' or pools' threads, and any lock one of them held stays held.
// So the child sets the process-wide runtimes and pools aside (leaked, never touched again)
// and starts new ones on first use; every component that keeps such state registers a reset.
#include <cstdint>

namespace kelvo::runtime {

// Runs `reset` in the child right after fork(), before fork returns there, after the resets
// registered before it. It must only drop or replace state: no thread, no lock the parent
// could have held, no waiting.
void on_fork_child(void (*reset)());

// How many forks separate this process from the one that loaded the library (0 there).
std::uint64_t fork_generation() noexcept;

}  // namespace kelvo::runtime
