/*
 * Drives the fixture's server over real connections to test how requests are admitted, routed and
 * answered: bearer keys, the order of key check, validation and login guard, 404, 405 and HEAD,
 * redirects, error answers, CORS, query decoding, pipelining, malformed input, keep-alive,
 * shutdown and bind errors. Tests that share one client across cases also check that the
 * connection stays usable after each answer; tests that expect the server to close use a fresh
 * test::HttpClient per case. logged_in_, slow_started_ and release_slow_ are fixture state shared
 * with its routes, so a test can switch the login guard or hold /slow open while it acts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace corvid::app::http {
namespace {

using test::HeaderList;

// A missing, empty or non-Bearer header gets the same detail as no credentials, while a wrong key
// gets the other one. The scheme is matched regardless of case, blanks around the value are
// dropped, only the first Authorization header counts, and a key listed under two names reports
// the first.
TEST_F(HttpServerTest, KeyTableCases) {
  struct Case {
    const char* name;
    HeaderList headers;
    int status;
    std::string detail;    // for refusals
    std::string key_name;  // for admissions
  };
  const std::vector<Case> cases = {
      {"missing", {}, 401, "缺少认证信息", ""},
      {"empty", {{"Authorization", ""}}, 401, "缺少认证信息", ""},
      {"wrong scheme", {{"Authorization", "Basic " + kAdminKey}}, 401, "缺少认证信息", ""},
      {"wrong key", bearer("not-a-key"), 401, "无效的API密钥", ""},
      {"right key", bearer(kOpsKey), 200, "", "ops"},
      {"lower-case scheme", {{"Authorization", "bearer " + kOpsKey}}, 200, "", "ops"},
      {"blanks around the value are not part of it",
       {{"Authorization", "  Bearer " + kOpsKey + "  "}},
       200,
       "",
       "ops"},
      {"two names one key: the first", bearer(kAdminKey), 200, "", "admin"},
      {"only the first header counts",
       {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + kAdminKey}},
       401,
       "无效的API密钥",
       ""},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /keyed answers with the key_name it admitted.
    const auto res = http.get("/keyed", c.headers);
    ASSERT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    if (c.status == 401) {
      EXPECT_EQ(res.json(), (Json{{"detail", c.detail}}));
      // Every 401 names the Bearer scheme in WWW-Authenticate.
      EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer");
    } else {
      EXPECT_EQ(res.json()["key_name"], c.key_name);
    }
  }
}

TEST_F(HttpServerTest, KeyThenValidationThenLoginGuard) {
  const std::string good = R"({"to_uid":"u1","content":"hi"})";
  struct Case {
    const char* name;
    bool key;
    std::string target;
    std::string body;
    bool logged_in;
    int status;
  };
  // The key is checked first, then path, query and body validation, and the login guard last, so
  // each case wins over the ones after it.
  const std::vector<Case> cases = {
      {"no key beats a bad body", false, "/checked/1", "{", false, 401},
      {"no key beats a bad path", false, "/checked/abc", good, true, 401},
      {"bad body beats the guard", true, "/checked/1", R"({"to_uid":1})", false, 422},
      {"bad path beats the guard", true, "/checked/abc", good, false, 422},
      {"bad query beats the guard", true, "/checked/1?smart=maybe", good, false, 422},
      {"guard when logged out", true, "/checked/1", good, false, 400},
      {"through when logged in", true, "/checked/7?smart=yes", good, true, 200},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged_in_ = c.logged_in;
    HeaderList headers = c.key ? bearer(kAdminKey) : HeaderList{};
    headers.emplace_back("Content-Type", "application/json");
    const auto res = http.request(bhttp::verb::post, c.target, c.body, headers);
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_EQ(res.json(), (Json{{"detail", "Parlo未登录"}}));
    }
    if (c.status == 422) {
      ASSERT_TRUE(res.json()["detail"].is_array());
      EXPECT_FALSE(res.json()["detail"].empty());
    }
    if (c.status == 200) {
      // Parameters arrive converted: the path text 7 as a number and smart=yes as true.
      EXPECT_EQ(res.json()["params"], (Json{{"pid", 7}, {"smart", true}}));
      EXPECT_EQ(res.json()["body"], Json::parse(good));
    }
  }
}

TEST_F(HttpServerTest, ValidationCollectsPathQueryAndBodyErrors) {
  auto http = client();
  HeaderList headers = bearer(kAdminKey);
  headers.emplace_back("Content-Type", "application/json");
  // One request breaks path, query and body at once; all errors are collected in path, query, body
  // order, with the missing to_uid before the mistyped content.
  const auto res =
      http.request(bhttp::verb::post, "/checked/abc?smart=maybe", R"({"content":5})", headers);
  ASSERT_EQ(res.status, 422);
  const Json detail = res.json()["detail"];
  std::vector<Json> locs;
  for (const auto& e : detail) locs.push_back(e["loc"]);
  EXPECT_EQ(locs,
            (std::vector<Json>{Json::array({"path", "pid"}), Json::array({"query", "smart"}),
                               Json::array({"body", "to_uid"}), Json::array({"body", "content"})}));

  // A body sent as something else than JSON is not read as the record.
  const auto plain =
      http.request(bhttp::verb::post, "/checked/1", R"({"to_uid":"u","content":"c"})",
                   {{"Authorization", "Bearer " + kAdminKey}, {"Content-Type", "text/plain"}});
  // With text/plain the body is not parsed as the record, and the first error reports it with
  // model_attributes_type.
  ASSERT_EQ(plain.status, 422);
  EXPECT_EQ(plain.json()["detail"][0]["type"], "model_attributes_type");
}

TEST_F(HttpServerTest, NotFoundMethodNotAllowedAndHead) {
  auto http = client();
  const auto missing = http.get("/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(missing.header("Content-Type"), "application/json");

  const auto wrong = http.request(bhttp::verb::delete_, "/echo");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
  // Allow comes back as POST, GET, HEAD, not in sorted order, with HEAD beside GET.
  EXPECT_EQ(wrong.header("Allow"), "POST, GET, HEAD");

  // OPTIONS that is no preflight is routed like any other method.
  EXPECT_EQ(http.request(bhttp::verb::options, "/open").status, 405);

  const auto get = http.get("/open");
  const auto head = http.request(bhttp::verb::head, "/open");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD carries the same length and type headers as GET, just no body.
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
  // The connection stays usable after a body-less answer.
  EXPECT_EQ(http.get("/open").body, "open");
  // HEAD on a keyed route still needs the key.
  EXPECT_EQ(http.request(bhttp::verb::head, "/keyed").status, 401);
}

// Only a path that exists without the trailing slash is redirected; Location is absolute, built
// from the server's address, and keeps the query.
TEST_F(HttpServerTest, TrailingSlashRedirectsToTheRegisteredPath) {
  auto http = client();
  const auto res = http.get("/open/?x=1");
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("Location"), "http://127.0.0.1:" + std::to_string(port()) + "/open?x=1");
  EXPECT_EQ(http.get("/nope/").status, 404);
}

// A thrown handler error becomes a plain-text 500 on the same connection, and the logged target
// masks the api_key value.
TEST_F(HttpServerTest, UnexpectedErrorIsPlain500AndServingGoesOn) {
  test::LogCapture log;
  auto http = client();
  const auto res = http.get("/boom?api_key=leaky-secret");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(http.get("/open").body, "open");  // same connection
  EXPECT_TRUE(log.contains("handler failed"));
  EXPECT_TRUE(log.contains("/boom?api_key=***"));
  EXPECT_FALSE(log.contains("leaky-secret"));

  // /refused shows a refusal answered with its own 409 status, JSON detail and Retry-After header
  // rather than a 500.
  const auto refused = http.get("/refused");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json(), (Json{{"detail", "busy"}}));
  EXPECT_EQ(refused.header("Retry-After"), "1");
}

TEST_F(HttpServerTest, CorsPreflightAndActualRequests) {
  auto http = client();
  const std::string origin = "http://app.example";
  struct Case {
    const char* name;
    std::string path;
    std::string method;
    int status;
    std::string body;
  };
  // A preflight is answered before the key check and routing, so a keyed route needs no key and an
  // unknown path still gets 200 OK; only a method outside the allowed list gets 400, still with
  // all CORS headers.
  const std::vector<Case> cases = {
      {"keyed route, no key needed", "/keyed", "POST", 200, "OK"},
      {"unknown path", "/nope", "GET", 200, "OK"},
      {"unknown method", "/keyed", "FOO", 400, "Disallowed CORS method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res =
        http.request(bhttp::verb::options, c.path, {},
                     {{"Origin", origin},
                      {"Access-Control-Request-Method", c.method},
                      {"Access-Control-Request-Headers", "authorization,content-type"}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(res.header("Access-Control-Allow-Methods"),
              "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    // The requested headers are echoed back exactly as sent.
    EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "authorization,content-type");
    EXPECT_EQ(res.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(res.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(res.header("Vary"), "Origin");
  }

  // Actual requests name the origin too (browsers refuse "*" beside credentials), with or
  // without a cookie; refusals carry the headers as well.
  const auto simple = http.get("/keyed", {{"Origin", origin}});
  EXPECT_EQ(simple.status, 401);
  EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(simple.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(simple.header("Vary"), "Origin");

  const auto cookie = http.get("/open", {{"Origin", origin}, {"Cookie", "a=b"}});
  EXPECT_EQ(cookie.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(cookie.header("Vary"), "Origin");

  // Without an Origin header no CORS headers are added.
  const auto plain = http.get("/open");
  EXPECT_FALSE(plain.header("Access-Control-Allow-Origin"));
}

TEST_F(HttpServerTest, QueryDecodingReachesHandlers) {
  auto http = client();
  // Plus and %20 both decode to a space, repeated keys keep each value in order, an empty value
  // stays, percent-encoded UTF-8 decodes in keys too, and the lone %FF byte, not valid UTF-8,
  // becomes U+FFFD.
  const auto res = http.get("/echo?name=a+b%20c&k=1&k=2&blank=&%E5%BC%A0=%FF");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["query"],
            Json::parse(R"([["name","a b c"],["k","1"],["k","2"],["blank",""],["张","\uFFFD"]])"));
  // The absolute form names the same resource.
  const auto absolute =
      http.raw("GET http://127.0.0.1/echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(absolute.size(), 1u);
  EXPECT_EQ(absolute[0].json()["path"], "/echo");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto http = client();
  // The first answer takes longest; order must still follow the requests.
  std::string bytes =
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /echo?n=3 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  // /slow finishes only after it has started, by which time the later requests are already sent,
  // so their answers must wait behind the first.
  std::thread releaser([this] {
    test::wait_until([this] { return slow_started_ > 0; });
    release_slow_ = true;
  });
  // raw reads until five answers have arrived.
  const auto answers = http.raw(bytes, 5);
  releaser.join();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].body, "slow done");
  EXPECT_EQ(answers[1].body, "hello");
  EXPECT_EQ(answers[2].json()["query"], Json::parse(R"([["n","3"]])"));
  EXPECT_EQ(answers[3].body, "abc");
  EXPECT_EQ(answers[4].status, 404);
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndOthersKeepBeingServed) {
  struct Case {
    const char* name;
    std::string bytes;
    int status = 400;
  };
  // Each malformed request gets one answer, 431 for a 20000-byte header and 400 otherwise, and the
  // server closes that connection.
  const std::vector<Case> cases = {
      {"bad request line", "GARBAGE\r\n\r\n"},
      {"bad version", "GET /open HTTP/x.y\r\nHost: x\r\n\r\n"},
      {"bad header name", "GET /open HTTP/1.1\r\nBad Header: v\r\n\r\n"},
      {"huge header",
       "GET /open HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ZZ\r\nabc\r\n0\r\n\r\n"},
      {"chunk longer than declared",
       "POST /echo HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n"},
      {"bad target", "GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpClient raw(port());
    const auto answers = raw.raw(c.bytes);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_TRUE(raw.closed_by_peer());
    // A well-formed caller is not affected.
    EXPECT_EQ(client().get("/open").status, 200);
  }
}

TEST_F(HttpServerTest, KeepAliveReusesOneConnection) {
  auto http = client();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http.get("/open").status, 200);
  // Five requests on one client leave exactly one connection open on the server.
  EXPECT_EQ(server_->server().connection_count(), 1u);
  // "Connection: close" ends it after the answer.
  const auto last = http.get("/open", {{"Connection", "close"}});
  EXPECT_EQ(last.header("Connection"), "close");
  // The close happens after the answer, so the count is polled until it reaches zero.
  EXPECT_TRUE(test::wait_until([&] { return server_->server().connection_count() == 0; }));
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsRequestsFinish) {
  auto idle = client();
  ASSERT_EQ(idle.get("/open").status, 200);

  test::HttpClient busy(port());
  test::HttpResponse slow_answer;
  // get blocks until the answer comes, so the slow request runs on its own thread.
  std::thread caller([&] { slow_answer = busy.get("/slow"); });
  ASSERT_TRUE(test::wait_until([this] { return slow_started_ > 0; }));

  bool finished = false;
  // stop blocks until requests in flight end or the bound passes, so it runs on another thread
  // while the test releases /slow; true means everything ended in time.
  std::thread stopper([&] { finished = server_->stop(std::chrono::seconds(5)); });
  EXPECT_TRUE(idle.closed_by_peer());  // idle keep-alive closed at once, not after the bound
  release_slow_ = true;
  caller.join();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(slow_answer.status, 200);
  // The answer that was in flight at shutdown is sent with Connection: close.
  EXPECT_EQ(slow_answer.header("Connection"), "close");
  // Nothing accepts any more.
  EXPECT_EQ(client().get("/open").status, 0);
}

TEST_F(HttpServerTest, ShutdownGivesUpOnStuckRequestsAfterTheBound) {
  test::HttpClient busy(port());
  std::thread caller([&] { busy.get("/slow"); });
  ASSERT_TRUE(test::wait_until([this] { return slow_started_ > 0; }));
  // /slow is still held after 100 ms, so stop gives up and returns false; releasing it afterwards
  // lets the caller thread end and be joined.
  EXPECT_FALSE(server_->stop(std::chrono::milliseconds(100)));
  release_slow_ = true;
  caller.join();
}

// A second server on the fixture's port fails in start, not in its constructor, and the error text
// names host and port.
TEST_F(HttpServerTest, BindFailureNamesTheAddress) {
  corvid::app::AuthManager auth(corvid::app::AuthManager::KeySource([] { return KeyEntries{}; }));
  Router router(auth);
  net::io_context io;
  ServerOptions options;
  options.port = port();  // taken by the fixture's server
  auto second = std::make_shared<Server>(io, router, options);
  try {
    second->start();
    FAIL() << "bind should fail";
  } catch (const ServerError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port())), std::string::npos)
        << e.what();
  }
  options.host = "192.0.2.1";  // a documentation address: never on this machine
  options.port = 0;
  // Binding to an address not present locally also fails in start with ServerError.
  auto third = std::make_shared<Server>(io, router, options);
  EXPECT_THROW(third->start(), ServerError);
}

}  // namespace
}  // namespace corvid::app::http
