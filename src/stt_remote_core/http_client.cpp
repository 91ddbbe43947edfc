#include "stt_remote_core/http_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/format.hpp"
#include "runtime/crossing_bounds.hpp"
#include "runtime/fork.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "stt_remote_core/secret.hpp"
#include "stt_remote_core/url.hpp"

namespace kelvo::stt_remote_core {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void throw_exception_from_error(const HttpError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

bool valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
      case '^': case '_': case '`': case '|': case '~': continue;
      default: return false;
    }
  }
  return true;
}

namespace {

bool token_char(unsigned char c) noexcept {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (alnum) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

bool plain_field(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c < 32 || c == 127 || c == '"') return false;
  }
  return true;
}

// "type/subtype" of tokens, then parameters that hold no control byte.
bool valid_media_type(std::string_view type) noexcept {
  std::size_t slash = type.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  std::size_t end = type.find(';');
  std::string_view essence = type.substr(0, end);
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  if (essence.size() <= slash + 1) return false;
  for (std::size_t i = 0; i < essence.size(); ++i) {
    if (i != slash && !token_char(static_cast<unsigned char>(essence[i]))) return false;
  }
  return end == std::string_view::npos || valid_header_value(type.substr(end));
}

}  // namespace

std::string form_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c < 32 || c == 127 || c == '"') {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> multipart_problem(const std::vector<MultipartPart>& parts) {
  for (const MultipartPart& p : parts) {
    if (!plain_field(p.name)) return "invalid part name " + text::debug_quote(p.name);
    if (p.content_type && !valid_media_type(*p.content_type)) return "invalid content type " + text::debug_quote(*p.content_type);
  }
  return std::nullopt;
}

namespace {

void wipe_sensitive(std::vector<HttpHeader>& headers) {
  for (HttpHeader& h : headers) {
    if (h.sensitive) secure_zero(h.value.data(), h.value.size());
  }
}

// Zeroes the sensitive header values of the request a call was given when the call ends.
struct WipeOnExit {
  HttpRequest& request;
  ~WipeOnExit() { wipe_sensitive(request.headers); }
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// At exit the TLS library frees its state (its clean-up is registered with atexit when it is first
// initialised, by Python's ssl module or by curl_global_init), while the HTTP thread may still be
// inside curl for a transfer a daemon thread asked for: a multipart boundary alone draws random
// bytes from it, through a lock already freed. So every step of the engine on the HTTP thread
// holds this gate (gated), and a handler registered with atexit right after curl_global_init
// (those run last first: before that clean-up) closes it for the rest of the process: it waits for
// the step under way, and the steps queued behind it stop the thread without touching curl. A
// forked child gets a gate of its own: a thread of the parent may have held this one.
std::timed_mutex* curl_gate = new std::timed_mutex;  // NOLINT: leaked on purpose, held at exit
// Set before the gate is taken: the mutex is not fair, and the HTTP thread, going from one
// queued step to the next, would take it again first.
std::atomic<bool> gate_closing{false};

void close_gate_at_exit() {
  gate_closing.store(true);
  (void)curl_gate->try_lock_for(runtime::kExitBound);
}

// Where the HTTP thread stays once the gate is closing, until the process is gone.
[[noreturn]] void stay_at_the_gate() {
  for (;;) ::pause();
}

// `step` as a handler that holds the gate while it runs, and while what it captured is released
// (a transfer's handles are freed through curl).
template <class Step>
auto gated(Step step) {
  return [step = std::move(step)](auto&&... args) mutable {
    if (gate_closing.load()) stay_at_the_gate();
    std::lock_guard held(*curl_gate);
    Step local = std::move(step);
    local(std::forward<decltype(args)>(args)...);
  };
}

// On a thread of its own, ended before this returns: the TLS library sets up state for the
// thread that initialises it, which it frees when that thread ends, and a caller's thread may
// end only while the process exits, racing the library's own clean-up at exit (see
// set_up_transfer).
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread([] { curl_global_init(CURL_GLOBAL_DEFAULT); }).join();
    } catch (const std::system_error&) {
      curl_global_init(CURL_GLOBAL_DEFAULT);  // no thread to spare: here, then
    }
    runtime::on_fork_child([] {
      curl_gate = new std::timed_mutex;  // NOLINT: see curl_gate
      gate_closing.store(false);
    });
    (void)std::atexit(&close_gate_at_exit);
  });
}

