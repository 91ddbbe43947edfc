/*
 * Keeps the broadcast channel's non-template code: throwing a receive error as an exception, and
 * choosing a ring size that sequence numbers can be masked into.
 */
#include "runtime/broadcast.hpp"

#include <bit>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace kelvo::runtime::broadcast {

// Boost's result::value() calls this on a failed receive; the exception carries only the code, so
// `skipped` is lost.
void throw_exception_from_error(const RecvError& e, const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(e.code), loc);
}

namespace detail {
boost::system::result<std::size_t> rounded_capacity(std::size_t requested) {
  if (requested == 0) return failed<boost::system::result<std::size_t>>(runtime_errc::capacity_zero);
  // Beyond this bit_ceil's result might not fit, which is undefined behaviour.
  if (requested > std::numeric_limits<std::size_t>::max() / 2) return failed<boost::system::result<std::size_t>>(runtime_errc::capacity_overflow);
  // For example 5 becomes 8, so the mask is 7 and item 9 lands in slot 1.
  return std::bit_ceil(requested);
}
}  // namespace detail

}  // namespace kelvo::runtime::broadcast
