/*
 * Exercises the HTTP client against in-process loopback servers that script each answer and record
 * each request, with the connection it came on and whether it came over TLS. Each test builds a
 * Client with make_client and sends requests made by get. It then checks the returned response or
 * error kind and message against what the servers recorded. The TLS cases share one certificate
 * that test_tls makes once, and they skip when it cannot be made. The abort cases run send on a
 * second thread under a StopTokenScope and request the stop only once eventually sees the transfer
 * under way.
 */
#include "support/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/cancel.hpp"
#include "support/local_http_server.hpp"
#include "support/test_paths.hpp"

namespace tovik::http {
namespace {

using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::RawPart;
using testing::ScriptedResponse;
using testing::ServerOptions;
using Protocol = testing::ServerOptions::Protocol;
using namespace std::chrono_literals;

// A loopback address of this test's own for servers on the default ports 80 and 443, which
// only the superuser may open.
constexpr const char* kDefaultPortsAddress = "127.83.41.7";

// Builds a plain GET request. Setting credential marks the request as carrying one, and the
// redirect tests below use that to decide whether a hop is followed or handed back to the caller.
Request get(std::string url, std::vector<Header> headers = {}, bool credential = false) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.carries_credential = credential;
  return r;
}

// Time-outs far above what a loopback request needs, except where a test sets a short one.
Client make_client(std::chrono::milliseconds total = 60s, std::string ca_file = {}) {
  // The connect time-out is capped at the total, so a short total also bounds connecting: 300ms
  // gives min(300ms, 30s) = 300ms, and the default 60s gives 30s. The user agent is the value
  // ReturnsStatusBodyAndSendsHeaders expects to arrive at the server.
  auto client = Client::build({.total_timeout = total,
                               .connect_timeout = std::min<std::chrono::milliseconds>(total, 30s),
                               .user_agent = "TestAgent/1.0",
                               .ca_file = std::move(ca_file)});
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // The 20s bound keeps a condition that never holds from hanging the test, and the result lets
  // the caller assert on it. Polling every 5ms keeps the delay small once the condition does hold.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The certificate of this binary's TLS servers, made once; none without the openssl program.
const std::optional<testing::TestTls>& test_tls() {
  // Both are function-local statics, so the certificate is made once per binary and its directory
  // outlives every server that uses it. kDefaultPortsAddress is passed so that the port 80/443
  // test can use the same certificate.
  static testing::TempDir dir;
  static const std::optional<testing::TestTls> tls = testing::make_test_tls(dir.path(), {kDefaultPortsAddress});
  return tls;
}

// Every request gets a 404, so this checks that a non-2xx status comes back as a value rather than
// an error, with the reason phrase taken from the status. X-Empty must still arrive as a present
// header; has_header tells it apart from a missing one, which header would also report as "".
TEST(HttpClient, ReturnsStatusBodyAndSendsHeaders) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(404, "gone"); });
  Client client = make_client();
  auto response = client.send(get(server.base_url() + "/a?b=1", {{"Accept", "application/json"}, {"X-Empty", ""}}));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->reason(), "Not Found");
  EXPECT_EQ(response->body, "gone");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?b=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "TestAgent/1.0");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_TRUE(requests[0].has_header("X-Empty"));
  EXPECT_EQ(requests[0].header("X-Empty"), "");
}