// The one event loop every client's transfers run on.
runtime::Runtime& http_runtime() { return runtime::Runtime::named("kelvo-http", 1); }

// Body pieces above this many buffered bytes hold the transfer back until the reader catches up
// to the low-water mark.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kLowWater = 1 << 18;

using BodyItem = HttpResult<std::optional<std::string>>;

struct Head {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
};

std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), errbuf);
  return curl_easy_strerror(code);
}

struct Engine;

// Our watch on a socket curl handed over. The descriptor stays curl's: the watch ends by
// releasing it, never by closing it.
struct Socket {
  Socket(asio::io_context& io, curl_socket_t s) : sd(io, s), fd(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { (void)sd.release(); }
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / OUT bits
  bool reading = false;
  bool writing = false;
  // No longer watched: curl let go of the socket (and may close it, or hand over another one
  // under the same number), so nothing more is reported for it.
  bool dropped = false;
};

// The HTTP-thread side of one exchange.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  HttpRequest request;  // keeps the body alive while curl reads it
  char errbuf[CURL_ERROR_SIZE] = {};

  std::optional<runtime::oneshot::Sender<HttpResult<Head>>> head_tx;
  Head head;
  bool head_sent = false;
  runtime::mpsc::Sender<BodyItem> body_tx;
  std::shared_ptr<std::atomic<std::size_t>> buffered;
  std::shared_ptr<std::atomic<bool>> paused_flag;
  bool paused = false;

  std::optional<std::chrono::milliseconds> read_limit;
  std::unique_ptr<asio::steady_timer> read_timer;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;

  Engine* engine = nullptr;

  explicit Transfer(runtime::mpsc::Sender<BodyItem> tx) : body_tx(std::move(tx)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    // Header lines may carry a key: zeroed before they are freed.
    for (curl_slist* n = headers; n != nullptr; n = n->next) secure_zero(n->data, std::strlen(n->data));
    if (headers != nullptr) curl_slist_free_all(headers);
    wipe_sensitive(request.headers);
  }
};

// Everything that runs on the HTTP thread: the multi handle, its sockets and timer, and the
// transfers in flight. Only touched from that thread; kept alive by the handlers that refer
// to it.
struct Engine : std::enable_shared_from_this<Engine> {
  explicit Engine(HttpClient::Options opts)
      : options(std::move(opts)), io(http_runtime().context()), timer(io), multi(curl_multi_init()) {}
  ~Engine() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // A client made before fork() is useless in the child: its HTTP thread is not there, and a
  // thread of the parent may have held its loop's locks. The child refuses to use it and never
  // touches it again (set_aside).
  bool forked_away() const noexcept { return generation != runtime::fork_generation(); }

  const std::uint64_t generation = runtime::fork_generation();
  HttpClient::Options options;
  asio::io_context& io;
  asio::steady_timer timer;
  CURLM* multi;
  bool shut_down = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;

