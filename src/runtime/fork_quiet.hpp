#pragma once
// Forking at a quiet point. A thread of the engine caught inside a lock that has no fork handler
// (a sanitizer's allocator, the interpreter's list of thread states, a library's own) leaves it
// locked for ever in the child, whose first allocation or thread start then hangs. So a fork
// waits, with a bound (kForkQuietBound), until every thread of the engine is quiet or held:
// - quiet: inside a ForkQuiet section (waiting for the interpreter lock, which the forking
//   thread holds through fork(), or for work);
// - held: waiting in the fork's hold until the parent has come back from fork(). Runtime
//   workers are asked to hold by a handler posted to their loop; every other thread holds
//   where it leaves a quiet section or starts, while a fork is being prepared.
// The engine's threads are the runtime workers, the blocking pools' threads and the stall
// watch. Each registers itself (EngineThread) for its lifetime; one being started counts from
// before its creation (announce_engine_thread) until it has registered.
#include <atomic>

namespace boost::asio {
class io_context;
}

namespace kelvo::runtime {

// One engine thread's entry, linked into the registry without allocating: a thread that
// registers while a fork is being prepared must not allocate.
struct EngineThreadRecord {
  boost::asio::io_context* loop = nullptr;  // a runtime worker's
  std::atomic<bool> quiet{false};
  bool held = false;  // under the registry's lock
  EngineThreadRecord* prev = nullptr;
  EngineThreadRecord* next = nullptr;
  const void* registry = nullptr;  // the one it is linked in (a forked child starts a new one)
};

// Registers the calling thread as one of the engine's while it lasts, and holds it at once
// while a fork is being prepared. `loop`: a runtime worker's event loop, to which a fork posts
// the request to hold. `announced`: the thread's creator called announce_engine_thread for it.
class EngineThread {
 public:
  EngineThread(boost::asio::io_context* loop, bool announced);
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Call as the thread ends normally, while it is still registered: runs what was set with
  // on_engine_thread_end (it lets go of the thread's Python state).
  void ending();

 private:
  EngineThreadRecord record_;
};

// Before starting an engine thread: a fork waits for it until it has registered. Call
// engine_thread_not_started when creating it failed.
void announce_engine_thread();
void engine_thread_not_started();

// What an engine thread does last, while a fork still waits for it (set once, by the binding
// layer): giving up state that takes locks a child may need.
void on_engine_thread_end(void (*end)());

// On an engine thread between two pieces of work (a pool thread between jobs): holds while a
// fork is being prepared. Elsewhere it does nothing.
void fork_hold_point();

// While it lasts on an engine thread, a fork does not wait for the thread; when it ends while a
// fork is being prepared, the thread holds until the fork is over. Elsewhere (any other
// thread, or nested in another) it does nothing. Scope it to the wait itself: nothing in it may
// allocate or take a lock other than the one waited for, unless it holds the interpreter lock.
class ForkQuiet {
 public:
  ForkQuiet() noexcept;
  ~ForkQuiet();
  ForkQuiet(const ForkQuiet&) = delete;
  ForkQuiet& operator=(const ForkQuiet&) = delete;

 private:
  EngineThreadRecord* record_;
};

}  // namespace kelvo::runtime
