/*
 * Tests the HTTP router on its own, without a server. Templated routes are registered with add and
 * looked up with match, which returns a RouteMatch kind, an Allow list and the captured path
 * parameters. The fixture builds its Router over an AuthManager whose key source yields no
 * entries, so nothing here depends on keys. Further tests check which routes and mounts add and
 * mount refuse with std::invalid_argument, how match_mount splits a target under a mounted prefix,
 * and the wording of the 413 answer built by body_too_large.
 */
#include "corvid/app/http/router.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvid/app/security.hpp"

namespace corvid::app::http {
namespace {

// Every route registered here answers with plain text ok; the tests look only at matching, never
// at what a handler returns.
Handler ok_handler() {
  return [](Request&) -> net::awaitable<Response> { co_return text_response("ok"); };
}

// Builds a plain HTTP route for one method and path template, with the stock handler so that add
// accepts it.
Route route(bhttp::verb method, std::string path) {
  Route r;
  r.method = method;
  r.path = std::move(path);
  r.handler = ok_handler();
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  // auth_ is declared before router_, so it is constructed first and exists by the time router_ is
  // built from it.
  RouterTest() : auth_(AuthManager::KeySource([] { return KeyEntries{}; })), router_(auth_) {}
  AuthManager auth_;
  Router router_;
};

// One route set serves every case: two methods share /api/parlo/status, so a wrong method there
// lists both, while the attach template shows parameter capture.
TEST_F(RouterTest, MatchesTemplatesMethodsAndHead) {
  router_.add(route(bhttp::verb::get, "/api/parlo/status"));
  router_.add(route(bhttp::verb::post, "/api/parlo/attach/{pid}"));
  router_.add(route(bhttp::verb::post, "/api/parlo/status"));
  router_.add(route(bhttp::verb::get, "/"));
  Route ws;
  ws.kind = RouteKind::websocket;
  ws.path = "/api/ws/connect/{user_uid}";
  ws.ws_run = [](Request&, WebSocketStream) -> net::awaitable<void> { co_return; };
  router_.add(std::move(ws));

  struct Case {
    const char* name;
    bhttp::verb method;
    std::string path;
    RouteKind entries;  // the kind of entry asked for (websocket: an upgrade request)
    RouteMatch::Kind kind;
    std::string allow;
    std::vector<std::pair<std::string, std::string>> params;
  };
  using K = RouteMatch::Kind;
  constexpr RouteKind kHttp = RouteKind::http;
  constexpr RouteKind kWs = RouteKind::websocket;
  // HEAD matches wherever GET does and is listed right after GET in Allow, as in GET, HEAD, POST.
  // A parameter takes exactly one non-empty segment. Websocket and HTTP entries never answer for
  // each other even on the same path, so an upgrade to an HTTP path is not_found rather than
  // method_not_allowed.
  const std::vector<Case> cases = {
      {"get", bhttp::verb::get, "/api/parlo/status", kHttp, K::found, "", {}},
      {"head answers like get", bhttp::verb::head, "/api/parlo/status", kHttp, K::found, "", {}},
      {"second method of one path",
       bhttp::verb::post,
       "/api/parlo/status",
       kHttp,
       K::found,
       "",
       {}},
      {"wrong method lists all",
       bhttp::verb::delete_,
       "/api/parlo/status",
       kHttp,
       K::method_not_allowed,
       "GET, HEAD, POST",
       {}},
      {"path parameter",
       bhttp::verb::post,
       "/api/parlo/attach/42",
       kHttp,
       K::found,
       "",
       {{"pid", "42"}}},
      {"parameter needs a segment",
       bhttp::verb::post,
       "/api/parlo/attach/",
       kHttp,
       K::not_found,
       "",
       {}},
      {"parameter is one segment",
       bhttp::verb::post,
       "/api/parlo/attach/4/2",
       kHttp,
       K::not_found,
       "",
       {}},
      {"get on post-only path",
       bhttp::verb::get,
       "/api/parlo/attach/1",
       kHttp,
       K::method_not_allowed,
       "POST",
       {}},
      {"unknown", bhttp::verb::get, "/nope", kHttp, K::not_found, "", {}},
      {"trailing slash is another path",
       bhttp::verb::get,
       "/api/parlo/status/",
       kHttp,
       K::not_found,
       "",
       {}},
      {"root", bhttp::verb::get, "/", kHttp, K::found, "", {}},
      {"websocket route",
       bhttp::verb::get,
       "/api/ws/connect/uid 1",
       kWs,
       K::found,
       "",
       {{"user_uid", "uid 1"}}},
      {"plain get to websocket path",
       bhttp::verb::get,
       "/api/ws/connect/u",
       kHttp,
       K::not_found,
       "",
       {}},
      {"upgrade to http path", bhttp::verb::get, "/api/parlo/status", kWs, K::not_found, "", {}},
  };
  // All three fields are checked in every case, so the empty allow and params on found and
  // not_found are part of what match returns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = router_.match(c.method, c.path, c.entries);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.allow, c.allow);
    EXPECT_EQ(m.path_params, c.params);
  }
}

// Adding the same method and template twice throws, but the same template under another method is
// accepted.
TEST_F(RouterTest, RefusesBadEntries) {
  router_.add(route(bhttp::verb::get, "/a/{id}"));
  EXPECT_THROW(router_.add(route(bhttp::verb::get, "/a/{id}")), std::invalid_argument);
  EXPECT_NO_THROW(router_.add(route(bhttp::verb::post, "/a/{id}")));
  // Refused templates: no leading slash, empty, an unclosed or stray brace, text after a parameter
  // in its segment, and two parameters in one segment.
  for (const char* bad : {"a", "", "/x/{", "/x/{a}b", "/x/{a}{b}", "/x/}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(router_.add(route(bhttp::verb::get, bad)), std::invalid_argument);
  }
  // Only a valid path is set, so the refusal comes from the empty handler alone.
  Route no_handler;
  no_handler.path = "/n";
  EXPECT_THROW(router_.add(std::move(no_handler)), std::invalid_argument);
  // template_names returns the parameter names in the order they appear in the template.
  EXPECT_EQ(template_names("/api/{a}/x/{b}"), (std::vector<std::string>{"a", "b"}));
}

// A prefix ending in a slash is refused. match_mount returns the rest after the prefix and its
// slash, an empty rest for the prefix itself, and nothing when the prefix covers only part of a
// segment, as with /staticx.
TEST_F(RouterTest, MountsCoverOnlyTheirPrefix) {
  router_.mount({"/static", "/tmp"});
  EXPECT_THROW(router_.mount({"/static/", "/tmp"}), std::invalid_argument);
  const auto file = router_.match_mount("/static/css/a.css");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->second, "css/a.css");
  EXPECT_EQ(router_.match_mount("/static")->second, "");
  EXPECT_FALSE(router_.match_mount("/staticx/a"));
  EXPECT_FALSE(router_.match_mount("/other"));
}

// The 413 names the limit the body passed, in the unit it was configured in.
TEST(BodyLimit, TheRefusalNamesTheLimit) {
  // The unit is the largest of MiB, KiB or bytes that divides the limit exactly: 1 MiB plus 1024
  // bytes is 1025 KiB, 1536 is not a whole KiB so it stays in bytes, and a limit of one takes the
  // singular byte.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {8ull << 20, "8 MiB"}, {200ull << 20, "200 MiB"},
      {64 * 1024, "64 KiB"}, {1536, "1536 bytes"},
      {1, "1 byte"},         {(1ull << 20) + 1024, "1025 KiB"},
  };
  for (const auto& [limit, text] : cases) {
    SCOPED_TRACE(text);
    const Response answer = body_too_large(limit);
    EXPECT_EQ(answer.status, bhttp::status::payload_too_large);
    // Every refusal tested here also asks for the connection to be closed.
    EXPECT_TRUE(answer.close);
    EXPECT_EQ(Json::parse(answer.body),
              (Json{{"detail", std::string("Request body exceeds the limit of ") + text}}));
  }
}

}  // namespace
}  // namespace corvid::app::http