  void install() {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // ---- curl's callbacks -------------------------------------------------------------------

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->sockets.find(s);
    if (what == CURL_POLL_REMOVE) {
      // Dropped now, while the descriptor is still open: curl closes some sockets (its
      // resolver's socket pair) without the close callback, and the next socket it opens
      // usually gets the same number. A watch kept past that would be registered with the
      // reactor for the closed file, never for the new one, and the new socket's transfer
      // would move only when curl's timer fires.
      if (it != self->sockets.end()) self->drop(it);
      return 0;
    }
    std::shared_ptr<Socket> sock;
    if (it == self->sockets.end()) {
      try {
        sock = std::make_shared<Socket>(self->io, s);
      } catch (const std::exception&) {
        return -1;  // curl fails the transfers on this socket
      }
      self->sockets.emplace(s, sock);
    } else {
      sock = it->second;
    }
    sock->want = what;
    self->arm(sock);
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait(gated([weak = self->weak_from_this()](const boost::system::error_code& ec) {
      auto e = weak.lock();
      if (!e || ec || e->shut_down) return;
      e->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  static int close_socket_cb(void* clientp, curl_socket_t s) {
    auto* self = static_cast<Engine*>(clientp);
    auto it = self->sockets.find(s);
    if (it != self->sockets.end()) self->drop(it);
    return ::close(s);
  }

  // Ends the watch on a socket. Waits still pending end as aborted, and readiness already
  // queued for it is ignored (dropped): nothing reaches curl for that number through this
  // watch again.
  void drop(decltype(sockets)::iterator it) {
    std::shared_ptr<Socket> sock = std::move(it->second);
    sockets.erase(it);
    sock->dropped = true;
    sock->want = 0;
    (void)sock->sd.release();
  }

  // ---- readiness --------------------------------------------------------------------------

  // curl wants to hear about a socket for as long as it is ready (level), while the reactor
  // reports readiness only as it changes (edge), and a wait started on a socket that is ready
  // already waits for the next change. So a direction curl wants is checked with poll() before
  // a wait starts, and a socket ready now is handed to curl at once: that covers a socket
  // ready when curl hands it over, one curl left ready after its turn, and one whose change
  // the reactor saw while no wait was pending.
  static bool ready_now(curl_socket_t fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
  }

  void arm(const std::shared_ptr<Socket>& sock) {
    watch(sock, CURL_CSELECT_IN);
    watch(sock, CURL_CSELECT_OUT);
  }

  void watch(const std::shared_ptr<Socket>& sock, int direction) {
    const bool in = direction == CURL_CSELECT_IN;
    bool& waiting = in ? sock->reading : sock->writing;
    if (!(sock->want & (in ? CURL_POLL_IN : CURL_POLL_OUT)) || waiting) return;
    waiting = true;
    auto ready = gated([weak = weak_from_this(), sock, direction](const boost::system::error_code& ec) {
      (direction == CURL_CSELECT_IN ? sock->reading : sock->writing) = false;
      auto e = weak.lock();
      if (!e || e->shut_down || sock->dropped || ec == asio::error::operation_aborted) return;
      e->on_ready(sock, direction);
    });
    if (ready_now(sock->fd, in ? POLLIN : POLLOUT)) {
      asio::post(io, [ready = std::move(ready)]() mutable { ready(boost::system::error_code()); });
    } else {
      sock->sd.async_wait(in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                          std::move(ready));
    }
  }

  void on_ready(const std::shared_ptr<Socket>& sock, int direction) {
    const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(sock->want & wanted)) return;
    action(sock->fd, direction);
    if (sock->dropped || shut_down) return;
    arm(sock);
  }

  void action(curl_socket_t s, int ev_bitmask) {
    int running = 0;
    curl_multi_socket_action(multi, s, ev_bitmask, &running);
    collect_done();
  }

  // ---- transfers --------------------------------------------------------------------------

  static Transfer* transfer_of(CURL* easy) {
    char* p = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
    return reinterpret_cast<Transfer*>(p);
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = transfer_of(msg->easy_handle);
      if (t == nullptr) continue;
      const CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        if (!t->head_sent) send_head(*t);
        (void)t->body_tx.try_send(BodyItem(std::optional<std::string>()));
        finish(t->id);
      } else {
        fail(t->id, HttpError(describe(code, t->errbuf), code == CURLE_OPERATION_TIMEDOUT));
      }
    }
  }

  void send_head(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.head.status = static_cast<std::uint16_t>(code);
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    t.head.url = url != nullptr ? url : t.request.url;
    t.head_sent = true;
    if (t.head_tx) {
      (void)t.head_tx->send(HttpResult<Head>(std::move(t.head)));
      t.head_tx.reset();
    }
  }

  // Ends a transfer that failed: the error goes to whoever waits for the head or the body.
  void fail(std::uint64_t id, HttpError error) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = *it->second;
    if (!t.head_sent) {
      t.head_sent = true;
      if (t.head_tx) (void)t.head_tx->send(HttpResult<Head>(boost::system::in_place_error, std::move(error)));
      t.head_tx.reset();
    } else {
      (void)t.body_tx.try_send(BodyItem(boost::system::in_place_error, std::move(error)));
    }
    finish(id);
  }

  void finish(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    if (t->read_timer) t->read_timer->cancel();
    curl_multi_remove_handle(multi, t->easy);
  }

  void abort(std::uint64_t id) {
    if (shut_down) return;
    finish(id);
  }

  void resume(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = *it->second;
    if (!t.paused) return;
    t.paused = false;
    t.last_activity = Clock::now();
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    collect_done();
  }

  void arm_read_timer(Transfer& t, Clock::duration wait) {
    t.read_timer->expires_after(wait);
    t.read_timer->async_wait(gated([weak = weak_from_this(), id = t.id](const boost::system::error_code& ec) {
      auto e = weak.lock();
      if (!e || ec || e->shut_down) return;
      e->on_read_timer(id);
    }));
  }

