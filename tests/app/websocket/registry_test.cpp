// The registry against fake connections: frame text, welcome, statistics and records, pushes
// with failing connections, and the welcome's place under concurrent pushes.
#include <atomic>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvid/app/websocket/websocket_hub.hpp"
#include "corvid/utils/errors.hpp"
#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"

namespace corvid::app::websocket {
namespace {

using corvid::test::LogCapture;
using test::FakeConnection;

// Each call makes a new fake owned by a shared_ptr, so the test keeps its own handle and can read
// the fake's frames, switches and close code after the hub has been given it.
std::shared_ptr<FakeConnection> fake() { return std::make_shared<FakeConnection>(); }

// Runs connect to completion on a private loop; rethrows what it threw.
void connect(ConnectionManager& hub, const ConnectionPtr& conn, const std::string& uid,
             std::optional<Json> client_info = std::nullopt) {
  // A private io_context per call makes connect synchronous: ioc.run() returns only once the loop
  // has no work left, and that includes the spawned coroutine.
  boost::asio::io_context ioc;
  // With use_future, co_spawn returns a std::future that carries either the coroutine's completion
  // or the exception that escaped it.
  auto done = boost::asio::co_spawn(ioc, hub.connect(conn, uid, std::move(client_info)),
                                    boost::asio::use_future);
  ioc.run();
  // get() rethrows whatever hub.connect threw, which is how the refused-handshake test observes
  // runtime_error and TypeError.
  done.get();
}

// Matches local time with no zone suffix; the fraction is optional but must have exactly six
// digits when present.
const std::regex kIsoLocal(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");

TEST(FrameText, FollowsTheWireFormat) {
  // One case per wire rule; expected is the exact text, with two-space indents, ": " after keys
  // and no trailing newline.
  struct Case {
    const char* name;
    Json data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nested map", Json::parse(R"({"a":{"b":1}})"), "{\n  \"a\": {\n    \"b\": 1\n  }\n}"},
      {"empty list member", Json::parse(R"({"list":[]})"), "{\n  \"list\": []\n}"},
      {"empty map", Json::object(), "{}"},
      {"key order kept", Json::parse(R"({"z":1,"a":2})"), "{\n  \"z\": 1,\n  \"a\": 2\n}"},
      {"raw non-ASCII", Json{{"text", "你好"}}, "{\n  \"text\": \"你好\"\n}"},
      {"short escapes and lower-case hex", Json{{"t", std::string("\"\\\b\f\n\r\t\x01\x1f")}},
       "{\n  \"t\": \"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\"\n}"},
      {"floats keep a point or exponent", Json{{"a", 1.0}, {"b", 1e16}, {"c", 0.1}},
       "{\n  \"a\": 1.0,\n  \"b\": 1e+16,\n  \"c\": 0.1\n}"},
      {"invalid UTF-8 is replaced",
       Json{{"t", std::string("a\xff"
                              "b")}},
       "{\n  \"t\": \"a\xef\xbf\xbd"
       "b\"\n}"},
      {"literals", Json{{"t", true}, {"f", false}, {"n", nullptr}, {"i", -5}},
       "{\n  \"t\": true,\n  \"f\": false,\n  \"n\": null,\n  \"i\": -5\n}"},
  };
  // All cases share the one EXPECT below, so SCOPED_TRACE labels any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Frame from make_frame is dereferenced and compared with the expected string character
    // for character.
    EXPECT_EQ(*make_frame(c.data), c.expected);
  }
}

// {"d": {"d": ... 1}} nested `depth` levels, built by parsing (no recursion here).
Json nested(std::size_t depth) {
  // For depth 2 this builds {"d":{"d":1}}; for depth 0 it builds just 1.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"d\":";
  text += "1";
  text.append(depth, '}');
  return Json::parse(text);
}

TEST(FrameText, DeepEventsAreWrittenCompactAndHostileDepthsAreRefused) {
  // Up to the indented limit the frame keeps the wire format.
  const Json shallow = nested(kMaxIndentedDepth);
  // At exactly kMaxIndentedDepth the frame must equal dump_pretty's output, so the indented form
  // is kept right up to the limit.
  EXPECT_EQ(*make_frame(shallow), dump_pretty(shallow));
  // Deeper, the indented text would grow with the square of the depth (10,000 levels: about
  // 200 MB); the compact one is the size of the event and reads back the same.
  for (std::size_t depth : {kMaxIndentedDepth + 1, kMaxFrameDepth}) {
    SCOPED_TRACE(depth);
    const Json deep = nested(depth);
    const Frame frame = make_frame(deep);
    // No newline anywhere shows the compact form was chosen.
    EXPECT_EQ(frame->find('\n'), std::string::npos);
    // Each level adds {"d": and } (6 characters) and the innermost 1 adds one more, so depth 2
    // gives 13 = 6*2+1; staying under 6*depth+2 leaves no room for even one whitespace byte.
    EXPECT_LT(frame->size(), 6 * depth + 2);
    // The compact text must parse back to an equal Json, so nothing is lost by switching forms.
    EXPECT_EQ(Json::parse(*frame), deep);
  }
  // Past the hard limit (10,000 levels, say) the event is refused before anything recurses.
  EXPECT_THROW(make_frame(nested(kMaxFrameDepth + 1)), std::length_error);
  EXPECT_THROW(make_frame(nested(10'000)), std::length_error);
  // A scalar counts as depth 0; {"a":[[],{}]} counts the outer object, the array and an inner
  // container, giving 3.
  EXPECT_EQ(nesting_depth(Json(1), 10), 0u);
  EXPECT_EQ(nesting_depth(Json::parse(R"({"a":[[],{}]})"), 10), 3u);
}

TEST(ConnectionManager, AnEventThatCannotBeFramedIsLoggedAndCutsNobody) {
  LogCapture logs;
  ConnectionManager hub;
  auto conn = fake();
  // The welcome is frames[0], so the event pushed afterwards appears as frames[1].
  connect(hub, conn, "u1");
  hub.send_to_user("u1", nested(kMaxFrameDepth + 1));
  hub.send_to_user("u1", Json{{"next", true}});
  const auto frames = conn->frames();
  // Exactly two frames shows that the refused event wrote nothing and did not block the next push.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Json::parse(frames[1])["next"], true);
  // The connection is still counted, so a framing failure is not treated as a connection failure.
  EXPECT_EQ(hub.get_connection_stats()["total_connections"], 1);
  const auto errors = logs->texts("websocket_hub", spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // rfind at position 0 is a prefix check; the text after "nested deeper than" is left unchecked.
  EXPECT_EQ(errors[0].rfind("向用户 u1 发送消息失败: nested deeper than", 0), 0u) << errors[0];
}

TEST(IsoLocalTime, LeavesOutAZeroFractionAndTheZone) {
  // Whole seconds give no fraction; adding 42 microseconds must append exactly ".000042" to the
  // same text.
  const auto whole = Clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::string a = iso_local_time(whole);
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})"))) << a;
  const std::string b = iso_local_time(whole + std::chrono::microseconds(42));
  EXPECT_EQ(b, a + ".000042");
}

TEST(ConnectionManager, WelcomeIsTheFirstFrameWithItsKeysInOrder) {
  LogCapture logs;
  ConnectionManager hub;
  auto conn = fake();
  // A non-ASCII uid together with client info checks that the uid travels as raw UTF-8.
  connect(hub, conn, "用户甲", Json{{"client_name", "web"}});

  const auto frames = conn->frames();
  ASSERT_EQ(frames.size(), 1u);
  const Json welcome = Json::parse(frames[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : welcome.items()) keys.push_back(k);
  // Keys are collected in iteration order, so the welcome's Json must keep insertion order rather
  // than sort its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "message", "uid", "timestamp"}));
  EXPECT_EQ(welcome["type"], "connection_established");
  EXPECT_EQ(welcome["message"], "WebSocket连接建立成功");
  EXPECT_EQ(welcome["uid"], "用户甲");
  EXPECT_NE(frames[0].find("\"uid\": \"用户甲\""), std::string::npos) << "uid must be raw UTF-8";
  EXPECT_TRUE(std::regex_match(welcome["timestamp"].get<std::string>(), kIsoLocal));

  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::info),
            (std::vector<std::string>{"WebSocket连接建立: 用户甲, 当前连接数: 1"}));
  // std::string::size counts bytes, so the logged figure is the frame's UTF-8 byte count, not its
  // character count.
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::debug),
            (std::vector<std::string>{"WebSocket消息已发送: " + std::to_string(frames[0].size()) +
                                      " 字节"}));
}

TEST(ConnectionManager, RefusedHandshakeOrClientInfoRegistersNothing) {
  ConnectionManager hub;
  auto refused = fake();
  // fail_accept makes the fake's handshake fail, and connect rethrows the resulting runtime_error.
  refused->fail_accept = true;
  EXPECT_THROW(connect(hub, refused, "u1"), std::runtime_error);
  // Client info given as an array instead of an object is rejected with TypeError.
  EXPECT_THROW(connect(hub, fake(), "u1", Json::array({1})), TypeError);
  // Both failures leave the stats and the detailed records empty, so nothing was registered
  // partway.
  EXPECT_EQ(hub.get_connection_stats(),
            Json::parse(R"({"total_users":0,"total_connections":0,"users":{}})"));
  EXPECT_EQ(hub.get_detailed_connections(), Json::array());
}

TEST(ConnectionManager, StatsAndDetailedRecordsFollowRegistrationOrder) {
  ConnectionManager hub;
  auto a1 = fake(), a2 = fake(), b1 = fake();
  connect(hub, a1, "bob");
  connect(hub, b1, "alice", Json{{"client_name", "cli"}, {"user_agent", "ua"}});
  // Registration order is bob, alice, bob; passing an empty object still records client info.
  connect(hub, a2, "bob", Json::object());

  const std::string stats = dump_compact(hub.get_connection_stats());
  // bob is listed first with 2 because his key was inserted first; his second connection does not
  // move him.
  EXPECT_EQ(stats, R"({"total_users":2,"total_connections":3,"users":{"bob":2,"alice":1}})");

  const Json records = hub.get_detailed_connections();
  ASSERT_EQ(records.size(), 3u);
  // Records come per account in key order, so bob's a1 and a2 come before alice's b1 even though
  // b1 registered second.
  const std::vector<std::pair<std::string, ConnectionPtr>> expected = {
      {"bob", a1}, {"bob", a2}, {"alice", b1}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& r = records[i];
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"user_uid", "connection_id", "connected_at",
                                              "client_info", "websocket_id"}));
    EXPECT_EQ(r["user_uid"], expected[i].first);
    EXPECT_EQ(r["websocket_id"], expected[i].second->id());
    // connection_id is the uid, an underscore and the websocket id; for example, bob with id 7
    // would be "bob_7".
    EXPECT_EQ(r["connection_id"],
              expected[i].first + "_" + std::to_string(expected[i].second->id()));
    EXPECT_TRUE(std::regex_match(r["connected_at"].get<std::string>(), kIsoLocal));
  }
  EXPECT_NE(records[0]["websocket_id"], records[1]["websocket_id"]);
  EXPECT_EQ(records[1]["client_info"], Json::object());
  EXPECT_EQ(dump_compact(records[2]["client_info"]), R"({"client_name":"cli","user_agent":"ua"})");
}

