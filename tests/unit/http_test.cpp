#include "support/http.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/local_http_server.hpp"

namespace tovik::http {
namespace {

using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

Request get(std::string url, std::vector<Header> headers = {}, bool credential = false) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.carries_credential = credential;
  return r;
}

Client make_client(std::chrono::milliseconds total = 2500ms) {
  auto client = Client::build({.total_timeout = total,
                               .connect_timeout = 1200ms,
                               .user_agent = "TestAgent/1.0"});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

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
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto response = client.send(get(server.base_url() + "/", {{"X-Token", bad, true}}));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ(response.error().message, "invalid value for header \"X-Token\"");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TellsRefusedConnectionsFromTimeOuts) {
  Client client = make_client(300ms);
  auto refused = client.send(get("http://127.0.0.1:" +
                                     std::to_string(LocalHttpServer::unused_port()) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  EXPECT_FALSE(refused.error().message.empty());

  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::hang(); });
  const auto start = std::chrono::steady_clock::now();
  auto hung = client.send(get(server.base_url() + "/"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, ErrorKind::Timeout);
  EXPECT_NE(hung.error().message.find("timed out"), std::string::npos) << hung.error().message;
  EXPECT_LT(took, 2s);
}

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

TEST(HttpClient, ReportsAConnectionClosedWithoutAnswerAsOtherFailure) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::close(); });
  Client client = make_client();
  auto response = client.send(get(server.base_url() + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Other);
  EXPECT_EQ(response.error().message, "Empty reply from server");
}

TEST(HttpClient, ReusesConnectionsAcrossRequests) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(200, "ok"); });
  Client client = make_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(get(server.base_url() + "/")).has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].connection, 1);
}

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

TEST(HttpClient, StopsAfterTenRedirects) {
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
  request.on_chunk = [&](std::size_t received, std::optional<std::uint64_t>) { last = received; };
  auto whole = client.send(request);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 100000u);
  EXPECT_EQ(last, 100000u);
  request.max_body_bytes = 1000;
  auto cut = client.send(request);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "response body larger than 1000 bytes");
}

TEST(HttpClient, BasicAuthorizationAndJsonBodies) {
  EXPECT_EQ(basic_authorization("", "pw"), "Basic OnB3");
  EXPECT_EQ(basic_authorization("", ""), "Basic Og==");
  EXPECT_EQ(basic_authorization("", "p"), "Basic OnA=");

  auto good = body_json(Response{.status = 200, .body = R"({"a":1})"});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)["a"], 1);
  auto bad = body_json(Response{.status = 200, .body = "<html>"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("error decoding response body: ")) << bad.error();
}

}  // namespace
}  // namespace tovik::http
