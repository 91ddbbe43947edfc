#pragma once
// A fork waits, with a bound, for every runtime worker to reach a quiet point (runtime.cpp).
// A worker that waits for the interpreter lock, which the forking thread holds through fork(),
// or that is blocked waiting for work that needs it, cannot get there before the fork is over;
// it holds no lock of ours meanwhile, so the fork need not wait for it.
namespace kelvo::runtime {

struct WorkerRecord;

// While it lasts on a runtime worker, a fork does not wait for the worker. Elsewhere (any
// other thread, or nested in another) it does nothing. Scope it to the wait itself.
class ForkQuiet {
 public:
  ForkQuiet() noexcept;
  ~ForkQuiet();
  ForkQuiet(const ForkQuiet&) = delete;
  ForkQuiet& operator=(const ForkQuiet&) = delete;

 private:
  WorkerRecord* record_;
};

}  // namespace kelvo::runtime
