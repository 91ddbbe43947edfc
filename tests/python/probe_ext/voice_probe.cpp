// Probes of the realtime voice bindings: the realtime backends pointed at a loopback WebSocket
// server of the test (the factories always reach the public services), that server itself,
// and guest registration under any kind.
#include <map>
#include <memory>
#include <mutex>

#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/guest/registry.hpp"
#include "py/tts_classes.hpp"
#include "speech_support/fake_ws_server.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_elevenlabs/convai_session.hpp"
#include "tts_runtime_gemini_live/runner.hpp"
#include "tts_runtime_openai_realtime/runner.hpp"

namespace kelvo::py {

namespace {

// The ElevenLabs backend with its conversational sessions, for the conversation tests.
class ConvaiBackend final : public tts_core::TextToSpeech {
 public:
  // Takes the configuration by value and moves it into `config_`, which the const methods then
  // only read.
  explicit ConvaiBackend(tts_runtime_elevenlabs::ElevenLabsConfig c) : config_(std::move(c)) {}
  const tts_core::Capabilities& capabilities() const override { return tts_core::elevenlabs_capabilities(); }
  tts_core::TtsBackendKind backend_kind() const override {
    return tts_core::TtsBackendKind::of(tts_core::TtsBackendKind::Family::ElevenLabs);
  }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Hybrid; }
  // Neither synthesis call does any work: both finish at once with an unsupported error, so a test
  // gets speech from this backend only through `open_realtime`.
  Task<stt_core::SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest) const override {
    co_return stt_core::SttError::unsupported("probe");
  }
  Task<stt_core::SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest) const override {
    co_return stt_core::SttError::unsupported("probe");
  }
  // Not a coroutine itself, unlike the two methods above: it returns the task made by
  // `open_convai_session` directly.
  Task<stt_core::SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override {
    return tts_runtime_elevenlabs::open_convai_session(config_, std::move(options));
  }

 private:
  tts_runtime_elevenlabs::ElevenLabsConfig config_;
};

// An entry's position here is the index given to `a.get` below (0 kind, 1 ws_url, 2 api_key), so
// reordering the table changes which argument each read returns.
constexpr Param kRealtimeParams[] = {{"kind"}, {"ws_url"}, {"api_key"}};
// A TextToSpeech for "gemini_live", "openai_realtime" or "elevenlabs_convai" whose endpoint is
// `ws_url`.
Ref fn_realtime_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("realtime_backend", kRealtimeParams, args, nargs, kwnames);
  const std::string kind = a.get<std::string>(0);
  std::string url = a.get<std::string>(1);
  auto key = stt_remote_core::ApiKeySource::parse(a.get<std::string>(2));
  if (kind == "gemini_live") {
    // Starts from the backend's defaults and replaces only the address and the key, so every other
    // setting stays what the runner would normally use. The other two branches work the same way,
    // except that the last also sets an agent id.
    auto c = tts_runtime_gemini_live::GeminiLiveConfig::defaults();
    c.ws_base = std::move(url);
    c.api_key = std::move(key);
    return new_instance(TtsBackendHandle{std::make_shared<tts_runtime_gemini_live::GeminiLiveRunner>(std::move(c))});
  }
  if (kind == "openai_realtime") {
    auto c = tts_runtime_openai_realtime::OpenAiRealtimeConfig::defaults();
    c.endpoint = std::move(url);
    c.api_key = std::move(key);
    return new_instance(
        TtsBackendHandle{std::make_shared<tts_runtime_openai_realtime::OpenAiRealtimeRunner>(std::move(c))});
  }
  // Reached by elimination: `kind` is compared only with the two names above, and whatever else is
  // passed ends here.
  auto c = tts_runtime_elevenlabs::ElevenLabsConfig::defaults();
  c.convai_base = std::move(url);
  c.api_key = std::move(key);
  c.agent_id = "probe-agent";
  return new_instance(TtsBackendHandle{std::make_shared<ConvaiBackend>(std::move(c))});
}

// Loopback WebSocket servers by number: each reads `after` frames, sends its replies, then
// reads until the client closes; every frame it read is kept.
struct ScriptedServer {
  std::mutex m;
  std::vector<std::string> frames;
  std::unique_ptr<testing::FakeWsServer> server;
};
// Guards both `servers` and `next_server`. It is separate from each server's own `m`, so recording
// a frame never waits on the table.
std::mutex servers_m;
std::map<long, std::shared_ptr<ScriptedServer>> servers;
long next_server = 0;

// Returns a shared pointer, so the caller's `ScriptedServer` object outlives the lock and the
// removal of its table entry. An unknown or already stopped id raises KeyError.
std::shared_ptr<ScriptedServer> server_of(long id) {
  std::lock_guard lock(servers_m);
  auto it = servers.find(id);
  if (it == servers.end()) raise(PyExc_KeyError, "no such server");
  return it->second;
}

