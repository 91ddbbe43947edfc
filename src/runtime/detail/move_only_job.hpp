#pragma once
// A move-only nullary job: the one type erasure of the kit for work handed to another place
// (a pool thread, the end of an inline scope).
#include <memory>
#include <utility>

namespace kelvo::runtime::detail {

class MoveOnlyJob {
 public:
  MoveOnlyJob() = default;
  template <class F>
  explicit MoveOnlyJob(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace kelvo::runtime::detail