TEST(ConnectionManager, DisconnectRemovesTheFirstListingAndEmptyAccounts) {
  LogCapture logs;
  ConnectionManager hub;
  auto twice = fake(), other = fake();
  connect(hub, twice, "u1", Json{{"k", "v"}});
  // The same fake registered twice under u1 is listed twice, once with client info and once
  // without.
  connect(hub, twice, "u1");
  connect(hub, other, "u2");
  // Clearing the capture here means only the disconnect lines are counted below.
  logs->clear();

  hub.disconnect(twice, "u1");
  Json records = hub.get_detailed_connections();
  ASSERT_EQ(records.size(), 2u);
  // Still listed once, but its record is gone: current time and an empty map.
  EXPECT_EQ(records[0]["user_uid"], "u1");
  EXPECT_EQ(records[0]["client_info"], Json::object());

  hub.disconnect(twice, "u1");
  hub.disconnect(twice, "u1");  // nothing left: changes nothing, still logs
  // An account that was never registered changes nothing but still writes its disconnect line.
  hub.disconnect(fake(), "nobody");
  EXPECT_EQ(dump_compact(hub.get_connection_stats()),
            R"({"total_users":1,"total_connections":1,"users":{"u2":1}})");
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::info),
            (std::vector<std::string>{"WebSocket连接断开: u1", "WebSocket连接断开: u1",
                                      "WebSocket连接断开: u1", "WebSocket连接断开: nobody"}));
  // A key removed and added again goes to the end.
  connect(hub, fake(), "u1");
  // u1 now comes after u2, because it was erased when its last listing went.
  EXPECT_EQ(dump_compact(hub.get_connection_stats()["users"]), R"({"u2":1,"u1":1})");
}