  void on_read_timer(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = *it->second;
    const auto limit = *t.read_limit;
    const auto idle = Clock::now() - t.last_activity;
    if (t.paused || idle < limit) {
      arm_read_timer(t, t.paused ? Clock::duration(limit) : Clock::duration(limit - idle));
      return;
    }
    fail(id, HttpError(fmt::format("operation timed out: nothing received for {} ms", limit.count()), true));
  }

  void start(std::unique_ptr<Transfer> t) {
    if (shut_down) {
      HttpError e = http_error("the HTTP client was shut down");
      if (t->head_tx) (void)t->head_tx->send(HttpResult<Head>(boost::system::in_place_error, std::move(e)));
      return;
    }
    Transfer* raw = t.get();
    raw->engine = this;
    curl_easy_setopt(raw->easy, CURLOPT_CLOSESOCKETDATA, this);
    transfers.emplace(raw->id, std::move(t));
    if (raw->read_limit) {
      raw->read_timer = std::make_unique<asio::steady_timer>(io);
      arm_read_timer(*raw, *raw->read_limit);
    }
    CURLMcode rc = curl_multi_add_handle(multi, raw->easy);
    if (rc != CURLM_OK) fail(raw->id, http_error(curl_multi_strerror(rc)));
  }

  void shutdown() {
    shut_down = true;
    timer.cancel();
    std::vector<std::uint64_t> ids;
    for (auto& [id, t] : transfers) ids.push_back(id);
    for (std::uint64_t id : ids) fail(id, http_error("the HTTP client was shut down"));
    curl_multi_cleanup(multi);
    multi = nullptr;
    while (!sockets.empty()) drop(sockets.begin());
  }

  // ---- per-transfer callbacks -------------------------------------------------------------

  static void touch(Transfer& t) { t.last_activity = Clock::now(); }

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t total = size * n;
    touch(*t);
    std::string_view line(data, total);
    if (line.substr(0, 5) == "HTTP/") {
      t->head.headers.clear();
      return total;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && !t->head_sent) t->engine->send_head(*t);
      return total;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->head.headers.emplace_back(std::string(name), std::string(value));
    return total;
  }

  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t total = size * n;
    touch(*t);
    if (!t->head_sent) t->engine->send_head(*t);
    if (t->buffered->load() >= kHighWater) {
      // The reader's wake-up decides: either it sees the flag and resumes us, or we see that it
      // caught up and go on.
      t->paused_flag->store(true);
      if (t->buffered->load() >= kHighWater || !t->paused_flag->exchange(false)) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
    }
    t->buffered->fetch_add(total);
    if (!t->body_tx.try_send(BodyItem(std::optional<std::string>(std::string(data, total))))) return 0;  // reader gone
    return total;
  }

  static int xferinfo_cb(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
      t->last_dl = dlnow;
      t->last_ul = ulnow;
      touch(*t);
    }
    return 0;
  }
};

}  // namespace

// ---- the consumer's side ----------------------------------------------------------------------

constexpr const char* kForkedAway = "the HTTP client was made before this process was forked; make a new one here";

// Leaks an engine from before fork() (see Engine::forked_away): destroying it would reach into
// the parent's loop.
void set_aside(std::shared_ptr<Engine> engine) {
  new std::shared_ptr<Engine>(std::move(engine));  // NOLINT: leaked on purpose
}

struct HttpResponse::Stream {
  std::shared_ptr<HttpClient::Core> core;  // keeps the pool alive while the body is read
  std::shared_ptr<Engine> engine;
  std::uint64_t id = 0;
  runtime::mpsc::Receiver<BodyItem> rx;
  std::shared_ptr<std::atomic<std::size_t>> buffered;
  std::shared_ptr<std::atomic<bool>> paused_flag;
  bool ended = false;

  Stream(std::shared_ptr<HttpClient::Core> c, std::shared_ptr<Engine> e, std::uint64_t i,
         runtime::mpsc::Receiver<BodyItem> r, std::shared_ptr<std::atomic<std::size_t>> b,
         std::shared_ptr<std::atomic<bool>> p)
      : core(std::move(c)), engine(std::move(e)), id(i), rx(std::move(r)), buffered(std::move(b)), paused_flag(std::move(p)) {}

