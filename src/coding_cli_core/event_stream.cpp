/*
 * Turns the broadcast's receive results into a plain optional event, retrying after lag, so an
 * empty result means only that the broadcast has closed.
 */
#include "coding_cli_core/event_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kelvo::coding_cli {

Task<std::optional<CliEvent>> CliEventStream::recv() {
  for (;;) {
    auto r = co_await rx_.recv();
    if (r) co_return std::move(*r);
    const auto& code = r.error().code;
    if (code == runtime::runtime_errc::lagged) continue;
    if (code == runtime::runtime_errc::closed) co_return std::nullopt;
    // Any other code, a cancelled wait included, leaves as an exception and is not mistaken for
    // the end.
    throw boost::system::system_error(code);
  }
}

}  // namespace kelvo::coding_cli