// Codes without a phrase in the table, whether inside a known class like 299 or outside all
// classes like 999, get the same placeholder.
TEST(HttpClient, ReasonPhrases) {
  struct Row {
    long status;
    std::string_view phrase;
  } rows[] = {{200, "OK"}, {401, "Unauthorized"}, {404, "Not Found"},
              {500, "Internal Server Error"}, {299, "<unknown status code>"}, {999, "<unknown status code>"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(reason_phrase(row.status), row.phrase);
  }
}

TEST(HttpClient, RefusesHeaderValuesWithLineBreaksOrNulBeforeSending) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(200, "ok"); });
  Client client = make_client();
  // The third value uses the length-taking constructor so the NUL stays inside the string; the
  // plain literal constructor would stop at it. Each value must fail as InvalidRequest, and the
  // check after the loop shows none reached the server.
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto response = client.send(get(server.base_url() + "/", {{"X-Token", bad, true}}));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ(response.error().message, "invalid value for header \"X-Token\"");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TellsRefusedConnectionsFromTimeOuts) {
  // A 300ms total is short enough for the hung case below to end quickly. Nothing listens on
  // unused_port, so the loopback connect is refused at once and reported as Connect, not Timeout.
  Client client = make_client(300ms);
  auto refused = client.send(get("http://127.0.0.1:" +
                                     std::to_string(LocalHttpServer::unused_port()) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  EXPECT_FALSE(refused.error().message.empty());

  // hang takes the request but never answers, so only the 300ms time-out can end send. The 20s
  // bound is far above that yet short enough to catch a send that never returns.
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::hang(); });
  const auto start = std::chrono::steady_clock::now();
  auto hung = client.send(get(server.base_url() + "/"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, ErrorKind::Timeout);
  EXPECT_NE(hung.error().message.find("timed out"), std::string::npos) << hung.error().message;
  EXPECT_LT(took, 20s) << "the time-out did not end the request";
}

// The first answer leaves its connection open for reuse, and the second request goes over that
// same connection 1, which then never answers. The failure must surface as Timeout, with the
// server's last recorded request still on connection 1.
TEST(HttpClient, AReusedConnectionThatStopsAnsweringIsATimeOut) {
  std::atomic<int> count = 0;
  LocalHttpServer server([&](const HttpExchange&) {
    return ++count == 1 ? ScriptedResponse::text(200, "ok") : ScriptedResponse::hang();
  });
  Client client = make_client(300ms);
  ASSERT_TRUE(client.send(get(server.base_url() + "/")).has_value());
  auto hung = client.send(get(server.base_url() + "/"));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(server.requests().back().connection, 1);
}

// close drops the connection without sending a status line, and the client's message for that is
// matched word for word.
TEST(HttpClient, ReportsAConnectionClosedWithoutAnswerAsOtherFailure) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::close(); });
  Client client = make_client();
  auto response = client.send(get(server.base_url() + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Other);
  EXPECT_EQ(response.error().message, "Empty reply from server");
}

// The third request still arriving on connection 1 shows that all three shared one connection.
TEST(HttpClient, ReusesConnectionsAcrossRequests) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(200, "ok"); });
  Client client = make_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(get(server.base_url() + "/")).has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].connection, 1);
}

// Covers three cases. A same-origin redirect with a credential is followed, and the header reaches
// /final. A cross-origin 307 with a credential is not followed: the caller gets the 307 and the
// other server sees nothing. The same redirect without a credential is followed to the other
// server.
TEST(HttpClient, FollowsRedirectsAndKeepsCredentialsOnTheirOrigin) {
  LocalHttpServer other([](const HttpExchange&) { return ScriptedResponse::text(200, "other"); });
  const std::string other_url = other.base_url() + "/elsewhere";
  LocalHttpServer server([&](const HttpExchange& e) {
    if (e.target == "/same") return ScriptedResponse::redirect(302, "/final");
    if (e.target == "/away") return ScriptedResponse::redirect(307, other_url);
    return ScriptedResponse::text(200, "final");
  });
  Client client = make_client();

  auto same = client.send(get(server.base_url() + "/same", {{"Authorization", "Basic OnB3", true}}, true));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, "final");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic OnB3");

  auto held = client.send(get(server.base_url() + "/away", {{"X-Plex-Token", "secret", true}}, true));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, 307);
  EXPECT_TRUE(other.requests().empty());

  auto followed = client.send(get(server.base_url() + "/away"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->body, "other");
}

