#include "runtime/fork.hpp"

#include <pthread.h>

#include <atomic>

namespace kelvo::runtime {
namespace {

std::atomic<std::uint64_t> generation{0};

void count_fork() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void on_fork_child(void (*reset)()) {
  static const bool counting = [] { return pthread_atfork(nullptr, nullptr, &count_fork) == 0; }();
  (void)counting;
  (void)pthread_atfork(nullptr, nullptr, reset);
}

void on_fork_prepare(void (*prepare)()) { (void)pthread_atfork(prepare, nullptr, nullptr); }

void on_fork_parent(void (*resume)()) { (void)pthread_atfork(nullptr, resume, nullptr); }

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

}  // namespace kelvo::runtime