  ~Stream() {
    if (engine->forked_away()) {
      set_aside(std::move(engine));
      return;
    }
    stop();
  }

  // Ends the transfer before its body is over: nothing more is fetched, and curl drops the
  // connection rather than keep one with unread bytes on it.
  void stop() {
    if (ended) return;
    ended = true;
    if (engine->forked_away()) return;
    asio::post(engine->io, gated([e = engine, id = id] { e->abort(id); }));
  }

  void consumed(std::size_t n) {
    if (engine->forked_away()) return;
    const std::size_t left = buffered->fetch_sub(n) - n;
    if (left <= kLowWater && paused_flag->exchange(false)) {
      asio::post(engine->io, gated([e = engine, id = id] { e->resume(id); }));
    }
  }
};

struct HttpClient::Core {
  explicit Core(std::shared_ptr<Engine> e) : engine(std::move(e)) {}
  ~Core() {
    if (engine->forked_away()) {
      set_aside(std::move(engine));
      return;
    }
    asio::post(engine->io, gated([e = engine] { e->shutdown(); }));
  }
  std::shared_ptr<Engine> engine;
  std::atomic<std::uint64_t> next_id{1};
};

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Task<HttpResult<std::optional<std::string>>> HttpResponse::next_chunk() {
  auto stream = stream_;
  if (!stream || stream->ended) co_return std::optional<std::string>();
  if (stream->engine->forked_away()) co_return HttpResult<std::optional<std::string>>(boost::system::in_place_error, http_error(kForkedAway));
  auto got = co_await stream->rx.recv();
  if (!got) {
    if (got.error() == runtime::runtime_errc::closed) {
      stream->ended = true;
      co_return HttpResult<std::optional<std::string>>(boost::system::in_place_error,
                                                       http_error("the response body ended early"));
    }
    throw boost::system::system_error(got.error());
  }
  BodyItem item = std::move(*got);
  if (!item) {
    stream->ended = true;
    co_return item;
  }
  if (!*item) {
    stream->ended = true;
    co_return item;
  }
  stream->consumed((*item)->size());
  co_return item;
}

namespace {

// The length a Content-Length header declares, when it is a plain decimal number.
std::optional<std::uint64_t> declared_length(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::numeric_limits<std::uint64_t>::max();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A body as it arrives. A buffer grown by copying would, at every step, hold the old copy beside
// the new one, and the allocator keeps some of the old ones for itself afterwards: a body that
// runs up to the limit would then take well over the limit. So a body past kSmallBody goes on
// in blocks of kBlock, each reserved whole once: blocks that large come from the system on
// their own, their pages only as they are filled, and go back to it when freed. Only a body
// that ends in more than one block is copied, once, block by block, each freed as it is
// copied. A declared length is reserved as it is.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t declared) : declared_(declared > 0) {
    blocks_.emplace_back().reserve(declared);
  }

  std::size_t size() const noexcept { return size_; }

  void append(std::string_view more) {
    size_ += more.size();
    if (declared_ || (blocks_.size() == 1 && blocks_[0].size() + more.size() <= kSmallBody)) {
      blocks_.back().append(more);
      return;
    }
    while (!more.empty()) {
      if (blocks_.size() == 1 || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
      std::string& last = blocks_.back();
      const std::size_t n = std::min(more.size(), kBlock - last.size());
      last.append(more.substr(0, n));
      more.remove_prefix(n);
    }
  }

  std::string take() && {
    if (blocks_.size() == 1) return std::move(blocks_[0]);
    std::string out;
    out.reserve(size_);
    for (std::string& b : blocks_) {
      out += b;
      std::string().swap(b);
    }
    return out;
  }

 private:
  static constexpr std::size_t kSmallBody = std::size_t{1} << 20;
  static constexpr std::size_t kBlock = std::size_t{64} << 20;

  bool declared_;
  std::size_t size_ = 0;
  std::vector<std::string> blocks_;
};

}  // namespace

Task<HttpResult<std::string>> HttpResponse::read_all(std::size_t limit) {
  auto too_large = [this, limit] {
    if (stream_) stream_->stop();
    return HttpResult<std::string>(boost::system::in_place_error,
                                   http_error(fmt::format("the response body is larger than {} bytes", limit)));
  };
  const auto declared = declared_length(header("content-length"));
  if (declared && *declared > limit) co_return too_large();
  BodyBuffer body(declared ? static_cast<std::size_t>(*declared) : 0);
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return HttpResult<std::string>(boost::system::in_place_error, std::move(piece).error());
    if (!*piece) co_return std::move(body).take();
    if ((*piece)->size() > limit - body.size()) co_return too_large();
    body.append(**piece);
  }
}

