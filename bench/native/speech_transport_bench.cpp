// The shared HTTP client against a loopback server on one kept-alive connection: requests per
// second, for a small reply and for a 256 KiB one.
#include <benchmark/benchmark.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "speech_support/fake_http_server.hpp"
#include "stt_remote_core/http_client.hpp"

namespace {

using namespace kelvo;
using stt_remote_core::HttpClient;
using stt_remote_core::HttpRequest;

// Sends the requests strictly one after another, reading each body to its end before the next send
// so the connection is free for reuse. A failed send or read throws, so no partial byte count is
// returned.
Task<std::size_t> fetch_n(HttpClient client, std::string url, int n) {
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    // The request is moved into send, so each turn builds a new one and copies url, which later
    // turns still need.
    HttpRequest req;
    req.url = url;
    auto resp = co_await client.send(std::move(req));
    if (!resp) throw std::runtime_error(resp.error().message);
    auto body = co_await resp->read_all();
    if (!body) throw std::runtime_error(body.error().message);
    bytes += body->size();
  }
  co_return bytes;
}

void BM_KeepAliveRequests(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  // The handler holds body by reference, so body must be declared before server and outlive it.
  testing::FakeHttpServer server([&body](const testing::HttpExchange&) { return testing::Reply::text(200, body); });
  HttpClient client = HttpClient::build({}).value();
  auto& rt = runtime::Runtime::named("kelvo-bench", 2);
  constexpr int kBatch = 100;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = runtime::block_on(rt, fetch_n(client, server.url("/v1/listen"), kBatch));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    bytes += *r;
  }
  // One iteration is a batch of 100 requests, so 5 iterations count as 500 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["connections"] = static_cast<double>(server.connection_count());
}
// Rates use wall time because the calling thread mostly waits in block_on, which its CPU time
// would miss.
BENCHMARK(BM_KeepAliveRequests)->Arg(64)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
