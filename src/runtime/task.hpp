#pragma once
// The one asynchronous operation type of the tree.
#include <boost/asio/awaitable.hpp>

namespace kelvo {

// A lazily started coroutine; cancelling it (Asio cancellation slots) is how a pending
// operation is dropped.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace kelvo