// Redirects of a request that carries a credential: within the origin of the hop, or the
// upgrade from http to https on the same host, on any port.
TEST(HttpClient, CredentialsFollowOnlyTheirOriginOrItsUpgradeToHttps) {
  if (!test_tls()) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
  // The URLs are known only once the servers are listening. The handler captures them by reference
  // and reads them only when a request comes in, after they are set below.
  std::string dual_http, dual_https, tls_other, plain_other;
  auto handler = [&](const HttpExchange& e) {
    if (e.target == "/same") return ScriptedResponse::redirect(302, "/final");
    if (e.target == "/upgrade") return ScriptedResponse::redirect(301, dual_https + "/final");
    if (e.target == "/other-port") return ScriptedResponse::redirect(301, tls_other + "/final");
    // Keeps the https port of dual but writes localhost as the host, so this row differs from the
    // upgrade row only in the host name.
    if (e.target == "/other-host") return ScriptedResponse::redirect(301, "https://localhost:" + dual_https.substr(dual_https.rfind(':') + 1) + "/final");
    if (e.target == "/plain-port") return ScriptedResponse::redirect(301, plain_other + "/final");
    if (e.target == "/downgrade") return ScriptedResponse::redirect(301, dual_http + "/final");
    // The first hop, http to https on the same server, is allowed. The second, from https back to
    // http, must not be, so the caller gets this second 301.
    if (e.target == "/up-then-down") return ScriptedResponse::redirect(301, dual_https + "/downgrade");
    return ScriptedResponse::text(200, "final");
  };
  // Protocol::Both serves http and https on one listener; the rows treat its two URLs as the same
  // host and port.
  LocalHttpServer dual(handler, {.protocol = Protocol::Both, .tls = test_tls()});
  LocalHttpServer other_tls(handler, {.protocol = Protocol::Https, .tls = test_tls()});
  LocalHttpServer other_plain(handler);
  dual_http = dual.base_url("http");
  dual_https = dual.base_url("https");
  tls_other = other_tls.base_url();
  plain_other = other_plain.base_url();
  // ca_file makes the client trust the test certificate, so handshakes with both TLS servers
  // verify.
  Client client = make_client(60s, test_tls()->certificate.string());

  struct Row {
    const char* name;
    std::string url;
    long status;           // of the answer that the caller gets
    bool final_over_tls;   // for 200: where the credential went last
    bool final_elsewhere;  // for 200: the final answer came from the other https port
  };
  // Trace "up-then-down": /up-then-down on http answers 301 to https /downgrade, which is
  // followed. /downgrade then answers 301 to http /final, which is refused. The caller gets 301,
  // and dual's last request is /downgrade, not /final.
  const std::vector<Row> rows = {
      {"same origin", dual_http + "/same", 200, false, false},
      {"upgrade on the same host and port", dual_http + "/upgrade", 200, true, false},
      {"upgrade to another port", dual_http + "/other-port", 200, true, true},
      {"upgrade to another host name", dual_http + "/other-host", 301, false, false},
      {"another port without upgrade", dual_http + "/plain-port", 301, false, false},
      {"downgrade to http", dual_https + "/downgrade", 301, false, false},
      {"upgrade, then back down", dual_http + "/up-then-down", 301, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counting before each row lets each row check only the requests it caused. The ASSERT_GT
    // below confirms that at least the first hop reached dual.
    const std::size_t before = dual.requests().size();
    const std::size_t before_other = other_tls.requests().size();
    auto response = client.send(get(row.url, {{"X-Plex-Token", "secret", true}}, true));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, row.status);
    const auto requests = dual.requests();
    // over_tls runs parallel to requests, so tls.back() tells whether dual's last request came
    // over TLS.
    const auto tls = dual.over_tls();
    ASSERT_GT(requests.size(), before);
    if (row.status == 200 && row.final_elsewhere) {
      ASSERT_EQ(other_tls.requests().size(), before_other + 1);
      EXPECT_EQ(other_tls.requests().back().target, "/final");
      EXPECT_EQ(other_tls.requests().back().header("X-Plex-Token"), "secret");
    } else if (row.status == 200) {
      EXPECT_EQ(requests.back().target, "/final");
      EXPECT_EQ(requests.back().header("X-Plex-Token"), "secret");
      EXPECT_EQ(tls.back(), row.final_over_tls);
    } else {
      EXPECT_NE(requests.back().target, "/final");
    }
  }
  // Only the upgrade to its port reached the other https server; the plain one saw nothing.
  EXPECT_EQ(other_tls.requests().size(), 1u);
  EXPECT_TRUE(other_plain.requests().empty());
}