TEST(ConnectionManager, PushToAnAccountWithoutConnectionsOnlyLogs) {
  LogCapture logs;
  ConnectionManager hub;
  auto elsewhere = fake();
  connect(hub, elsewhere, "other");
  hub.send_to_user("ghost", Json{{"type", 1}});
  // The other account's connection holds only its welcome, so a push to an unknown uid reaches
  // nobody.
  EXPECT_EQ(elsewhere->frames().size(), 1u);
  const auto debug = logs->texts("websocket_hub", spdlog::level::debug);
  ASSERT_FALSE(debug.empty());
  // back() checks the most recent debug line, which is the one written by the push.
  EXPECT_EQ(debug.back(), "用户 ghost 没有活跃的WebSocket连接");
}

TEST(ConnectionManager, FailingConnectionIsDroppedAndClosedWhileOthersReceive) {
  LogCapture logs;
  ConnectionManager hub;
  auto broken = fake(), healthy = fake();
  connect(hub, broken, "u1");
  connect(hub, healthy, "u1");
  // refuse_sends is set after connecting, so both connections still received their welcomes.
  broken->refuse_sends = true;
  logs->clear();

  const Json event = {{"type", 11046}, {"data", {{"content", "hi"}}}};
  hub.send_to_user("u1", event);
  hub.send_to_user("u1", event);

  // The healthy connection gets its welcome plus both pushes, 3 frames in total.
  EXPECT_EQ(healthy->frames().size(), 3u);
  // The delivered frame is byte-for-byte the text make_frame produces for the event.
  EXPECT_EQ(healthy->frames()[1], *make_frame(event));
  EXPECT_EQ(broken->frames().size(), 1u);
  EXPECT_FALSE(broken->is_open()) << "a forgotten connection is closed, so its peer reconnects";
  // The dropped connection is closed with kCloseInternalError, not simply forgotten.
  EXPECT_EQ(broken->close_code(), kCloseInternalError);
  // Only one error line appears across two pushes: the first failure removes broken, so the second
  // push no longer tries it.
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::err),
            (std::vector<std::string>{"向用户 u1 发送消息失败: peer gone"}));
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::info),
            (std::vector<std::string>{"WebSocket连接断开: u1"}));
  // Each push's summary counts only the connections that succeeded, 1 each time.
  EXPECT_EQ(
      logs->texts("websocket_hub", spdlog::level::debug),
      (std::vector<std::string>{"成功向 u1 的 1 个连接推送消息", "成功向 u1 的 1 个连接推送消息"}));
  EXPECT_EQ(hub.get_connection_stats()["total_connections"], 1);
}

