// WebSockets through the real corvid binary and its real route, as the connection budget sees
// them: every open WebSocket keeps its place for as long as its socket is open, so with the cap
// taken by WebSockets one more WebSocket and a keyed request get 503 while /health answers, and
// a place comes back when a WebSocket closes (a table of caps); at a descriptor limit of 512,
// WebSockets past the derived cap and idle sockets beside them leave the health check answering
// without an "accept failed" storm. Also the handshakes the WebSocket layer itself refuses,
// answered as every other error is.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/websocket/raw_peer.hpp"
#include "app/websocket/ws_binary_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/wait.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens a WebSocket of the logged-in account, retrying while a place is still held by a
// connection that is closing (the start-up's requests, a WebSocket just closed); nullptr when
// none was accepted within the limit.
std::unique_ptr<RawPeer> open_websocket(CorvidBinary& corvid,
                                        std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto peer = std::make_unique<RawPeer>(corvid.port(), corvid.key(), kUid);
    if (peer->accepted()) return peer;
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

int keyed_status(CorvidBinary& corvid) {
  return HttpClient(corvid.port()).get("/api/parlo/status", corvid.auth()).status;
}

struct CapCase {
  const char* name;
  int cap;  // server.max_connections
};

std::ostream& operator<<(std::ostream& out, const CapCase& c) { return out << c.name; }

class WebSocketPlaces : public ::testing::TestWithParam<CapCase> {};

TEST_P(WebSocketPlaces, EveryOpenWebSocketKeepsItsPlaceUntilItCloses) {
  const int cap = GetParam().cap;
  Corvid corvid(0, Json{{"max_connections", cap}});
  ASSERT_TRUE(corvid.start()) << corvid.output();

  std::vector<std::unique_ptr<RawPeer>> open;
  for (int i = 0; i < cap; ++i) {
    open.push_back(open_websocket(corvid));
    ASSERT_NE(open.back(), nullptr) << "WebSocket " << i << "\n" << corvid.output();
  }
  // Each has its welcome: registered, its route done with its part.
  for (auto& peer : open) peer->start({.want = 0});
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& peer : open)
          if (!peer->seen().welcome_first) return false;
        return true;
      },
      10s));

  // The cap is taken by open WebSockets alone: one more, and a keyed request, are 503; the
  // health check still answers from the reserve. Looked at a while, not once: a place given
  // back early shows only after the route's run ended.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawPeer extra(corvid.port(), corvid.key(), kUid);
    EXPECT_EQ(extra.status(), 503);
    EXPECT_EQ(keyed_status(corvid), 503);
    EXPECT_EQ(HttpClient(corvid.port()).get("/health").status, 200);
    std::this_thread::sleep_for(200ms);
  }

  // A WebSocket closes (by a close frame, or by its socket alone): its place comes back, and
  // the next one takes it.
  open.front()->send_close(1000);
  open.front().reset();
  auto replacing = open_websocket(corvid, 5s);
  ASSERT_NE(replacing, nullptr) << "the closed WebSocket's place did not come back";
  open.back().reset();
  EXPECT_NE(open_websocket(corvid, 5s), nullptr) << "the dropped socket's place did not come back";
}

const CapCase kCaps[] = {
    {"Four", 4},
    {"Twenty", 20},
};

INSTANTIATE_TEST_SUITE_P(Budget, WebSocketPlaces, ::testing::ValuesIn(kCaps),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a descriptor limit of 512 (a derived cap of 208), 300 WebSockets and then 300 idle
// sockets: the WebSockets past the cap are refused, the descriptors never run out, and the
// health check answers while everything else is 503.
TEST(WebSocketPlaces, AtADescriptorLimitOf512WebSocketsPastTheCapLeaveTheHealthCheckAnswering) {
  // This side holds some 600 sockets.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 1024u);

  CorvidBinary corvid({.control_socket = true, .descriptors = 512});
  ASSERT_TRUE(corvid.start()) << corvid.output();
  const std::string out = corvid.output();
  const auto at = out.find("connections: at most ");
  ASSERT_NE(at, std::string::npos) << out;
  const int cap = std::stoi(out.substr(at + 21));
  EXPECT_EQ(cap, 208);
  ASSERT_TRUE(corvid.open_and_log_in());

  std::vector<std::unique_ptr<RawPeer>> websockets;
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    websockets.push_back(std::make_unique<RawPeer>(corvid.port(), corvid.key(), kUid));
    if (websockets.back()->accepted()) {
      ++accepted;
    } else {
      EXPECT_EQ(websockets.back()->status(), 503) << "WebSocket " << i;
      ++refused;
    }
  }
  EXPECT_LE(accepted, cap);
  EXPECT_GE(accepted, cap - 8) << "the start-up's connections still held places";
  EXPECT_EQ(accepted + refused, 300);

  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawSocket>(corvid.port()));
    ASSERT_TRUE(idle.back()->connected()) << "idle socket " << i;
  }
  for (int i = 0; i < 5; ++i) {
    const auto started = Clock::now();
    EXPECT_EQ(HttpClient(corvid.port(), 5s).get("/health").status, 200);
    EXPECT_LT(Clock::now() - started, 2s);
  }
  EXPECT_EQ(keyed_status(corvid), 503);
  EXPECT_EQ(RawPeer(corvid.port(), corvid.key(), kUid).status(), 503);
  EXPECT_FALSE(corvid.logged("accept failed")) << corvid.lines_with("accept failed");
}

// The handshakes the WebSocket layer refuses after the route admitted them (a malformed
// upgrade, another protocol version) are answered as every other error: the status the layer
// chose, {"detail": ...} as JSON, Date and the CORS fields, and the connection closed.
TEST(WebSocketHandshake, RefusalsOfTheWebSocketLayerAreAnsweredAsEveryOtherError) {
  Corvid corvid;
  ASSERT_TRUE(corvid.start()) << corvid.output();
  struct Case {
    const char* name;
    std::string extra_fields;
    int status;
  };
  const Case cases[] = {
      {"no Sec-WebSocket-Key", "Sec-WebSocket-Version: 13\r\n", 400},
      {"protocol version 8",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", 426},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(corvid.port());
    const auto answers =
        client.raw(std::string("GET /api/ws/connect/") + kUid + "?api_key=" + corvid.key() +
                   " HTTP/1.1\r\nHost: x\r\nOrigin: http://example.test\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n" +
                   c.extra_fields + "\r\n");
    ASSERT_EQ(answers.size(), 1u);
    const HttpResponse& answer = answers.front();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_TRUE(answer.header("Date").has_value());
    EXPECT_EQ(answer.header("Server"), "corvid");
    EXPECT_TRUE(answer.header("Access-Control-Allow-Origin").has_value());
    const Json body = Json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    ASSERT_TRUE(body.contains("detail") && body["detail"].is_string()) << answer.body;
    EXPECT_FALSE(body["detail"].get<std::string>().empty());
    if (c.status == 426) {
      EXPECT_EQ(answer.header("Sec-WebSocket-Version"), "13");
    }
    EXPECT_TRUE(client.closed_by_peer());
  }
}

}  // namespace
}  // namespace corvid::test
