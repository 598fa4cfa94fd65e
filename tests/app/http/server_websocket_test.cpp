/*
 * Tests WebSocket routes on the HTTP server. The fixture adds a /ws/{uid} route. Its admission
 * step checks the api_key query value and then refuses, throws or admits depending on the uid. Its
 * run step echoes each message with the uid as a prefix. A refused or failing admission must come
 * back as a plain HTTP answer without an upgrade. An accepted stream is handed to the route and
 * leaves the server's connection count. A derived fixture caps connections so that WebSocket and
 * HTTP clients share one budget, with the health check let through.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvid/app/security.hpp"
#include "http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace corvid::app::http {
namespace {

class WebSocketTest : public HttpServerTest {
 protected:
  void more_routes(Router& router) override {
    Route ws;
    ws.kind = RouteKind::websocket;
    ws.path = "/ws/{uid}";
    const AuthManager& auth = router.auth();
    // The lambda captures auth by reference, so the router's AuthManager must outlive the route.
    // Returning a Response refuses the upgrade with that answer, and returning nullopt admits the
    // connection.
    ws.ws_admit = [&auth](Request& request) -> net::awaitable<std::optional<Response>> {
      const auto key = request.query_value("api_key");
      // A missing query key is passed on as nullopt, so a key sent only in an Authorization header
      // counts as absent.
      auto result =
          auth.check_websocket(key ? std::optional<std::string_view>(*key) : std::nullopt);
      // The refusal's detail text becomes the body of a 401 answer.
      if (auto* refusal = std::get_if<AuthRefusal>(&result)) {
        co_return detail_response(bhttp::status::unauthorized, refusal->detail);
      }
      const auto uid = request.path_param("uid");
      if (uid == "blocked") {
        co_return detail_response(bhttp::status::forbidden,
                                  "uid不匹配，只能连接当前登录的Parlo账号");
      }
      // Admissions that fail instead of refusing.
      if (uid == "busy") throw HttpError(bhttp::status::conflict, "busy", {{"Retry-After", "1"}});
      // A standard exception: the test expects a 500 answer and the log to carry its what() text.
      if (uid == "broken") throw std::runtime_error("admission broke");
      // Throwing a non-exception value exercises the path that logs "unknown exception".
      if (uid == "odd") throw 42;
      co_return std::nullopt;
    };
    // The stream is taken by value, so the route owns the socket from here on. Each message read
    // is answered with uid + ":" + text. For example, uid "u 1" and message "ping" give "u
    // 1:ping".
    ws.ws_run = [this](Request& request, WebSocketStream stream) -> net::awaitable<void> {
      ++runs_;
      const std::string uid = request.path_param("uid").value_or("");
      for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await stream.async_read(buffer, net::as_tuple(net::use_awaitable));
        // A read error, including the peer's close, ends the loop.
        if (ec) break;
        stream.text(true);
        const std::string reply = uid + ":" + beast::buffers_to_string(buffer.data());
        auto [wec, wn] =
            co_await stream.async_write(net::buffer(reply), net::as_tuple(net::use_awaitable));
        if (wec) break;
      }
      // This runs only after the loop exits, so tests wait for it after closing the client.
      ++ended_;
    };
    router.add(std::move(ws));
  }

  // These counters are atomic because the route bumps them on the server's thread while the test
  // thread reads them.
  std::atomic<int> runs_{0};
  std::atomic<int> ended_{0};
};

TEST_F(WebSocketTest, RefusalsAreHttpAnswersBeforeTheHandshake) {
  struct Case {
    const char* name;
    std::string target;
    test::HeaderList headers;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no key", "/ws/u1", {}, 401, "缺少API密钥"},
      {"empty key", "/ws/u1?api_key=", {}, 401, "缺少API密钥"},
      {"key only in a header",
       "/ws/u1",
       {{"Authorization", "Bearer " + kAdminKey}},
       401,
       "缺少API密钥"},
      {"wrong key", "/ws/u1?api_key=nope", {}, 401, "无效的API密钥"},
      {"last repeated key counts",
       "/ws/u1?api_key=" + kAdminKey + "&api_key=nope",
       {},
       401,
       "无效的API密钥"},
      {"route refuses the account",
       "/ws/blocked?api_key=" + kAdminKey,
       {},
       403,
       "uid不匹配，只能连接当前登录的Parlo账号"},
      {"no WebSocket route there", "/open?api_key=" + kAdminKey, {}, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WsClient ws(port(), c.target, c.headers);
    EXPECT_FALSE(ws.accepted());
    // The handshake was answered as ordinary HTTP, so its status is the refusal status instead of
    // 101.
    EXPECT_EQ(ws.handshake().status, c.status);
    EXPECT_EQ(Json::parse(ws.handshake().body), (Json{{"detail", c.detail}}));
  }
  EXPECT_EQ(runs_, 0);  // a refused connection never reaches the route
}

TEST_F(WebSocketTest, AFailingAdmissionIsAnsweredAsARouteFailure) {
  struct Case {
    const char* name;
    std::string uid;
    int status;
    std::string body;
    std::string logged;  // "" = nothing at error level
  };
  const std::vector<Case> cases = {
      {"its own answer", "busy", 409, R"({"detail":"busy"})", ""},
      {"an exception", "broken", 500, "Internal Server Error",
       "Exception in request {} GET /ws/broken?api_key=***: admission broke"},
      {"not an exception", "odd", 500, "Internal Server Error",
       "Exception in request {} GET /ws/odd?api_key=***: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    test::WsClient ws(port(), "/ws/" + c.uid + "?api_key=" + kAdminKey);
    EXPECT_FALSE(ws.accepted());
    EXPECT_EQ(ws.handshake().status, c.status);
    EXPECT_EQ(ws.handshake().body, c.body);
    if (c.logged.empty()) {
      EXPECT_FALSE(log.contains("Exception in request"));
    } else {
      // The expected log text has a "{}" placeholder for the request id, which varies. Each half
      // is checked on its own, such as "Exception in request " and " GET /ws/broken?api_key=***:
      // admission broke".
      const auto at = c.logged.find("{}");
      EXPECT_TRUE(log.contains(c.logged.substr(0, at)));
      EXPECT_TRUE(log.contains(c.logged.substr(at + 2)));
    }
    // The key must be masked in every log line, whether the connection was refused or failed.
    EXPECT_FALSE(log.contains(kAdminKey));
  }
  EXPECT_EQ(runs_, 0);  // none of them reached the route
  // The server goes on serving.
  test::WsClient ws(port(), "/ws/u1?api_key=" + kAdminKey);
  EXPECT_TRUE(ws.accepted());
  // The route runs asynchronously after the upgrade, so the test polls until the count reaches
  // one.
  EXPECT_TRUE(test::wait_until([this] { return runs_ == 1; }));
}

TEST_F(WebSocketTest, AcceptedStreamBelongsToTheRoute) {
  // The encoded %20 is decoded in the path parameter, so the uid becomes "u 1".
  test::WsClient ws(port(), "/ws/u%201?api_key=" + kAdminKey);
  ASSERT_TRUE(ws.accepted());
  EXPECT_EQ(ws.handshake().status, 101);
  ASSERT_TRUE(ws.write("ping"));
  EXPECT_EQ(ws.read(), "u 1:ping");
  // A handed-off WebSocket is not an HTTP connection of the server any more.
  EXPECT_TRUE(test::wait_until([this] { return server_->server().connection_count() == 0; }));
  ws.close();
  EXPECT_TRUE(test::wait_until([this] { return ended_ == 1; }));

  // A plain GET on the WebSocket path is an unknown HTTP resource.
  EXPECT_EQ(client().get("/ws/u1?api_key=" + kAdminKey).status, 404);
}

// One budget of connections for HTTP and WebSocket: past it, a connection is served the health
// check only, and a full reserve makes room for a newcomer by closing its oldest connection.
class ConnectionBudget : public WebSocketTest {
 protected:
  // Two connections fill the cap, and two more may wait in the reserve.
  void adjust(test::TestServerOptions& options) override {
    options.server.max_connections = 2;
    options.server.reserve_connections = 2;
  }
  void more_routes(Router& router) override {
    WebSocketTest::more_routes(router);
    Route health;
    health.path = "/health";
    // This flag lets the health route answer even when the cap is full.
    health.served_past_cap = true;
    health.handler = [](Request&) -> net::awaitable<Response> {
      co_return json_response(Json{{"status", "healthy"}});
    };
    router.add(std::move(health));
  }
  std::size_t open() const { return server_->server().open_connections(); }
};

TEST_F(ConnectionBudget, WebSocketsHoldTheirPlaceAndTheHealthCheckGetsThroughPastIt) {
  test::WsClient first(port(), "/ws/a?api_key=" + kAdminKey);
  test::WsClient second(port(), "/ws/b?api_key=" + kAdminKey);
  ASSERT_TRUE(first.accepted());
  ASSERT_TRUE(second.accepted());
  // The server updates the open count asynchronously, so the test waits for both WebSockets to be
  // counted.
  ASSERT_TRUE(test::wait_until([this] { return open() == 2; }));

  {
    SCOPED_TRACE("past the cap: 503 for anything but the health check");
    const auto refused = test::HttpClient(port()).get("/open");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json(), (Json{{"detail", "Too many connections"}}));
    EXPECT_EQ(refused.header("Retry-After"), "1");
    test::WsClient third(port(), "/ws/c?api_key=" + kAdminKey);
    EXPECT_FALSE(third.accepted());
    EXPECT_EQ(third.handshake().status, 503);
    EXPECT_EQ(test::HttpClient(port()).get("/health").status, 200);
  }
  {
    SCOPED_TRACE("silent sockets in the reserve do not keep the health check out");
    net::io_context io;
    std::vector<tcp::socket> silent;
    // Four idle sockets overfill the reserve of two. The health request must still get through,
    // which relies on the oldest reserved connection being closed to make room.
    for (int i = 0; i < 4; ++i) {
      silent.emplace_back(io);
      silent.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()));
    }
    EXPECT_EQ(test::HttpClient(port()).get("/health").status, 200);
  }
  {
    SCOPED_TRACE("room again once a WebSocket ends");
    first.close();
    // Closing one WebSocket frees a place, and the regular route is served again.
    ASSERT_TRUE(test::wait_until([this] { return open() == 1; }));
    EXPECT_EQ(client().get("/open").status, 200);
  }
}

}  // namespace
}  // namespace corvid::app::http