Task<HttpResult<std::string>> HttpResponse::read_up_to(std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = co_await next_chunk();
    if (!piece) co_return HttpResult<std::string>(boost::system::in_place_error, std::move(piece).error());
    if (!*piece) co_return out;
    out.append(**piece, 0, limit - out.size());
  }
  if (stream_) stream_->stop();
  co_return out;
}

// ---- the client -------------------------------------------------------------------------------

HttpResult<HttpClient> HttpClient::build(Options options) {
  global_init();
  auto engine = std::make_shared<Engine>(std::move(options));
  if (engine->multi == nullptr) return HttpResult<HttpClient>(boost::system::in_place_error, http_error("the HTTP library could not start"));
  engine->install();
  return HttpClient(std::make_shared<Core>(std::move(engine)));
}

const HttpClient::Options& HttpClient::options() const { return core_->engine->options; }

namespace {

std::string origin_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string port(u->port());
  if (port.empty()) port = u->scheme() == "https" ? "443" : "80";
  std::string host(u->encoded_host());
  for (char& c : host) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return fmt::format("{}://{}:{}", std::string(u->scheme()), host, port);
}

bool always_sensitive(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "cookie") || iequals(name, "proxy-authorization");
}

long millis(std::chrono::milliseconds d) {
  const auto c = d.count();
  if (c <= 0) return 1;
  if (c > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(c);
}

// What is wrong with the request, checked on the caller's side before anything is sent.
std::optional<HttpError> request_problem(const HttpRequest& request) {
  for (const HttpHeader& h : request.headers) {
    if (!valid_header_name(h.name)) return http_error("invalid header name " + text::debug_quote(h.name));
    if (!valid_header_value(h.value)) return http_error(fmt::format("invalid value for header {}", h.name));
  }
  if (auto* parts = std::get_if<std::vector<MultipartPart>>(&request.body)) {
    if (auto problem = multipart_problem(*parts)) return http_error("multipart mime: " + *problem);
  }
  return std::nullopt;
}

// Sets up the curl side of a transfer whose request has been checked. On the HTTP thread
// only, like every other call into curl: some reach the TLS library (a multipart boundary
// draws random bytes), which keeps state per thread and frees it when the thread ends, and a
// caller's thread may end while the process exits, racing the TLS library's own clean-up of
// that state (a double free at exit).
std::optional<HttpError> set_up_transfer(Transfer& transfer, const HttpClient::Options& opts,
                                         std::optional<Clock::time_point> deadline) {
  Transfer* t = &transfer;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return http_error("the HTTP library could not start a transfer");
  CURL* e = t->easy;
  HttpRequest& req = t->request;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(t));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Engine::xferinfo_cb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opts.ca_pem) {
    curl_blob blob{const_cast<char*>(opts.ca_pem->data()), opts.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // No limit unless configured: curl's own default would be five minutes.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   opts.connect ? millis(*opts.connect) : std::numeric_limits<long>::max());
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(left));
  }
  t->read_limit = opts.read;

  bool has_agent = false;
  for (const HttpHeader& h : req.headers) has_agent = has_agent || iequals(h.name, "user-agent");
  if (!has_agent && !opts.user_agent.empty()) t->headers = curl_slist_append(t->headers, ("user-agent: " + opts.user_agent).c_str());
  for (const HttpHeader& h : req.headers) {
    // "Name;" is how curl is told to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  const std::string& m = req.method;
  if (auto* raw = std::get_if<Bytes>(&req.body)) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, raw->data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (auto* parts = std::get_if<std::vector<MultipartPart>>(&req.body)) {
    t->mime = curl_mime_init(e);
    for (const MultipartPart& p : *parts) {
      curl_mimepart* part = curl_mime_addpart(t->mime);
      CURLcode rc = part == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(part, p.name.c_str());
      if (rc == CURLE_OK) rc = curl_mime_data(part, p.data.data(), p.data.size());
      if (rc == CURLE_OK && p.file_name) rc = curl_mime_filename(part, form_file_name(*p.file_name).c_str());
      if (rc == CURLE_OK && p.content_type) rc = curl_mime_type(part, p.content_type->c_str());
      if (rc != CURLE_OK) return http_error(std::string("multipart mime: ") + curl_easy_strerror(rc));
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket_cb);
  return std::nullopt;
}

}  // namespace

