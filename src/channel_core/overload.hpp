#pragma once
// A visitor made of lambdas, for std::visit over the channel variants.
namespace kelvo::channel_core {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace kelvo::channel_core
