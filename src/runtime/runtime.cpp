#include "runtime/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/forced_unwind.hpp"
#include "runtime/fork.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::runtime {
namespace {

thread_local Runtime* tl_driving = nullptr;

// Every live runtime by its event loop, for Runtime::owning. Leaked on purpose, like the
// named runtimes: workers may still look up while static destructors run. A forked child
// starts an empty one: the parent's runtimes have no threads there, and a parent thread may
// have held the lock when the fork happened.
struct Live {
  std::mutex m;
  std::map<const boost::asio::io_context*, Runtime*> by_context;
};
Live* live_runtimes = nullptr;
std::once_flag live_once;
void forget_live_runtimes() { live_runtimes = new Live; }
Live& live() {
  std::call_once(live_once, [] {
    live_runtimes = new Live;
    on_fork_child(&forget_live_runtimes);
  });
  return *live_runtimes;
}
void enlist(const boost::asio::io_context* ctx, Runtime* rt) {
  std::lock_guard lock(live().m);
  live().by_context[ctx] = rt;
}
void delist(const boost::asio::io_context* ctx) {
  std::lock_guard lock(live().m);
  live().by_context.erase(ctx);
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes plus the terminator.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned threads) : ctx(static_cast<int>(threads == 0 ? 1 : threads)) {}
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
};

namespace detail {
DrivingScope::DrivingScope(Runtime* rt) noexcept : previous_(tl_driving) { tl_driving = rt; }
DrivingScope::~DrivingScope() { tl_driving = previous_; }
}  // namespace detail

Runtime::Runtime(std::string name, unsigned threads)
    : name_(std::move(name)), threads_(threads == 0 ? 1 : threads), impl_(std::make_unique<Impl>(threads_)) {
  enlist(&impl_->ctx, this);
  impl_->work.emplace(impl_->ctx.get_executor());
  impl_->workers.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) {
    impl_->workers.emplace_back([this] {
      name_this_thread(name_);
      detail::DrivingScope driving(this);
      // Task bodies never throw into the loop (spawn catches), but a raw handler posted by
      // foreign code might; a worker must survive it.
      for (;;) {
        try {
          impl_->ctx.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kelvo runtime %s: handler threw: %s\n", name_.c_str(), e.what());
        } catch (...) {
          if (caught_forced_unwind()) throw;  // the thread is being ended: let the unwinding finish it
          std::fprintf(stderr, "kelvo runtime %s: handler threw\n", name_.c_str());
        }
      }
    });
  }
}

Runtime::Runtime(std::string name, SingleThreaded)
    : name_(std::move(name)), threads_(0), impl_(std::make_unique<Impl>(1)) {
  enlist(&impl_->ctx, this);
}

Runtime::~Runtime() {
  delist(&impl_->ctx);
  impl_->work.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // destroyed from one of its own tasks: cannot join itself
    else if (t.joinable())
      t.join();
  }
}

namespace {

// The process-wide runtimes. Leaked on purpose: worker threads may still run handlers while
// static destructors run. A forked child sets them aside (their threads are gone there, and
// their locks may be held) and starts new ones on first use.
struct NamedRuntimes {
  std::mutex mutex;
  std::map<std::string, Runtime*, std::less<>> runtimes;
};
NamedRuntimes* named_runtimes = nullptr;
std::once_flag named_once;

void forget_named_runtimes() { named_runtimes = new NamedRuntimes; }

NamedRuntimes& named() {
  std::call_once(named_once, [] {
    named_runtimes = new NamedRuntimes;
    on_fork_child(&forget_named_runtimes);
  });
  return *named_runtimes;
}

}  // namespace

Runtime& Runtime::named(std::string_view name, unsigned threads) {
  NamedRuntimes& all = kelvo::runtime::named();
  std::lock_guard lock(all.mutex);
  if (auto it = all.runtimes.find(name); it != all.runtimes.end()) return *it->second;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    auto* rt = new Runtime(std::string(name), threads);
    all.runtimes.emplace(std::string(name), rt);
    return *rt;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo: failed to start runtime %.*s: %s\n", static_cast<int>(name.size()),
                 name.data(), e.what());
    std::abort();
  }
}

std::unique_ptr<Runtime> Runtime::single_threaded(std::string name) {
  return std::unique_ptr<Runtime>(new Runtime(std::move(name), SingleThreaded{}));
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }
boost::asio::io_context& Runtime::context() noexcept { return impl_->ctx; }
bool Runtime::on_runtime_thread() const noexcept { return tl_driving == this; }
Runtime* Runtime::current() noexcept { return tl_driving; }

Runtime* Runtime::owning(const boost::asio::any_io_executor& ex) noexcept {
  const auto base = detail::base_executor(ex);
  const auto* loop = base.target<boost::asio::io_context::executor_type>();
  if (loop == nullptr) return nullptr;
  std::lock_guard lock(live().m);
  auto it = live().by_context.find(&loop->context());
  return it == live().by_context.end() ? nullptr : it->second;
}

}  // namespace kelvo::runtime