Task<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto core = core_;
  if (core->engine->forked_away()) co_return HttpResult<HttpResponse>(boost::system::in_place_error, http_error(kForkedAway));
  const Options& opts = core->engine->options;
  std::optional<Clock::time_point> deadline;
  if (opts.total) deadline = Clock::now() + *opts.total;
  const std::string first_origin = origin_of(request.url);
  WipeOnExit wipe{request};

  for (unsigned hop = 0;; ++hop) {
    auto [body_tx, body_rx] = runtime::mpsc::unbounded_channel<BodyItem>();
    auto buffered = std::make_shared<std::atomic<std::size_t>>(0);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t id = core->next_id.fetch_add(1);
    if (auto problem = request_problem(request)) co_return HttpResult<HttpResponse>(boost::system::in_place_error, std::move(*problem));
    auto transfer = std::make_unique<Transfer>(std::move(body_tx));
    transfer->request = request;
    transfer->id = id;
    transfer->buffered = buffered;
    transfer->paused_flag = paused;
    auto [head_tx, head_rx] = runtime::oneshot::channel<HttpResult<Head>>();
    transfer->head_tx.emplace(std::move(head_tx));

    // From here on the stream's end aborts the transfer on the HTTP thread.
    auto stream = std::make_shared<HttpResponse::Stream>(core, core->engine, id, std::move(body_rx), buffered, paused);
    asio::post(core->engine->io, gated([e = core->engine, t = std::move(transfer), deadline]() mutable {
      if (auto problem = set_up_transfer(*t, e->options, deadline)) {
        (void)t->head_tx->send(HttpResult<Head>(boost::system::in_place_error, std::move(*problem)));
        return;
      }
      e->start(std::move(t));
    }));
    auto got = co_await head_rx.recv();
    if (!got) {
      if (got.error() == runtime::runtime_errc::closed) {
        co_return HttpResult<HttpResponse>(boost::system::in_place_error, http_error("the transfer ended without a response"));
      }
      throw boost::system::system_error(got.error());
    }
    HttpResult<Head> head = std::move(*got);
    if (!head) {
      stream->ended = true;
      co_return HttpResult<HttpResponse>(boost::system::in_place_error, std::move(head).error());
    }

    HttpResponse response;
    response.status_ = head->status;
    response.headers_ = std::move(head->headers);
    response.url_ = std::move(head->url);
    response.stream_ = std::move(stream);

    const std::uint16_t s = response.status_;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    auto location = response.header("location");
    if (!redirect || !location) co_return response;
    if (hop >= opts.max_redirects) co_return HttpResult<HttpResponse>(boost::system::in_place_error, http_error("too many redirects"));
    auto next = join_url(request.url, *location);
    if (!next) co_return response;
    if (s == 303 || ((s == 301 || s == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body = std::monostate{};
      std::erase_if(request.headers, [](const HttpHeader& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-length");
      });
    }
    if (origin_of(*next) != origin_of(request.url) || origin_of(*next) != first_origin) {
      for (HttpHeader& h : request.headers) {
        if (h.sensitive || always_sensitive(h.name)) secure_zero(h.value.data(), h.value.size());
      }
      std::erase_if(request.headers, [](const HttpHeader& h) { return h.sensitive || always_sensitive(h.name); });
    }
    request.url = std::move(*next);
    // `response` goes here, which ends the redirect's transfer.
  }
}

stt_core::SttResult<HttpClient> build_http_client(const HttpSettings& settings, std::optional<std::string> ca_pem) {
  HttpClient::Options opts;
  auto secs = [](std::uint64_t s) {
    const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(s, cap) * 1000));
  };
  if (settings.request_timeout_secs) opts.total = secs(*settings.request_timeout_secs);
  if (settings.connect_timeout_secs) opts.connect = secs(*settings.connect_timeout_secs);
  if (settings.read_timeout_secs) opts.read = secs(*settings.read_timeout_secs);
  opts.ca_pem = std::move(ca_pem);
  auto built = HttpClient::build(std::move(opts));
  if (!built) return stt_core::SttError::transport("build_http_client: " + built.error().message);
  return std::move(*built);
}

}  // namespace kelvo::stt_remote_core
