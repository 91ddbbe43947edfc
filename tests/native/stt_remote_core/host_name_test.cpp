// The HTTP client against servers reached by a host name that the system's resolver answers, as
// every real service is reached. curl resolves "localhost" and numeric addresses itself; any
// other name goes to its resolver thread, which reports back over a socket pair that curl
// closes before it opens the connection, so the sockets reach the engine in another order. A
// test here runs again in a child process whose mount namespace has an /etc/hosts of its own
// that maps the name to 127.0.0.1 (in a user namespace too where the test is not root).
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "speech_support/fake_http_server.hpp"
#include "speech_support/test_certificate.hpp"
#include "stt_remote_core/http_client.hpp"

extern char** environ;

namespace kelvo::stt_remote_core {
namespace {

using kelvo::testing::FakeHttpServer;
using kelvo::testing::Reply;
using kelvo::testing::TestCertificate;
using kelvo::testing::run;
using namespace std::chrono_literals;

constexpr const char* kName = "speech.test";
// Set in the child: its hosts file. A child in which the name still does not resolve fails
// instead of starting another child.
constexpr const char* kHostsVariable = "KELVO_TEST_HOSTS_FILE";
constexpr int kNoNamespace = 77;

bool resolves(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
  if (rc == 0) ::freeaddrinfo(found);
  return rc == 0;
}

// Only calls that are safe between fork and exec.
bool write_all(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  return ok;
}

enum class Where { here, done, no_namespace };

// Where the calling test goes on: `here` when the name resolves in this process. Otherwise the
// test has been run again in a child process that sees the name, whose result is now this
// test's (`done`), or the machine allows no mount namespace (`no_namespace`).
Where with_name_resolved() {
  if (resolves(kName)) return Where::here;
  if (std::getenv(kHostsVariable) != nullptr) {
    ADD_FAILURE() << kName << " does not resolve with the hosts file " << std::getenv(kHostsVariable);
    return Where::done;
  }
  char hosts[] = "/tmp/kelvo-hosts-XXXXXX";
  const int fd = ::mkstemp(hosts);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return Where::done;
  }
  const std::string lines = fmt::format("127.0.0.1 localhost\n127.0.0.1 {}\n", kName);
  const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  if (!written) {
    ::unlink(hosts);
    ADD_FAILURE() << "could not write " << hosts;
    return Where::done;
  }

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
  const std::string mark = fmt::format("{}={}", kHostsVariable, hosts);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(mark.c_str()));
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
  const std::string uid_map = fmt::format("0 {} 1", ::getuid());
  const std::string gid_map = fmt::format("0 {} 1", ::getgid());
  std::fflush(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
      (void)write_all("/proc/self/setgroups", "deny");
      (void)write_all("/proc/self/uid_map", uid_map.c_str());
      (void)write_all("/proc/self/gid_map", gid_map.c_str());
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
    if (::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
    ::execve(self, argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t waited = -1;
  if (pid > 0) {
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
  }
  ::unlink(hosts);
  if (waited != pid || pid <= 0) {
    ADD_FAILURE() << "the child test did not start";
    return Where::done;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return Where::no_namespace;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test in its own namespace failed (status " << status << ")";
  return Where::done;
}

std::string url(bool tls, const FakeHttpServer& server, std::string_view path) {
  return fmt::format("{}://{}:{}{}", tls ? "https" : "http", kName, server.port(), path);
}

Task<HttpResult<std::string>> exchange(HttpClient client, HttpRequest req) {
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return HttpResult<std::string>(boost::system::in_place_error, resp.error());
  co_return co_await resp->read_all();
}

TEST(HttpClientByName, EveryCallIsAnsweredWithoutWaitingForATimerAndSentOnce) {
  const Where where = with_name_resolved();
  if (where == Where::no_namespace) GTEST_SKIP() << "no mount namespace of its own for /etc/hosts";
  if (where == Where::done) return;
  const TestCertificate cert = TestCertificate::make({kName}, {});
  Reply at_once = Reply::json(200, R"({"text":"heard"})");
  Reply in_pieces;
  in_pieces.headers = {{"Content-Type", "application/json"}};
  in_pieces.pieces = {{0ms, R"({"text")"}, {30ms, R"(:"he)"}, {30ms, R"(ard"})"}};
  // Larger than a socket buffer takes at once: the upload goes out in many writes.
  const std::string upload(3 << 20, 'a');
  struct Case {
    bool tls;
    const Reply* reply;
    bool post;
  };
  const Case cases[] = {
      {false, &at_once, false}, {false, &in_pieces, false}, {false, &at_once, true}, {false, &in_pieces, true},
      {true, &at_once, false},  {true, &in_pieces, false},  {true, &at_once, true},  {true, &in_pieces, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} answered {}", c.tls ? "https" : "http", c.post ? "POST" : "GET",
                             c.reply == &at_once ? "at once" : "in pieces"));
    FakeHttpServer::Options o;
    if (c.tls) o.tls = cert;
    FakeHttpServer server([&c](const auto&) { return *c.reply; }, o);
    HttpClient::Options opts;
    opts.ca_pem = cert.ca_pem;
    // A hang guard, far above what an exchange on loopback takes. Without it a transfer that
    // waits for readiness the client never sees waits for good.
    opts.total = 5s;
    auto request = [&] {
      HttpRequest r;
      r.url = url(c.tls, server, "/v1/audio/transcriptions");
      if (c.post) {
        r.method = "POST";
        r.body = Bytes::copy(upload);
      }
      return r;
    };
    // The first call on a client resolves the name and opens the connection, the next ones use
    // it again; a new client resolves again.
    HttpClient kept = HttpClient::build(opts).value();
    std::size_t calls = 0;
    for (int i = 0; i < 4; ++i) {
      HttpClient client = i < 3 ? kept : HttpClient::build(opts).value();
      auto got = run(exchange(client, request()));
      ++calls;
      ASSERT_TRUE(got) << "call " << i << ": " << got.error().message;
      EXPECT_EQ(*got, R"({"text":"heard"})");
      ASSERT_EQ(server.request_count(), calls) << "call " << i;
    }
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.method, c.post ? "POST" : "GET");
      EXPECT_TRUE(r.body == (c.post ? upload : std::string()));
    }
    EXPECT_EQ(server.connection_count(), 2u);
  }
}

}  // namespace
}  // namespace kelvo::stt_remote_core
