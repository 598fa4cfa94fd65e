// The real corvid binary with a temporary configuration and working folder: what it serves
// without a key, the masked configuration view, the key table reloaded on SIGHUP, an orderly
// SIGTERM with connections still open, and start-up failures that must end the process with a
// clear message instead of a half-working server.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "corvid/utils/json.hpp"
#include "support/corvid_binary.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace corvid::test {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Positions of `needles` in `text`, in order; fails the test when one is missing or out of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& needle : needles) {
    SCOPED_TRACE(needle);
    const auto found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found + needle.size();
  }
}

// A GET on a fresh connection, with `key` as the bearer when given.
HttpResponse get(const CorvidBinary& corvid, const std::string& target,
                 std::optional<std::string> key = std::nullopt) {
  HeaderList headers;
  if (key) headers.emplace_back("Authorization", "Bearer " + *key);
  return HttpClient(corvid.port(), 15s).get(target, headers);
}

TEST(CorvidBinary, ServesPagesWithoutKeyAndMasksTheConfiguration) {
  CorvidBinary corvid;
  ASSERT_TRUE(corvid.start()) << corvid.process().output();

  const auto home = get(corvid, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_NE(home.body.find("<h1>🤖 CorvidParlo机器人API</h1>"), std::string::npos);

  const auto health = get(corvid, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(
      health.body,
      R"({"status":"healthy","message":"Parlo机器人API服务运行正常，支持WebSocket消息推送"})");
  const auto head = HttpClient(corvid.port()).request(bhttp::verb::head, "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  struct Case {
    const char* name;
    std::optional<std::string> key;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"no key", std::nullopt, 401, "缺少认证信息"},
      {"the example key of the home page", "hvtrno", 401, "无效的API密钥"},
      {"the configured key", corvid.key(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = get(corvid, "/api/config/", c.key);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body.find(corvid.key()), std::string::npos) << answer.body;
    const auto body = Json::parse(answer.body);
    if (c.status == 401) {
      EXPECT_EQ(body["detail"], c.detail);
      EXPECT_EQ(answer.header("WWW-Authenticate").value_or(""), "Bearer");
    } else {
      EXPECT_EQ(body["success"], true);
      // The file's port (0: any free one), not the default the view would show without it.
      EXPECT_EQ(body["data"]["server"]["port"], 0);
      EXPECT_EQ(body["data"]["auth"]["api_keys"], (Json{{"main", "********"}}));
    }
  }

  // The working folder's static folder is created at start.
  EXPECT_TRUE(fs::is_directory(corvid.dir() / "static"));
  expect_in_order(corvid.process().output(),
                  {"🚀 CorvidParlo机器人API服务启动中...", "✅ Parlo服务初始化完成", "listening on"});
  EXPECT_EQ(corvid.process().output().find(corvid.key()), std::string::npos);
}

// A page calling with credentials (fetch(..., {credentials: "include"})) reads an answer only
// when it names the page's origin: browsers refuse "*" beside Allow-Credentials. Every answer to
// a request with an Origin names it, whatever route and status, as the preflight does; a request
// without one gets no CORS headers.
TEST(CorvidBinary, CredentialedCrossOriginCallsCanReadEveryAnswer) {
  CorvidBinary corvid;
  ASSERT_TRUE(corvid.start()) << corvid.process().output();
  const std::string origin = "https://app.example:8443";
  struct Case {
    const char* name;
    bhttp::verb method;
    std::string target;
    bool key;
    std::string body;
    int status;
  };
  const std::vector<Case> cases{
      {"health check", bhttp::verb::get, "/health", false, "", 200},
      {"keyed route", bhttp::verb::get, "/api/parlo/status", true, "", 200},
      {"no key", bhttp::verb::get, "/api/parlo/status", false, "", 401},
      {"invalid body", bhttp::verb::post, "/api/parlo/send/text", true, "{}", 422},
      {"wrong method", bhttp::verb::post, "/health", false, "", 405},
      {"unknown path", bhttp::verb::get, "/nope", false, "", 404},
      {"API document", bhttp::verb::get, "/openapi.json", false, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers{{"Origin", origin}, {"Content-Type", "application/json"}};
    if (c.key) headers.emplace_back("Authorization", "Bearer " + corvid.key());
    const auto answer = HttpClient(corvid.port()).request(c.method, c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(answer.header("Access-Control-Allow-Credentials"), "true");
    const auto vary = answer.header_values("Vary");
    EXPECT_NE(std::find(vary.begin(), vary.end(), "Origin"), vary.end());

    headers.erase(headers.begin());
    const auto without = HttpClient(corvid.port()).request(c.method, c.target, c.body, headers);
    EXPECT_EQ(without.status, c.status);
    EXPECT_FALSE(without.header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(without.header("Access-Control-Allow-Credentials"));
  }
}

// The simulated client runs inside the server: an event injected 100,000 levels deep ended the
// whole process (the client's own copy of it recursed past the stack). It is refused at the
// control socket with an error line, and the server and the client go on.
TEST(CorvidBinary, AnEventInjectedTooDeepIsRefusedAndTheServerGoesOn) {
  CorvidBinary corvid(CorvidOptions{.control_socket = true});
  ASSERT_TRUE(corvid.start()) << corvid.process().output();
  ASSERT_TRUE(corvid.open_and_log_in()) << corvid.process().output();
  const std::string deep =
      "{\"cmd\": \"inject\", \"message\": {\"type\": 11046, \"data\": " + std::string(100000, '[') +
      std::string(100000, ']') + "}}";
  const Json answer = corvid.control().line(deep);
  EXPECT_EQ(answer,
            (Json{{"ok", false}, {"error", "the message is nested deeper than 2000 levels"}}));
  EXPECT_EQ(get(corvid, "/health").status, 200);
  EXPECT_FALSE(corvid.process().wait_for(0ms).has_value()) << corvid.process().output();
  EXPECT_EQ(corvid.control().command(
                {{"cmd", "inject"}, {"message", {{"type", 11046}, {"data", {{"content", "hi"}}}}}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(get(corvid, "/api/parlo/current_uid", corvid.key()).status, 200);
}

TEST(CorvidBinary, SighupReloadsTheKeyTable) {
  CorvidBinary corvid;
  ASSERT_TRUE(corvid.start()) << corvid.process().output();
  const std::string old_key = corvid.key();
  const std::string new_key = CorvidBinary::random_key();
  ASSERT_EQ(get(corvid, "/api/config/", new_key).status, 401);

  corvid.write_config({{"rotated", new_key}});
  corvid.process().signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (get(corvid, "/api/config/", new_key).status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto answer = get(corvid, "/api/config/", new_key);
  ASSERT_EQ(answer.status, 200) << corvid.process().output();
  EXPECT_EQ(Json::parse(answer.body)["data"]["auth"]["api_keys"], (Json{{"rotated", "********"}}));
  EXPECT_EQ(get(corvid, "/api/config/", old_key).status, 401);
  EXPECT_FALSE(corvid.process().wait_for(0ms).has_value()) << "SIGHUP must not stop the server";
}

// A reload that cannot read the keys keeps the table in force: callers keep their access while
// the file is mended, and the error line says which file and what is wrong with it.
TEST(CorvidBinary, SighupWithABrokenOrMissingFileKeepsTheKeys) {
  CorvidBinary corvid;
  ASSERT_TRUE(corvid.start()) << corvid.process().output();
  const fs::path file = corvid.dir() / "config.json";
  auto count = [&](const std::string& needle) {
    const std::string out = corvid.process().output();
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string problem;  // what the error line says after the file's name
  };
  const Case cases[] = {
      {"broken JSON", [&] { std::ofstream(file, std::ios::trunc) << R"({"auth": {"api_keys": )"; },
       ": invalid JSON: "},
      {"missing file", [&] { fs::remove(file); }, ": not found"},
      {"key table of the wrong type",
       [&] { std::ofstream(file, std::ios::trunc) << R"({"auth": {"api_keys": ["k"]}})"; },
       "auth.api_keys: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "加载API密钥失败: " + file.string();
    const std::size_t failures = count(line);
    c.damage();
    corvid.process().signal(SIGHUP);
    ASSERT_TRUE(corvid.process().wait_output(
        [&](const std::string&) { return count(line) > failures; }, 20s))
        << corvid.process().output();
    const std::string out = corvid.process().output();
    const auto at = out.rfind(line);
    const auto begin = out.rfind('\n', at);
    const std::string error_line =
        out.substr(begin == std::string::npos ? 0 : begin + 1,
                   out.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
    EXPECT_NE(error_line.find(c.problem), std::string::npos) << error_line;
    EXPECT_NE(error_line.find("the 1 key(s) loaded before stay in force"), std::string::npos)
        << error_line;
    EXPECT_NE(error_line.find("error"), std::string::npos) << error_line;
    EXPECT_EQ(get(corvid, "/api/config/", corvid.key()).status, 200);
  }
  EXPECT_EQ(count("API keys reloaded on SIGHUP"), 0u) << corvid.process().output();

  // Mended, the next SIGHUP loads it.
  const std::string new_key = CorvidBinary::random_key();
  corvid.write_config({{"mended", new_key}});
  corvid.process().signal(SIGHUP);
  ASSERT_TRUE(corvid.process().wait_output(
      [&](const std::string&) { return count("API keys reloaded on SIGHUP: 1 key(s)") == 1; }, 20s))
      << corvid.process().output();
  EXPECT_EQ(get(corvid, "/api/config/", new_key).status, 200);
  EXPECT_EQ(get(corvid, "/api/config/", corvid.key()).status, 401);
}

// Only uploads use the temporary folder, and each looks it up for itself: one that does not
// exist when the server starts stops nothing.
TEST(CorvidBinary, StartsWhenTheTemporaryFolderDoesNotExist) {
  const TempDir elsewhere("tmpdir");
  const fs::path missing = elsewhere / "no" / "tmp";
  CorvidBinary corvid({.env = {{"TMPDIR", missing.string()}}});
  ASSERT_TRUE(corvid.start()) << corvid.process().output();
  EXPECT_EQ(get(corvid, "/api/config/", corvid.key()).status, 200);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(corvid.process().output().find("start-up failed"), std::string::npos)
      << corvid.process().output();
}

// A simulated client whose data cannot be used refuses to start, so the server says why at
// start and no query answers success with the database's error inside its data.
TEST(CorvidBinary, AnUnusableClientDatabaseIsReportedAtStart) {
  const TempDir elsewhere("simdb");
  const fs::path not_a_database = elsewhere / "notes.db";
  std::ofstream(not_a_database) << std::string(4096, 'x');
  struct Case {
    const char* name;
    fs::path path;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"in a missing folder", elsewhere / "no" / "client.db",
       "cannot open the client database " + (elsewhere / "no" / "client.db").string() +
           ": unable to open database file"},
      {"a folder", elsewhere.path(),
       "cannot open the client database " + elsewhere.path().string() + ": "},
      {"a file that is no database", not_a_database,
       "cannot use the client database " + not_a_database.string() + ": file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorvidBinary corvid({.env = {{"TAPWIRE_SIM_DB", c.path.string()}}});
    ASSERT_TRUE(corvid.start()) << corvid.output();
    expect_in_order(corvid.output(),
                    {"初始化Parlo失败: " + c.reason, "the client binding could not be built"});
    const auto opened = Json::parse(corvid.post("/api/parlo/open").body, nullptr, false);
    EXPECT_EQ(opened.value("success", true), false) << opened.dump();
    EXPECT_EQ(opened.value("message", ""), "Parlo打开失败") << opened.dump();
  }
}

// The simulated client's control socket lives as long as the server: a stop takes its file
// along, so nothing is left behind in the folder it was made in.
TEST(CorvidBinary, TheControlSocketFileGoesWithTheServer) {
  CorvidBinary corvid({.control_socket = true});
  ASSERT_TRUE(corvid.start()) << corvid.output();
  EXPECT_TRUE(fs::is_socket(corvid.control_path()));
  EXPECT_EQ(corvid.control().command({{"cmd", "state"}}).value("ok", false), true);
  EXPECT_EQ(corvid.stop(SIGTERM, 20s), 0) << corvid.output();
  EXPECT_FALSE(fs::exists(corvid.control_path()));
}

// A WebSocket of the logged-in account, when this build serves the WebSocket route.
std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> open_websocket(
    boost::asio::io_context& io, CorvidBinary& corvid) {
  const auto opened = corvid.post("/api/parlo/open");
  if (opened.status == 404) return nullptr;
  std::string uid;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (uid.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto answer = get(corvid, "/api/parlo/current_uid", corvid.key());
    const auto body = Json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.value("success", false))
      uid = body["data"]["uid"].get<std::string>();
    else
      std::this_thread::sleep_for(20ms);
  }
  if (uid.empty()) return nullptr;
  auto ws = std::make_unique<boost::beast::websocket::stream<boost::beast::tcp_stream>>(io);
  boost::beast::get_lowest_layer(*ws).expires_after(10s);
  boost::beast::get_lowest_layer(*ws).connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), corvid.port()));
  boost::beast::error_code ec;
  ws->handshake("127.0.0.1", "/api/ws/connect/" + uid + "?api_key=" + corvid.key(), ec);
  if (ec) return nullptr;
  return ws;
}

TEST(CorvidBinary, SigtermWithOpenConnectionsStopsInOrderAndExitsZero) {
  CorvidBinary corvid;
  ASSERT_TRUE(corvid.start()) << corvid.process().output();

  // Each waits up to 2 s for the server's close at the end.
  HttpClient idle(corvid.port(), 2s);  // kept alive after one answer
  ASSERT_EQ(idle.get("/health").status, 200);
  HttpClient partial(corvid.port(), 2s);  // a request whose header never ends
  ASSERT_TRUE(partial.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));

  boost::asio::io_context io;
  auto ws = open_websocket(io, corvid);
  if (!ws) std::cout << "note: no WebSocket route in this build; HTTP connections only\n";
  // The peer keeps reading through the stop, as a live client does, so it answers the close.
  std::future<std::pair<boost::beast::error_code, std::uint16_t>> ws_end;
  if (ws) {
    ws_end = std::async(std::launch::async, [&ws] {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      boost::beast::get_lowest_layer(*ws).expires_after(20s);
      while (!ec) ws->read(buffer, ec);
      return std::make_pair(ec, static_cast<std::uint16_t>(ws->reason().code));
    });
  }

  const auto sent = std::chrono::steady_clock::now();
  corvid.process().signal(SIGTERM);
  const auto status = corvid.process().wait_for(20s);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM\n"
                                  << corvid.process().output();
  EXPECT_TRUE(WIFEXITED(*status)) << corvid.process().output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << corvid.process().output();
  // Each step is bounded (5 s); the whole stop stays well inside the sum of the bounds.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 16s);

  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(partial.closed_by_peer());
  const std::string closed = ws ? "已关闭 1 个WebSocket连接" : "已关闭 0 个WebSocket连接";
  expect_in_order(corvid.process().output(),
                  {"🔄 正在关闭CorvidParlo机器人API服务...", "正在关闭WebSocket连接...", closed,
                   "✅ CorvidParlo机器人API服务已关闭"});
  if (ws) {
    // The peer got an orderly close (1000), not a dropped stream.
    const auto [ec, code] = ws_end.get();
    EXPECT_EQ(ec, boost::beast::websocket::error::closed) << ec.message();
    EXPECT_EQ(code, boost::beast::websocket::close_code::normal);
  }
}

TEST(CorvidBinary, StartFailuresEndTheProcessWithAClearMessage) {
  struct Case {
    const char* name;
    CorvidOptions options;
    std::function<void(CorvidBinary&)> prepare;
    int exit_code;
    std::vector<std::string> lines;  // each found in the output, in this order
    std::string absent{};            // a hint that would not fit ("" = none)
  };
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto taken_port = taken.local_endpoint().port();
  const std::vector<Case> cases{
      {"address in use",
       {.port = taken_port},
       nullptr,
       1,
       {"cannot listen on 127.0.0.1:" + std::to_string(taken_port) +
        ": bind: Address already in use (start on another port with --port N)\n"}},
      {"an address of another machine",
       {.args = {"--host", "10.99.99.99"}},
       nullptr,
       1,
       {"cannot listen on 10.99.99.99:0: bind: ",
        "(the address is not one of this machine's: start with --host and one of its addresses, "
        "such as 127.0.0.1, or 0.0.0.0 for all of them)\n"},
       "--port"},
      {"a name that does not resolve",
       {.args = {"--host", "not-a-host.invalid"}},
       nullptr,
       1,
       {"cannot listen on not-a-host.invalid:0: cannot resolve host: ",
        "(the host name does not resolve: start with --host and an address, such as 127.0.0.1, "
        "or a name that resolves)\n"},
       "--port"},
      {"a file named static",
       {},
       [](CorvidBinary& c) { std::ofstream(c.dir() / "static") << "x"; },
       1,
       {"is not a folder"}},
      {"an empty host from the environment",
       {.env = {{"CORVID_SERVER_HOST", ""}}},
       nullptr,
       2,
       {"corvid: configuration error: CORVID_SERVER_HOST: expected a non-empty text, got \"\"\n"},
       "config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorvidBinary corvid(c.options);
    if (c.prepare) c.prepare(corvid);
    corvid.launch();
    // Generous: a name is looked up with the machine's resolver, which may be slow to say no.
    const auto code = corvid.process().wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << corvid.process().output();
    EXPECT_EQ(*code, c.exit_code);
    const std::string out = corvid.process().output();
    expect_in_order(out, c.lines);
    if (!c.absent.empty()) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("cannot listen on", out.find("cannot listen on") + 1), std::string::npos)
        << "the address is named once\n"
        << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  }
}

// An IPv6 address is written in brackets wherever it is part of a URL: the line a user copies
// into a browser or a script works as it stands.
TEST(CorvidBinary, ListeningLineIsAUrlForAnIpv6Address) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor probe(io);
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) {
    GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  probe.close();

  CorvidBinary corvid({.args = {"--host", "::1"}});
  corvid.launch();
  const std::string prefix = "listening on http://[::1]:";
  ASSERT_TRUE(corvid.process().wait_for_output(prefix, 20s)) << corvid.output();
  const std::string line = corvid.lines_with(prefix);
  const auto port = std::stoi(line.substr(line.find(prefix) + prefix.size()));
  ASSERT_GT(port, 0) << line;
  // The URL's address and port are the ones served.
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v6::loopback(), static_cast<std::uint16_t>(port)}, ec);
  EXPECT_FALSE(ec) << ec.message();
  socket.close();
  EXPECT_EQ(corvid.stop(SIGTERM, 20s), 0) << corvid.output();
}

// One client per binding, on the real binary: a script that opens at every start keeps the
// one client it has, an attach to another process is refused with the reason, a detach
// reaches the driven client, and a client that quit can be opened again.
TEST(CorvidBinary, OpenAndAttachWhileDrivenKeepTheDrivenClient) {
  CorvidBinary corvid({.control_socket = true});
  ASSERT_TRUE(corvid.start()) << corvid.process().output();
  Control& sim = corvid.control();
  auto post = [&](const std::string& target) {
    const auto answer = corvid.post(target);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return Json::parse(answer.body);
  };
  auto status = [&] { return Json::parse(get(corvid, "/api/parlo/status", corvid.key()).body); };
  auto wait_status = [&](const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Json now = status();
    while (!done(now) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now = status();
    }
    return done(now);
  };
  auto processes = [&] { return sim.command({{"cmd", "state"}})["processes"]; };
  auto answer = [](bool success, const std::string& message) {
    return Json{{"success", success}, {"message", message}, {"data", nullptr}};
  };
  auto driven_and_logged_in = [](const Json& s) {
    return s["status"] == true && s["login_status"] == true;
  };

  EXPECT_EQ(post("/api/parlo/open"), answer(true, "Parlo打开成功"));
  ASSERT_TRUE(wait_status(driven_and_logged_in)) << status().dump();
  const Json driven = status();
  const std::int64_t pid = driven["pid"].get<std::int64_t>();
  const std::string id = std::to_string(pid);
  for (int again = 2; again <= 3; ++again) {
    SCOPED_TRACE("open #" + std::to_string(again));
    EXPECT_EQ(post("/api/parlo/open?show_qrcode=true"), answer(true, "Parlo打开成功"));
    EXPECT_EQ(status(), driven);
    EXPECT_EQ(processes().size(), 1u);
  }

  EXPECT_EQ(post("/api/parlo/attach/" + id), answer(true, "成功附加到进程 " + id));
  const std::int64_t other = sim.command({{"cmd", "spawn"}})["pid"].get<std::int64_t>();
  const std::string other_id = std::to_string(other);
  EXPECT_EQ(post("/api/parlo/attach/" + other_id),
            answer(false, "附加到进程 " + other_id + " 失败: 正在驱动进程 " + id +
                              "，请先分离 (POST /api/parlo/detach)"));
  EXPECT_EQ(status(), driven);
  for (const Json& p : processes()) {
    EXPECT_EQ(p["client_id"] != 0, p["pid"] == pid) << p.dump();
  }

  EXPECT_EQ(post("/api/parlo/detach"), answer(true, "成功分离Parlo进程"));
  ASSERT_TRUE(wait_status([](const Json& s) { return s["status"] == false; })) << status().dump();
  for (const Json& p : processes()) EXPECT_EQ(p["client_id"], 0) << p.dump();

  // Driven again, then the client quits: the next open starts a new one and drives it.
  EXPECT_EQ(post("/api/parlo/attach/" + id), answer(true, "成功附加到进程 " + id));
  ASSERT_TRUE(wait_status(driven_and_logged_in)) << status().dump();
  sim.must({{"cmd", "quit"}});
  ASSERT_TRUE(wait_status([](const Json& s) { return s["status"] == false; })) << status().dump();
  EXPECT_EQ(post("/api/parlo/open"), answer(true, "Parlo打开成功"));
  ASSERT_TRUE(wait_status(driven_and_logged_in)) << status().dump();
  EXPECT_NE(status()["pid"], pid);
  EXPECT_EQ(processes().size(), 2u) << "the quit client is gone; the spawned one and the new one";
}

}  // namespace
}  // namespace corvid::test