TEST(ConnectionManager, EveryConnectionFailingWritesNoSummary) {
  LogCapture logs;
  ConnectionManager hub;
  auto a = fake(), b = fake();
  connect(hub, a, "u1");
  connect(hub, b, "u1");
  a->refuse_sends = true;
  b->refuse_sends = true;
  logs->clear();
  hub.send_to_user("u1", Json{{"type", 1}});
  // One error line per failing connection, with no success summary, and the account is removed
  // once empty.
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::err).size(), 2u);
  EXPECT_TRUE(logs->texts("websocket_hub", spdlog::level::debug).empty());
  EXPECT_EQ(hub.get_connection_stats()["total_users"], 0);
}

TEST(ConnectionManager, ALaterWriteFailureRemovesTheConnection) {
  LogCapture logs;
  ConnectionManager hub;
  auto stalled = fake(), healthy = fake();
  connect(hub, stalled, "u1");
  connect(hub, healthy, "u1");
  logs->clear();
  // fail_later reports a failure outside any push; the hub removes the connection right away, with
  // no push needed.
  stalled->fail_later("write timed out after 30000 ms");
  EXPECT_EQ(dump_compact(hub.get_connection_stats()["users"]), R"({"u1":1})");
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::err),
            (std::vector<std::string>{"向用户 u1 发送消息失败: write timed out after 30000 ms"}));
  hub.send_to_user("u1", Json{{"n", 1}});
  // The healthy connection gets its welcome plus this push; the stalled one is no longer tried.
  EXPECT_EQ(healthy->frames().size(), 2u);
}