constexpr Param kServerParams[] = {{"replies"}, opt("after")};
Ref fn_ws_server_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ws_server_start", kServerParams, args, nargs, kwnames);
  auto replies = a.get<std::vector<std::string>>(0);
  const auto after = a.get_or<std::size_t>(1, 1);
  auto s = std::make_shared<ScriptedServer>();
  // The `ScriptedServer` owns the server, which holds the handler and through it `record`. A
  // strong pointer captured here would close that cycle and the object would never be freed.
  std::weak_ptr<ScriptedServer> weak = s;
  auto record = [weak](const testing::WsFrame& f) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->m);
      // Binary frames keep their place in the order, but their bytes are replaced by this marker.
      s->frames.push_back(f.text ? f.data : "<binary>");
    }
  };
  // Captures by copy because the handler runs after this call has returned.
  s->server = std::make_unique<testing::FakeWsServer>([replies, after, record](testing::WsPeer& peer) {
    for (std::size_t i = 0; i < after; ++i) {
      auto f = peer.read();
      // A client that leaves early gets no replies: with `after` = 2 and one frame sent, that
      // frame is kept and the session ends here. With `after` = 0 the loop is skipped and the
      // replies go out first.
      if (!f) return;
      record(*f);
    }
    for (const auto& r : replies) peer.send_text(r);
    while (auto f = peer.read()) record(*f);
  });
  std::lock_guard lock(servers_m);
  // Ids start at 1 and are not reused after a stop, so an old id cannot reach a newer server.
  const long id = ++next_server;
  servers[id] = s;
  return to_py(static_cast<std::int64_t>(id));
}

constexpr Param kIdParam[] = {{"server"}};
Ref fn_ws_server_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ws_server_url", kIdParam, args, nargs, kwnames);
  return to_py_str(server_of(a.get<long>(0))->server->url("/live"));
}
// The frames read so far, once `sessions` sessions have ended (or after five seconds).
constexpr Param kFramesParams[] = {{"server"}, opt("sessions")};
Ref fn_ws_server_frames(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ws_server_frames", kFramesParams, args, nargs, kwnames);
  auto s = server_of(a.get<long>(0));
  const auto sessions = a.get_or<std::size_t>(1, 0);
  {
    WithoutGil nogil;
    // Waits before taking `s->m`, since the handler needs that mutex to record the frames being
    // waited for. The result is dropped, so a timeout still returns what has arrived; `sessions` =
    // 0 does not wait.
    if (sessions > 0) (void)s->server->wait_for_finished(sessions);
  }
  std::lock_guard lock(s->m);
  return to_py(s->frames);
}
// Gives the request target of the latest handshake, or None while no client has connected.
Ref fn_ws_server_target(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ws_server_target", kIdParam, args, nargs, kwnames);
  auto hs = server_of(a.get<long>(0))->server->handshakes();
  if (hs.empty()) return Ref::borrow(Py_None);
  return to_py_str(hs.back().target);
}
// An unknown id returns None instead of raising KeyError, so stopping the same server twice is
// harmless.
Ref fn_ws_server_stop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ws_server_stop", kIdParam, args, nargs, kwnames);
  std::shared_ptr<ScriptedServer> s;
  {
    std::lock_guard lock(servers_m);
    auto it = servers.find(a.get<long>(0));
    if (it == servers.end()) return Ref::borrow(Py_None);
    // Moved out of the table so that the server is torn down after `servers_m` is released, and
    // other servers stay reachable meanwhile.
    s = std::move(it->second);
    servers.erase(it);
  }
  WithoutGil nogil;
  s->server.reset();
  return Ref::borrow(Py_None);
}

constexpr Param kRegisterParams[] = {{"kind"}, {"key"}, {"target"}};
// Registers `target` under (kind, key) as given, for kinds no registration function names.
Ref fn_register_guest_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("register_guest_raw", kRegisterParams, args, nargs, kwnames);
  guest::register_guest_factory(a.get<std::string>(0), a.get<std::string>(1), GuestRef(a[2]));
  return Ref::borrow(Py_None);
}

}  // namespace

// The signature strings repeat defaults that the functions apply themselves through `get_or`
// (`after` 1, `sessions` 0), so a changed default must be edited in both places.
void add_voice_probes(Module& m) {
  m.add_function(function<fn_realtime_backend>("realtime_backend", "(kind, ws_url, api_key)"));
  m.add_function(function<fn_ws_server_start>("ws_server_start", "(replies, after=1)"));
  m.add_function(function<fn_ws_server_url>("ws_server_url", "(server)"));
  m.add_function(function<fn_ws_server_frames>("ws_server_frames", "(server, sessions=0)"));
  m.add_function(function<fn_ws_server_target>("ws_server_target", "(server)"));
  m.add_function(function<fn_ws_server_stop>("ws_server_stop", "(server)"));
  m.add_function(function<fn_register_guest_raw>("register_guest_raw", "(kind, key, target)"));
}

}  // namespace kelvo::py