// The usual upgrade: http on the default port 80 to https on the default port 443, with the
// ports written or not.
TEST(HttpClient, CredentialsFollowTheUpgradeFromPort80To443) {
  if (!test_tls()) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
  const std::string host = kDefaultPortsAddress;
  auto handler = [&](const HttpExchange& e) {
    if (e.target == "/implied") return ScriptedResponse::redirect(301, "https://" + host + "/final");
    if (e.target == "/written") return ScriptedResponse::redirect(301, "https://" + host + ":443/final");
    return ScriptedResponse::text(200, "final");
  };
  std::unique_ptr<LocalHttpServer> plain, tls;
  // Listening on 80 and 443 usually needs privileges, so a constructor that throws skips the test
  // rather than failing it.
  try {
    plain = std::make_unique<LocalHttpServer>(handler, ServerOptions{.address = host, .port = 80});
    tls = std::make_unique<LocalHttpServer>(
        handler, ServerOptions{.address = host, .port = 443, .protocol = Protocol::Https, .tls = test_tls()});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on the default ports here: " << e.what();
  }
  Client client = make_client(60s, test_tls()->certificate.string());
  for (const char* path : {"/implied", "/written"}) {
    SCOPED_TRACE(path);
    auto response = client.send(get("http://" + host + path, {{"X-Emby-Token", "secret", true}}, true));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(tls->requests().back().header("X-Emby-Token"), "secret");
  }
  // One request per path: each path's final hop reached the TLS server exactly once.
  EXPECT_EQ(tls->requests().size(), 2u);
}

// A request that must stay on https refuses a redirect that leaves it, and only that.
TEST(HttpClient, KeepHttpsRefusesARedirectThatLeavesHttps) {
  if (!test_tls()) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
  std::string plain_url, tls_url;
  auto handler = [&](const HttpExchange& e) {
    if (e.target == "/to-http") return ScriptedResponse::redirect(302, plain_url + "/final");
    if (e.target == "/to-https") return ScriptedResponse::redirect(302, tls_url + "/final");
    return ScriptedResponse::text(200, "final");
  };
  LocalHttpServer plain(handler);
  LocalHttpServer tls(handler, {.protocol = Protocol::Https, .tls = test_tls()});
  plain_url = plain.base_url();
  tls_url = tls.base_url();
  Client client = make_client(60s, test_tls()->certificate.string());
  auto request = [](std::string url) {
    Request r = get(std::move(url));
    r.keep_https = true;
    return r;
  };

  // Starting on https and being sent to http is an error, not a 302 handed back, and the plain
  // server never sees a request.
  auto refused = client.send(request(tls_url + "/to-http"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "refused a redirect from https to http");
  EXPECT_TRUE(plain.requests().empty());

  auto secure = client.send(request(tls_url + "/to-https"));
  ASSERT_TRUE(secure.has_value()) << secure.error().message;
  EXPECT_EQ(secure->body, "final");
  // A request that starts on http was never on https: its redirects are its own business.
  auto plain_chain = client.send(request(plain_url + "/to-http"));
  ASSERT_TRUE(plain_chain.has_value()) << plain_chain.error().message;
  EXPECT_EQ(plain_chain->body, "final");
}

// A listening socket whose queue of connections is full: the kernel drops further SYNs, so a
// client's connect hangs.
class FullListener {
 public:
  // The zero-initialised address has port 0, so the kernel picks a free port; getsockname reads it
  // back for port(). The filler's connect takes the single queue slot, so later connects to that
  // port stay pending.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 holds one connection that nobody accepts; the filler takes it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot set up the full listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Whatever phase a transfer is in, it ends at once with "request aborted" when the stop token
// of its thread is requested: exit must not wait for the network.
TEST(HttpClient, EndsATransferAtOnceWhenItsStopIsRequested) {
  FullListener full;
  LocalHttpServer hanging([](const HttpExchange& e) {
    if (e.target == "/trickle") {
      // The headers promise 1,000,000 body bytes but only 10 are sent, so the client keeps waiting
      // for the other 999,990.
      return ScriptedResponse::raw({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789"}}, true);
    }
    return ScriptedResponse::hang();
  });
  // Never sees the end of a request in a TLS client's hello, so it never answers it.
  LocalHttpServer silent([](const HttpExchange&) { return ScriptedResponse::hang(); });
  auto last_target = [&](std::string_view target) {
    const auto requests = hanging.requests();
    return !requests.empty() && requests.back().target == target;
  };
  struct Row {
    const char* name;
    std::string url;
    std::function<bool()> under_way;
  };
  const std::vector<Row> rows = {
      {"connecting", "http://127.0.0.1:" + std::to_string(full.port()) + "/",
       [&] { return testing::loopback_client_sockets(full.port(), testing::TcpState::Connecting) > 0; }},
      {"in the TLS handshake", silent.base_url("https") + "/", [&] { return testing::loopback_client_sockets(silent.port(), testing::TcpState::Connected) > 0; }},
      {"waiting for the answer", hanging.base_url() + "/hang", [&] { return last_target("/hang"); }},
      {"reading a body that stalls", hanging.base_url() + "/trickle", [&] { return last_target("/trickle"); }},
  };
  // Long time-outs: only the stop can end these transfers within the test's bounds.
  auto client = Client::build({.total_timeout = 120s, .connect_timeout = 120s});
  ASSERT_TRUE(client.has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::stop_source stop;
    // std::launch::async runs send on its own thread, and StopTokenScope ties the stop token to
    // that thread for the length of the call. The lambda captures row and stop by reference, which
    // is sound because the future is waited on within the same iteration.
    auto sent = std::async(std::launch::async, [&] {
      StopTokenScope scope(stop.get_token());
      return client->send(get(row.url));
    });
    // The stop is requested only once the transfer has reached this row's phase, so each row tests
    // a different phase.
    ASSERT_TRUE(eventually(row.under_way));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - asked;
    auto result = sent.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(result.error().message, "request aborted: the program is ending");
    // Informational only: the elapsed time is printed, not asserted.
    std::printf("[ measured ] %s: ended %.1f ms after the stop\n", row.name,
                std::chrono::duration<double, std::milli>(took).count());
  }
}

TEST(HttpClient, SendsNothingOnceItsStopIsRequested) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(200, "ok"); });
  Client client = make_client();
  std::stop_source stop;
  // The stop is requested before the scope and the call, so send must check it before connecting;
  // the server records nothing.
  stop.request_stop();
  StopTokenScope scope(stop.get_token());
  auto result = client.send(get(server.base_url() + "/"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Aborted);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StopsAfterTenRedirects) {
  // Every answer redirects to /loop, so the chain never ends. The original request plus 10
  // followed redirects gives the 11 requests the server records before the client gives up.
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::redirect(302, "/loop"); });
  Client client = make_client();
  auto response = client.send(get(server.base_url() + "/loop"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "Number of redirects hit maximum amount");
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, BoundsTheBodyAndReportsProgress) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(200, std::string(100000, 'x')); });
  Client client = make_client();
  Request request = get(server.base_url() + "/");
  std::size_t last = 0;
  // on_chunk is given the running byte count, and last keeps the latest one, which must reach the
  // whole 100000. The unnamed optional argument goes unused here.
  request.on_chunk = [&](std::size_t received, std::optional<std::uint64_t>) { last = received; };
  auto whole = client.send(request);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 100000u);
  EXPECT_EQ(last, 100000u);
  // The same request sent again with a 1000-byte limit must fail, because the body is 100000
  // bytes.
  request.max_body_bytes = 1000;
  auto cut = client.send(request);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "response body larger than 1000 bytes");
}