// A connection that cuts its peer (a stall, an unanswered keep-alive) reports it once: a
// warning with the figure, also when the registry had let it go already (it was closing with
// its backlog), and the one disconnect line only while it was still listed.
TEST(ConnectionManager, ACutIsLoggedOnceAtWarningWhetherOrNotTheConnectionIsListed) {
  struct Case {
    const char* name;
    bool listed;
  };
  for (const Case c : {Case{"listed", true}, Case{"let go already", false}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ConnectionManager hub;
    auto cut = fake();
    connect(hub, cut, "u1");
    // In this case the registry drops the connection before the cut, so only the warning is
    // expected.
    if (!c.listed) hub.disconnect(cut, "u1");
    logs->clear();
    // With the second argument true, the failure must come out at warning level, not error.
    cut->fail_later("no byte taken for 30000 ms with 4096 bytes to take", true);
    // A second report from the same connection must add no log line at all.
    cut->fail_later("reported twice", true);
    EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::warn),
              (std::vector<std::string>{
                  "向用户 u1 发送消息失败: no byte taken for 30000 ms with 4096 bytes to take"}));
    EXPECT_TRUE(logs->texts("websocket_hub", spdlog::level::err).empty());
    // The disconnect info line is written only while the connection was still listed.
    EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::info).size(), c.listed ? 1u : 0u)
        << "the disconnect line";
    EXPECT_EQ(hub.get_connection_stats()["total_connections"], 0);
  }
}

TEST(ConnectionManager, SendToConnectionLogsFailuresAndKeepsTheConnection) {
  LogCapture logs;
  ConnectionManager hub;
  auto conn = fake();
  connect(hub, conn, "u1");
  conn->refuse_sends = true;
  logs->clear();
  // This path logs without the uid and keeps the connection registered even though sending failed.
  hub.send_to_connection(conn, Json{{"type", "status_response"}});
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::err),
            (std::vector<std::string>{"发送消息失败: peer gone"}));
  EXPECT_EQ(hub.get_connection_stats()["total_connections"], 1);
}

