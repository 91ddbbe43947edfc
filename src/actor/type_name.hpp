#pragma once
// The stable name of a message or actor type, as dead-letter reports and spawn notices show it.
// A type names itself with a static member
//   static constexpr std::string_view type_name = "kelvo_agents_host::actor::AgentHostMsg";
// and otherwise gets its fully qualified C++ name ("kelvo::host::AgentHostMsg").
#include <string>
#include <string_view>

namespace kelvo::actor {

namespace detail {
// The compiler's spelling of T, cut out of the function signature it prints.
template <class T>
std::string_view compiler_type_name() noexcept {
  std::string_view sig = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  auto start = sig.find(marker);
  if (start == std::string_view::npos) return sig;
  start += marker.size();
  auto end = sig.find_first_of(";]", start);
  return sig.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}
}  // namespace detail

template <class T>
std::string_view type_name() noexcept {
  if constexpr (requires { std::string_view(T::type_name); })
    return std::string_view(T::type_name);
  else
    return detail::compiler_type_name<T>();
}

}  // namespace kelvo::actor