TEST(HttpClient, BasicAuthorizationAndJsonBodies) {
  // Basic credentials are base64 of user, colon and password. Here those come to 3, 1 and 2 bytes,
  // so the three cases end with no '=', with '==' and with '='.
  EXPECT_EQ(basic_authorization("", "pw"), "Basic OnB3");
  EXPECT_EQ(basic_authorization("", ""), "Basic Og==");
  EXPECT_EQ(basic_authorization("", "p"), "Basic OnA=");

  auto good = body_json(Response{.status = 200, .body = R"({"a":1})"});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)["a"], 1);
  auto bad = body_json(Response{.status = 200, .body = "<html>"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("error decoding response body: ")) << bad.error();
  // A megabyte of unterminated string makes a short error, not a megabyte of one.
  auto huge = body_json(Response{.status = 200, .body = "{\"a\":\"" + std::string(1'000'000, 'x')});
  ASSERT_FALSE(huge.has_value());
  EXPECT_LT(huge.error().size(), 400u) << huge.error().substr(0, 400);
  // The error keeps the opening quote and 59 characters of the token, then an ellipsis.
  EXPECT_TRUE(huge.error().ends_with("last read: '\"" + std::string(59, 'x') + "\u2026'")) << huge.error().substr(0, 400);
}

}  // namespace
}  // namespace tovik::http