// Past the budget, the connection that falls behind goes, with its figure, and only it. What a
// backlog costs counts the frames' overhead and what the relay still holds behind the push.
TEST(ConnectionManager, PastTheBudgetTheOneThatFallsBehindGoesTheOthersStay) {
  LogCapture logs;
  // 1 MiB budget; each pushed event costs a little over 100 KiB.
  constexpr std::uint64_t kBudget = std::uint64_t{1} << 20;
  ConnectionManager hub(kBudget);
  auto behind = fake(), reading = fake();
  connect(hub, behind, "u1");
  connect(hub, reading, "u1");
  // With hold set, behind's backlog grows with each push while reading keeps taking frames.
  behind->hold = true;
  logs->clear();
  const Json event = {{"pad", std::string(100 * 1024, 'x')}};
  const std::uint64_t cost = frame_cost(make_frame(event));
  std::uint64_t pushed = 0;
  // The loop ends at the push that cuts behind; the cap of 100 only stops the test if no cut ever
  // comes.
  while (hub.get_connection_stats()["total_connections"] == 2 && pushed < 100) {
    hub.send_to_user("u1", event);
    ++pushed;
  }
  // If cost were 102,500 bytes, then 1,048,576 / 102,500 = 10 and 11 * 102,500 exceeds the budget,
  // so the cut falls on push 11.
  EXPECT_EQ(pushed, kBudget / cost + 1) << "cut at the first push past the budget, not before";
  EXPECT_FALSE(behind->is_open());
  // The reading connection gets its welcome plus every push, including the one that cut behind.
  EXPECT_EQ(reading->frames().size(), pushed + 1);
  // A cut, at warning, once, with its figure.
  EXPECT_EQ(logs->texts("websocket_hub", spdlog::level::warn),
            (std::vector<std::string>{
                fmt::format("向用户 u1 发送消息失败: lagging {} bytes behind (budget {} bytes)",
                            pushed * cost, kBudget)}));
  EXPECT_TRUE(logs->texts("websocket_hub", spdlog::level::err).empty());
  // What only the cut connection still needed is let go.
  EXPECT_EQ(hub.held_bytes("u1"), 0u);

  // A reader that took everything is still behind what the relay holds for the account.
  const Frame frame = make_frame(event);
  // The third argument is what the relay holds behind this push; exactly kBudget keeps a caught-up
  // reader open, so the limit is inclusive.
  hub.send_to_user("u1", std::span<const Frame>(&frame, 1), kBudget);
  EXPECT_TRUE(reading->is_open());
  // One byte more is past the budget and cuts even a reader that took everything.
  hub.send_to_user("u1", std::span<const Frame>(&frame, 1), kBudget + 1);
  EXPECT_FALSE(reading->is_open());
  EXPECT_EQ(hub.get_connection_stats()["total_connections"], 0);
}

TEST(ConnectionManager, WelcomeStaysFirstUnderConcurrentPushes) {
  ConnectionManager hub;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  // Three threads push to u1 without stopping while connections are registered below.
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([&] {
      while (!stop.load()) hub.send_to_user("u1", Json{{"type", 11046}});
    });
  }
  std::vector<std::shared_ptr<FakeConnection>> conns;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(fake());
    // 200 registrations interleave with the pushes, so some pushes land in the middle of a
    // connect.
    connect(hub, conns.back(), "u1");
  }
  stop = true;
  // Joining before reading the frames ensures no push is still writing during the checks.
  for (auto& t : pushers) t.join();
  for (std::size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(i);
    const auto frames = conns[i]->frames();
    ASSERT_FALSE(frames.empty());
    // The welcome must be frames[0] even under the races, and every later frame must be a pushed
    // event, never a second welcome.
    EXPECT_EQ(Json::parse(frames[0])["type"], "connection_established");
    for (std::size_t f = 1; f < frames.size(); ++f)
      ASSERT_EQ(Json::parse(frames[f])["type"], 11046);
  }
}

}  // namespace
}  // namespace corvid::app::websocket
