// The /api/parlo routes against the real simulated client: the route table as documented, the
// key and login refusals, each route's success (answer and recorded envelope), validation, and
// failure answers when the client fails or gives nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvid/app/http/router.hpp"
#include "support/parlo_fixture.hpp"

namespace corvid::test {
namespace {

using boost::beast::http::verb;

// A body each route accepts, so refusals can be told apart from validation.
Json valid_body(const std::string& path) {
  // Built once, on the first call. The keys are full route paths with the /api/parlo prefix, so
  // callers pass route.path as it stands. Only routes that take a JSON body have an entry; GET,
  // lifecycle and upload routes have none.
  static const Json bodies = {
      {"/api/parlo/send/text", {{"to_uid", "uid_echo"}, {"content", "hi"}}},
      {"/api/parlo/send/room_at",
       {{"to_uid", "room_demo@chatroom"}, {"content", "hi"}, {"at_list", {"uid_alice"}}}},
      {"/api/parlo/send/card", {{"to_uid", "uid_alice"}, {"card_uid", "uid_bob"}}},
      {"/api/parlo/send/link_card",
       {{"to_uid", "uid_alice"}, {"title", "t"}, {"desc", "d"}, {"url", "u"}, {"image_url", "i"}}},
      {"/api/parlo/send/xml", {{"to_uid", "uid_alice"}, {"xml", "<x/>"}, {"app_type", 5}}},
      {"/api/parlo/send/pat", {{"room_uid", "room_demo@chatroom"}, {"patted_uid", "uid_bob"}}},
      {"/api/parlo/contact/detail", {{"uid", "uid_alice"}}},
      {"/api/parlo/contact/search", {{"nickname", "Alice"}}},
      {"/api/parlo/contact/modify_remark", {{"uid", "uid_alice"}, {"remark", "r"}}},
      {"/api/parlo/contact/accept_friend",
       {{"encryptusername", "e"}, {"ticket", "t"}, {"scene", 30}}},
      {"/api/parlo/contact/add_room_friend",
       {{"room_uid", "room_demo@chatroom"}, {"uid", "uid_bob"}, {"verify", "v"}}},
      {"/api/parlo/room/detail", {{"room_uid", "room_demo@chatroom"}}},
      {"/api/parlo/room/members", {{"room_uid", "room_demo@chatroom"}}},
      {"/api/parlo/room/name", {{"room_uid", "room_demo@chatroom"}}},
      {"/api/parlo/room/create", {{"member_list", {"uid_alice", "uid_bob"}}}},
      {"/api/parlo/room/add_member",
       {{"room_uid", "room_demo@chatroom"}, {"member_list", {"uid_echo"}}}},
      {"/api/parlo/room/invite_member",
       {{"room_uid", "room_demo@chatroom"}, {"member_list", {"uid_echo"}}}},
      {"/api/parlo/room/del_member",
       {{"room_uid", "room_demo@chatroom"}, {"member_list", {"uid_bob"}}}},
      {"/api/parlo/room/modify_name", {{"room_uid", "room_demo@chatroom"}, {"name", "New"}}},
      {"/api/parlo/room/modify_notice", {{"room_uid", "room_demo@chatroom"}, {"notice", "n"}}},
      {"/api/parlo/room/quit", {{"room_uid", "room_demo@chatroom"}}},
      {"/api/parlo/sql_query", {{"sql", "select username from contact"}, {"db", 1}}},
  };
  // The contains check comes first, so at() never throws here. A path with no entry gives JSON
  // null, which dumps as the text "null". BodiesThatDoNotFitTheirRecordAre422 asserts that every
  // route it checks gets an object instead.
  return bodies.contains(path) ? bodies.at(path) : Json(nullptr);
}

// A concrete target for a route template (uploads get their query).
std::string target_of(const app::http::Route& route) {
  // route.path is the full template, for example "/api/parlo/attach/{pid}".
  std::string t = route.path;
  // Replaces the first five-character "{pid}" with a fixed number, giving
  // "/api/parlo/attach/4321". KeyThenLoginGuardOnEveryRoute sends this target only with a missing
  // or wrong key, because unguarded routes stop before the valid-key call, so no attach is
  // attempted.
  if (auto at = t.find("{pid}"); at != std::string::npos) t.replace(at, 5, "4321");
  // Upload routes take multipart bodies, so their recipient goes in the query string instead.
  if (route.upload) t += "?to_uid=uid_alice";
  return t;
}

// One file part, delimited by the boundary that call() declares in its Content-Type. The closing
// delimiter carries the trailing "--" that ends the form.
std::string small_form() {
  return "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
         "Content-Type: image/png\r\n\r\nPNGDATA\r\n--b0undary--\r\n";
}

// Builds a well-formed request for any route in the table, so a refusal can only come from the key
// or login checks, not from the body.
HttpResponse call(HttpClient& client, const app::http::Route& route, const HeaderList& extra) {
  // Copied so the caller's list is left as it was. The extra headers carry the Authorization
  // header when there is one.
  HeaderList headers = extra;
  std::string body;
  // Three cases are chosen in this order: upload routes get the multipart form; routes with a body
  // record get their valid JSON body; all others get an empty body and no Content-Type.
  if (route.upload) {
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=b0undary");
    body = small_form();
  } else if (route.body != nullptr) {
    headers.emplace_back("Content-Type", "application/json");
    // Looked up by the full path, the same key valid_body's table uses.
    body = valid_body(route.path).dump();
  }
  return client.request(route.method, target_of(route), body, headers);
}

// The rows restate the table as the API documents it. Position matters: row i is compared with the
// i-th registered route.
TEST_F(ParloApi, RouteTableListsTheOperationsInDocumentOrder) {
  struct Row {
    verb method;
    const char* path;
    const char* operation;
    const char* summary;
    bool guard;
  };
  // There are 36 rows. The first five are the lifecycle routes and the only ones without the login
  // guard.
  const Row rows[] = {
      {verb::get, "/status", "get_parlo_status", "获取Parlo状态", false},
      {verb::post, "/open", "open_parlo", "打开Parlo", false},
      {verb::post, "/attach/{pid}", "attach_parlo", "附加到Parlo进程", false},
      {verb::post, "/detach", "detach_parlo", "分离Parlo进程", false},
      {verb::post, "/wait_login", "wait_login", "等待Parlo登录", false},
      {verb::get, "/self_info", "get_self_info", "获取个人信息", true},
      {verb::get, "/current_uid", "get_current_uid", "获取当前ParloID", true},
      {verb::post, "/send/text", "send_text_message", "发送文本消息", true},
      {verb::post, "/send/room_at", "send_room_at_message", "发送群@消息", true},
      {verb::post, "/send/card", "send_card_message", "发送名片", true},
      {verb::post, "/send/link_card", "send_link_card_message", "发送链接卡片", true},
      {verb::post, "/send/image", "send_image", "发送图片", true},
      {verb::post, "/send/file", "send_file", "发送文件", true},
      {verb::post, "/send/video", "send_video", "发送视频", true},
      {verb::post, "/send/gif", "send_gif", "发送GIF", true},
      {verb::post, "/send/xml", "send_xml_message", "发送XML消息", true},
      {verb::post, "/send/pat", "send_pat_message", "发送拍一拍", true},
      {verb::get, "/contacts", "get_contacts", "获取联系人列表", true},
      {verb::get, "/publics", "get_publics", "获取公众号列表", true},
      {verb::post, "/contact/detail", "get_contact_detail", "获取联系人详情", true},
      {verb::post, "/contact/search", "search_contacts", "搜索联系人", true},
      {verb::post, "/contact/modify_remark", "modify_friend_remark", "修改好友备注", true},
      {verb::post, "/contact/accept_friend", "accept_friend_request", "接受好友请求", true},
      {verb::post, "/contact/add_room_friend", "add_room_friend", "添加群成员为好友", true},
      {verb::get, "/rooms", "get_rooms", "获取群聊列表", true},
      {verb::post, "/room/detail", "get_room_detail", "获取群详情", true},
      {verb::post, "/room/members", "get_room_members", "获取群成员", true},
      {verb::post, "/room/name", "get_room_name", "获取群名", true},
      {verb::post, "/room/create", "create_room", "创建群聊", true},
      {verb::post, "/room/add_member", "add_room_member", "添加群成员", true},
      {verb::post, "/room/invite_member", "invite_room_member", "邀请群成员", true},
      {verb::post, "/room/del_member", "del_room_member", "删除群成员", true},
      {verb::post, "/room/modify_name", "modify_room_name", "修改群名", true},
      {verb::post, "/room/modify_notice", "modify_room_notice", "修改群公告", true},
      {verb::post, "/room/quit", "quit_room", "退出群聊", true},
      {verb::post, "/sql_query", "sql_query", "执行数据库查询", true},
  };
  // Routes are read in the router's own registration order.
  const auto& routes = server_->router().routes();
  // Checked first and fatally, so the loop below never indexes rows[] out of range.
  ASSERT_EQ(routes.size(), std::size(rows));
  int bodies = 0;
  int uploads = 0;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    const auto& r = routes[i];
    EXPECT_EQ(r.method, rows[i].method);
    // The rows hold paths relative to the prefix; registered routes carry the full path.
    EXPECT_EQ(r.path, std::string("/api/parlo") + rows[i].path);
    EXPECT_EQ(r.operation, rows[i].operation);
    EXPECT_EQ(r.summary, rows[i].summary);
    EXPECT_EQ(r.login_guard, rows[i].guard);
    // The API key applies to every route, the unguarded lifecycle routes included.
    EXPECT_TRUE(r.auth);
    EXPECT_EQ(r.tags, std::vector<std::string>{"Parlo操作"});
    // Only the first route, /status, answers with its own record; every other route uses the
    // shared envelope.
    EXPECT_EQ(r.response_record, i == 0 ? "ParloStatusResponse" : "BaseResponse");
    EXPECT_FALSE(r.description.empty());
    // Counts are taken across all routes so they can be checked against the other tables below.
    if (r.body != nullptr) ++bodies;
    if (r.upload) ++uploads;
  }
  // 22 equals the number of entries in valid_body's table: six sends, five contact, ten room and
  // one SQL route. The four uploads are image, file, video and gif.
  EXPECT_EQ(bodies, 22);
  EXPECT_EQ(uploads, 4);
  // The open route's description lists its two query parameters after a blank line, one per line.
  EXPECT_EQ(routes[1].description,
            "打开Parlo客户端\n\n- smart: 是否智能模式\n- show_qrcode: 是否显示登录二维码");
  EXPECT_EQ(routes[0].description, "获取当前Parlo进程状态和登录信息");
}

// Without a login every guarded route answers 400 and reaches nothing; a bad key is 401 first.
TEST_F(ParloApi, KeyThenLoginGuardOnEveryRoute) {
  // Walks every route, unguarded ones included, because the key check covers all of them.
  for (const auto& route : server_->router().routes()) {
    SCOPED_TRACE(route.path);
    // No Authorization header gives 401 with a Bearer challenge.
    auto missing = call(*client_, route, {});
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.json()["detail"], "缺少认证信息");
    EXPECT_EQ(missing.header("WWW-Authenticate").value_or(""), "Bearer");
    // A wrong key is also 401, with a different detail text than the missing key.
    auto wrong = call(*client_, route, {{"Authorization", "Bearer not-the-key"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json()["detail"], "无效的API密钥");
    // Unguarded routes stop here, so lifecycle routes are never sent with a valid key and nothing
    // is opened or attached.
    if (!route.login_guard) continue;
    // A valid key without a login gives 400. The body is compared byte for byte.
    auto r = call(*client_, route, auth_header());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, R"({"detail":"Parlo未登录"})");
  }
  // Neither the simulated client's sent list nor staged() holds anything after all these refusals.
  EXPECT_TRUE(sim_.sent().empty());
  EXPECT_TRUE(staged().empty());
}

TEST_F(ParloApi, StatusFollowsTheClientsLife) {
  // Asked before any client is opened.
  auto before = get("/status");
  ASSERT_EQ(before.status, 200);
  // The whole body is compared as text, so field order and the zero and null defaults are all
  // fixed.
  EXPECT_EQ(
      before.body,
      R"({"pid":0,"client_id":0,"login_status":false,"status":false,"login_info":null,"current_uid":null})");

  // ASSERT_NO_FATAL_FAILURE ends the test if the fixture's open-and-login step failed.
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  Json s = get("/status").json();
  // Only positivity is checked, since the simulated client picks these ids.
  EXPECT_GT(s["pid"].get<std::int64_t>(), 0);
  EXPECT_GT(s["client_id"].get<std::int64_t>(), 0);
  EXPECT_EQ(s["login_status"], true);
  EXPECT_EQ(s["status"], true);
  EXPECT_EQ(s["login_info"]["uid"], "uid_standin");
  EXPECT_EQ(s["current_uid"], "uid_standin");

  // Compared as parsed JSON, so key order does not matter here, unlike the textual status check
  // above.
  Json uid = get("/current_uid").json();
  EXPECT_EQ(
      uid, Json::parse(
               R"({"success":true,"message":"获取当前ParloID成功","data":{"uid":"uid_standin"}})"));

  Json self = get("/self_info").json();
  EXPECT_EQ(self["success"], true);
  EXPECT_EQ(self["message"], "获取成功");
  EXPECT_FALSE(self["data"].is_null());

  // Already logged in, so a one-second timeout is enough for a success.
  Json waited = post("/wait_login?timeout=1").json();
  EXPECT_EQ(waited, Json::parse(R"({"success":true,"message":"登录成功","data":null})"));

  // The client quits: the guard closes, the last account id stays visible.
  sim_.ok({{"cmd", "quit"}});
  // The quit is handled asynchronously, so the test polls until the service sees the logout.
  ASSERT_TRUE(wait_until([&] { return !service_->logged_in(); }));
  s = get("/status").json();
  EXPECT_EQ(s["login_status"], false);
  EXPECT_TRUE(s["login_info"].is_null());
  // The last account id outlives the login, while login_info goes back to null.
  EXPECT_EQ(s["current_uid"], "uid_standin");
  // current_uid is guarded, so it now gives the login guard's 400.
  EXPECT_EQ(get("/current_uid").status, 400);
}

TEST_F(ParloApi, LifecycleRoutesAnswerByTheClientsResult) {
  // Before any client: nothing to detach, no login to wait for.
  EXPECT_EQ(post("/detach").json(),
            Json::parse(R"({"success":false,"message":"分离Parlo进程失败","data":null})"));
  // A zero timeout with no client answers with the timeout-or-failure text.
  EXPECT_EQ(post("/wait_login?timeout=0").json()["message"], "登录超时或失败");

  // From here on, open fails with this text until the failure is lifted.
  sim_.ok({{"cmd", "fail"}, {"op", "open"}, {"text", "cannot start"}});
  // The query spells the two booleans as "true" and "1", and both parse. Because open fails, the
  // answer is the failure envelope with null data.
  EXPECT_EQ(post("/open?smart=true&show_qrcode=1").json(),
            Json::parse(R"({"success":false,"message":"Parlo打开失败","data":null})"));
  // A null text lifts the open failure, as the successful open_logged_in that follows shows.
  sim_.ok({{"cmd", "fail"}, {"op", "open"}, {"text", nullptr}});
  ASSERT_NO_FATAL_FAILURE(open_logged_in());

  // Taken before detaching so the same process can be attached to again below.
  const auto pid = service_->parlo()->pid();
  EXPECT_EQ(post("/detach").json()["message"], "成功分离Parlo进程");
  // The attach failure message embeds the requested pid, here 0.
  sim_.ok({{"cmd", "fail"}, {"op", "attach"}, {"text", "no such process"}});
  EXPECT_EQ(post("/attach/0").json()["message"], "附加到进程 0 失败");
  sim_.ok({{"cmd", "fail"}, {"op", "attach"}, {"text", nullptr}});
  // Reattaching to the remembered pid succeeds, and the success message embeds that number.
  const std::string id = std::to_string(pid);
  EXPECT_EQ(
      post("/attach/" + id).json(),
      Json::parse(R"({"success":true,"message":"成功附加到进程 )" + id + R"(","data":null})"));
}

// The login arrives only after the wait_login request is already pending.
TEST_F(ParloApi, WaitLoginWaitsForTheLogin) {
  // Opens without logging in, so a login is still to come.
  auto r = post("/open");
  ASSERT_EQ(r.json()["success"], true);
  // Polls until the client reports it is running, so the login command below has a client to act
  // on.
  ASSERT_TRUE(wait_until([&] { return service_->parlo()->status(); }));
  // Runs beside the blocking request; it must not touch the HTTP client the main thread is using.
  std::thread login([&] {
    // The wait is already pending on the server when the user logs in.
    wait_until([&] { return false; }, std::chrono::milliseconds(300));
    sim_.ok({{"cmd", "login"}, {"uid", "uid_standin"}});
  });
  // No timeout is given, so the server's default wait must last longer than the 300 ms before the
  // login.
  auto waited = post("/wait_login");
  // Joined only after the answer, which the thread does not delay.
  login.join();
  EXPECT_EQ(waited.json()["message"], "登录成功");
}

// Each case must be refused by path or query parsing alone, before the client is asked.
TEST_F(ParloApi, ParametersAreValidatedBeforeAnything) {
  struct Case {
    const char* target;
    const char* type;
    Json loc;
  };
  // Twenty digits exceed the int64 range (nineteen digits at most), so that pid is a bound error
  // rather than a parse error. A lone "-" and "1.5" do not parse as integers, and "maybe" and "2"
  // do not parse as booleans.
  const Case cases[] = {
      {"/attach/abc", "int_parsing", {"path", "pid"}},
      {"/attach/99999999999999999999", "less_than_equal", {"path", "pid"}},
      {"/attach/-", "int_parsing", {"path", "pid"}},
      {"/open?smart=maybe", "bool_parsing", {"query", "smart"}},
      {"/open?show_qrcode=2", "bool_parsing", {"query", "show_qrcode"}},
      {"/wait_login?timeout=soon", "int_parsing", {"query", "timeout"}},
      {"/wait_login?timeout=1.5", "int_parsing", {"query", "timeout"}},
  };
  // post() turns each relative target into a request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = post(c.target);
    // Exactly one error per case, naming where the value came from.
    ASSERT_EQ(r.status, 422) << r.body;
    const Json detail = r.json()["detail"];
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_EQ(detail[0]["loc"], c.loc);
  }
  // pid is still 0, so no attach or open ran for any case.
  EXPECT_EQ(service_->parlo()->pid(), 0);  // nothing was opened or attached
}

// True when `part` is found in `whole`: object members by name (recursively), array items each
// matching some item of the array, anything else by equality.
bool includes(const Json& whole, const Json& part) {
  // Objects: every member of part must exist in whole and match recursively, while whole may hold
  // more members. For example, whole {"a":1,"b":2} includes part {"a":1}, and an empty part object
  // matches any object.
  if (part.is_object()) {
    if (!whole.is_object()) return false;
    for (const auto& [key, value] : part.items()) {
      if (!whole.contains(key) || !includes(whole.at(key), value)) return false;
    }
    return true;
  }
  // Arrays: each part item needs some matching whole item, in any order. Two part items may match
  // the same whole item, so [1,1] is found in [1]. An empty part array matches any array.
  if (part.is_array()) {
    if (!whole.is_array()) return false;
    for (const auto& item : part) {
      bool found = false;
      // The inner loop does not break, but the || skips further recursion once a match is found.
      for (const auto& candidate : whole) found = found || includes(candidate, item);
      if (!found) return false;
    }
    return true;
  }
  // Scalars and null compare by plain equality, so a null part matches only a null whole.
  return whole == part;
}

// One successful call: the answer's message and data, and the envelope the client recorded.
struct Success {
  // Decides whether the case is sent with get() or post().
  verb method;
  // Relative to /api/parlo, as the fixture's get and post helpers take it.
  const char* path;
  Json body;  // null: no body
  // Compared exactly with the answer's "message".
  const char* message;
  Json data;      // null: the answer has "data": null; otherwise found in the answer's data
  int code;       // the recorded envelope's type; 0: nothing reaches the client
  Json envelope;  // found in that envelope's data
};

// The client must be logged in, so every guarded route reaches it.
TEST_F(ParloApi, EveryRouteSucceedsThroughTheClient) {
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  const Json room = "room_demo@chatroom";
  // The table order is significant. The second /room/name comes after /room/modify_name and must
  // see the new name. Omitting app_type still records 5. The verify field arrives in the envelope
  // as remark. Search and room-name reach the client as SQL queries on db 1. room/create's
  // envelope data is the member array itself.
  const Success cases[] = {
      {verb::get,
       "/self_info",
       nullptr,
       "获取成功",
       {{"uid", "uid_standin"}, {"nickname", "Corvid Stand-in"}},
       MT_GET_SELF_MSG,
       Json::object()},
      {verb::get,
       "/current_uid",
       nullptr,
       "获取当前ParloID成功",
       {{"uid", "uid_standin"}},
       0,
       nullptr},
      {verb::post,
       "/send/text",
       {{"to_uid", "uid_alice"}, {"content", "你好 \"x\"\n"}},
       "消息发送成功",
       nullptr,
       MT_SEND_TEXT_MSG,
       {{"to_uid", "uid_alice"}, {"content", "你好 \"x\"\n"}}},
      {verb::post,
       "/send/text",
       {{"to_uid", "uid_alice"}, {"content", ""}},
       "消息发送成功",
       nullptr,
       MT_SEND_TEXT_MSG,
       {{"content", ""}}},
      {verb::post,
       "/send/room_at",
       {{"to_uid", room}, {"content", "@Alice hi"}, {"at_list", {"uid_alice", "uid_bob"}}},
       "群@消息发送成功",
       nullptr,
       MT_SEND_ROOM_AT_MSG,
       {{"to_uid", room}, {"content", "@Alice hi"}, {"at_list", {"uid_alice", "uid_bob"}}}},
      {verb::post,
       "/send/room_at",
       {{"to_uid", room}, {"content", "all"}, {"at_list", Json::array()}},
       "群@消息发送成功",
       nullptr,
       MT_SEND_ROOM_AT_MSG,
       {{"at_list", Json::array()}}},
      {verb::post,
       "/send/card",
       {{"to_uid", "uid_alice"}, {"card_uid", "uid_bob"}},
       "名片发送成功",
       nullptr,
       MT_SEND_CARD_MSG,
       {{"to_uid", "uid_alice"}, {"card_uid", "uid_bob"}}},
      {verb::post,
       "/send/link_card",
       {{"to_uid", "uid_alice"},
        {"title", "T"},
        {"desc", "D"},
        {"url", "https://x"},
        {"image_url", "https://i"}},
       "链接卡片发送成功",
       nullptr,
       MT_SEND_LINK_MSG,
       {{"to_uid", "uid_alice"},
        {"title", "T"},
        {"desc", "D"},
        {"url", "https://x"},
        {"image_url", "https://i"}}},
      {verb::post,
       "/send/xml",
       {{"to_uid", "uid_alice"}, {"xml", "<msg/>"}, {"app_type", 33}},
       "XML消息发送成功",
       nullptr,
       MT_SEND_XML_MSG,
       {{"to_uid", "uid_alice"}, {"xml", "<msg/>"}, {"app_type", 33}}},
      {verb::post,
       "/send/xml",
       {{"to_uid", "uid_alice"}, {"xml", "<msg/>"}},
       "XML消息发送成功",
       nullptr,
       MT_SEND_XML_MSG,
       {{"app_type", 5}}},
      {verb::post,
       "/send/pat",
       {{"room_uid", room}, {"patted_uid", "uid_bob"}},
       "拍一拍发送成功",
       {{"room_uid", room}, {"patted_uid", "uid_bob"}},
       MT_SEND_PAT_MSG,
       {{"room_uid", room}, {"patted_uid", "uid_bob"}}},
      {verb::get,
       "/contacts",
       nullptr,
       "获取成功",
       {{{"uid", "uid_alice"}, {"nickname", "Alice"}}},
       MT_GET_CONTACTS_MSG,
       Json::object()},
      {verb::get,
       "/publics",
       nullptr,
       "获取成功",
       {{{"uid", "gh_corvid_news"}}},
       MT_GET_PUBLICS_MSG,
       Json::object()},
      {verb::post,
       "/contact/detail",
       {{"uid", "uid_alice"}},
       "获取成功",
       {{"uid", "uid_alice"}, {"remark", "Alice from work"}},
       MT_GET_CONTACT_DETAIL_MSG,
       {{"uid", "uid_alice"}}},
      {verb::post,
       "/contact/search",
       {{"nickname", "Ali"}},
       "搜索成功",
       {{{"uid", "uid_alice"}}},
       MT_SQL_QUERY_MSG,
       {{"db", 1}}},
      {verb::post,
       "/contact/modify_remark",
       {{"uid", "uid_alice"}, {"remark", ""}},
       "修改备注成功",
       Json::object(),
       MT_MODIFY_FRIEND_REMARK,
       {{"uid", "uid_alice"}, {"remark", ""}}},
      // The client answers that there is no such request: data, so still a success.
      {verb::post,
       "/contact/accept_friend",
       {{"encryptusername", "e"}, {"ticket", "t"}, {"scene", 30}},
       "接受好友请求成功",
       {{"success", false}},
       MT_ACCEPT_FRIEND_MSG,
       {{"encryptusername", "e"}, {"ticket", "t"}, {"scene", 30}}},
      {verb::post,
       "/contact/add_room_friend",
       {{"room_uid", room}, {"uid", "uid_bob"}, {"verify", "hi"}},
       "添加好友成功",
       {{"uid", "uid_bob"}},
       MT_ADD_FRIEND_MSG,
       {{"room_uid", room}, {"uid", "uid_bob"}, {"remark", "hi"}}},
      {verb::get,
       "/rooms",
       nullptr,
       "获取成功",
       {{{"room_uid", room}, {"name", "Demo Room"}}},
       MT_GET_ROOMS_MSG,
       Json::object()},
      {verb::post,
       "/room/detail",
       {{"room_uid", room}},
       "获取成功",
       {{"room_uid", room}, {"members", {{{"uid", "uid_bob"}}}}},
       MT_GET_ROOM_DETAIL_MSG,
       {{"room_uid", room}}},
      {verb::post,
       "/room/members",
       {{"room_uid", room}},
       "获取成功",
       {{{"uid", "uid_bob"}}},
       MT_GET_ROOM_MEMBERS_MSG,
       {{"room_uid", room}}},
      {verb::post,
       "/room/name",
       {{"room_uid", room}},
       "获取成功",
       {{"name", "Demo Room"}},
       MT_SQL_QUERY_MSG,
       {{"db", 1}}},
      {verb::post,
       "/room/create",
       {{"member_list", {"uid_alice", "uid_bob"}}},
       "创建群成功",
       nullptr,
       MT_CREATE_ROOM_MSG,
       {"uid_alice", "uid_bob"}},
      {verb::post,
       "/room/create",
       {{"member_list", Json::array()}},
       "创建群成功",
       nullptr,
       MT_CREATE_ROOM_MSG,
       Json::array()},
      {verb::post,
       "/room/add_member",
       {{"room_uid", room}, {"member_list", {"uid_echo"}}},
       "添加群成员成功",
       {{"room_uid", room}},
       MT_ADD_TO_ROOM_MSG,
       {{"room_uid", room}, {"member_list", {"uid_echo"}}}},
      {verb::post,
       "/room/invite_member",
       {{"room_uid", room}, {"member_list", {"uid_echo"}}},
       "邀请群成员成功",
       {{"room_uid", room}},
       MT_INVITE_TO_ROOM_MSG,
       {{"room_uid", room}, {"member_list", {"uid_echo"}}}},
      {verb::post,
       "/room/del_member",
       {{"room_uid", room}, {"member_list", {"uid_bob"}}},
       "删除群成员成功",
       {{"room_uid", room}},
       MT_DEL_ROOM_MEMBER_MSG,
       {{"room_uid", room}, {"member_list", {"uid_bob"}}}},
      {verb::post,
       "/room/modify_name",
       {{"room_uid", room}, {"name", "新群名"}},
       "修改群名成功",
       {{"name", "新群名"}},
       MT_MOD_ROOM_NAME_MSG,
       {{"room_uid", room}, {"name", "新群名"}}},
      {verb::post,
       "/room/name",
       {{"room_uid", room}},
       "获取成功",
       {{"name", "新群名"}},
       MT_SQL_QUERY_MSG,
       {{"db", 1}}},
      {verb::post,
       "/room/modify_notice",
       {{"room_uid", room}, {"notice", "公告"}},
       "修改群公告成功",
       {{"notice", "公告"}},
       MT_MOD_ROOM_NOTICE_MSG,
       {{"room_uid", room}, {"notice", "公告"}}},
      {verb::post,
       "/room/quit",
       {{"room_uid", room}},
       "退出群成功",
       nullptr,
       MT_QUIT_DEL_ROOM_MSG,
       {{"room_uid", room}}},
      {verb::post,
       "/sql_query",
       {{"sql", "select username, nickname from contact where username = 'uid_alice'"}, {"db", 1}},
       "查询成功",
       {{"result", Json::array({Json::array({"uid_alice", "Alice"})})}},
       MT_SQL_QUERY_MSG,
       {{"sql", "select username, nickname from contact where username = 'uid_alice'"}, {"db", 1}}},
  };
  // Each case is independent apart from the state the table order builds up.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    // Clears the sent record so sent() and sent(code) below hold only this case's envelopes.
    sim_.ok({{"cmd", "clear_sent"}});
    // The body is only sent on POST; GET cases carry null there.
    auto r = c.method == verb::get ? get(c.path) : post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    // The answer must have exactly three members, and the first key the parse yields must be
    // success.
    ASSERT_EQ(answer.size(), 3u) << r.body;
    EXPECT_EQ(answer.begin().key(), "success");
    EXPECT_EQ(answer["success"], true) << r.body;
    EXPECT_EQ(answer["message"], c.message);
    // A null expectation demands exactly null. Otherwise includes() lets the answer carry more
    // than the expectation.
    if (c.data.is_null()) {
      EXPECT_TRUE(answer["data"].is_null()) << r.body;
    } else {
      EXPECT_TRUE(includes(answer["data"], c.data)) << r.body;
    }
    const auto all = sim_.sent();
    // Code 0 marks a route answered without the client, such as current_uid, so nothing may be
    // recorded.
    if (c.code == 0) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    // Only the first envelope of the type is checked, against the expected data.
    const auto envelopes = sent(c.code);
    ASSERT_FALSE(envelopes.empty()) << "no envelope of type " << c.code;
    EXPECT_TRUE(includes(envelopes[0]["data"], c.envelope)) << envelopes[0].dump();
  }
}

// The edges of the data and flag rules, and caller text that must stay inside its quotes.
TEST_F(ParloApi, EmptyResultsAreSuccessesAndQuotesStayQuoted) {
  // These cases need a logged-in client so that the empty results come from real lookups.
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  struct Case {
    const char* path;
    Json body;
    const char* answer;
    bool asks_client;
  };
  // The first search has nothing to look for, so no statement is sent at all. The quote-laden
  // nickname and room_uid still give empty results, showing that the caller's quote stays inside
  // the SQL literal. All answers are compared as whole text.
  const Case cases[] = {
      // Nothing to search for: no statement at all.
      {"/contact/search",
       {{"uid", nullptr}, {"nickname", ""}},
       R"({"success":true,"message":"搜索成功","data":[]})",
       false},
      {"/contact/search",
       {{"nickname", "nobody-has-this"}, {"fuzzy_search", false}},
       R"({"success":true,"message":"搜索成功","data":[]})",
       true},
      {"/contact/search",
       {{"nickname", "x' or '1'='1"}},
       R"({"success":true,"message":"搜索成功","data":[]})",
       true},
      {"/room/name",
       {{"room_uid", "room_none@chatroom"}},
       R"({"success":true,"message":"获取成功","data":{"name":""}})",
       true},
      {"/room/name",
       {{"room_uid", "x' or '1'='1"}},
       R"({"success":true,"message":"获取成功","data":{"name":""}})",
       true},
      {"/sql_query",
       {{"sql", "select username from contact where 0"}, {"db", 1}},
       R"({"success":true,"message":"查询成功","data":{"result":[]}})",
       true},
  };
  // Each case starts from a cleared sent record.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    sim_.ok({{"cmd", "clear_sent"}});
    auto r = post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.answer);
    // Compares whether anything reached the client with the case's expectation.
    EXPECT_EQ(!sim_.sent().empty(), c.asks_client);
  }
  // fuzzy_search false reaches the client as an exact pattern.
  sim_.ok({{"cmd", "clear_sent"}});
  // The answer is ignored here; only the statement that reaches the client is checked.
  post("/contact/search", {{"nickname", "Alice"}, {"fuzzy_search", false}});
  const auto queries = sent(MT_SQL_QUERY_MSG);
  ASSERT_EQ(queries.size(), 1u);
  // With fuzzy_search false, the nickname is used in LIKE as it stands, with no wildcards added.
  EXPECT_EQ(queries[0]["data"]["sql"], "select username from contact where nickname like 'Alice'");
}

// Large sends and answers are built off the loop threads: what reaches the client and what the
// caller gets back are exactly what small ones give.
TEST_F(ParloApi, LargeSendsAndAnswersArriveWhole) {
  // Sizes are chosen well above what a small message uses.
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  // 40 KiB and 2 MiB (shifts of 10 and 20).
  for (const std::size_t size : {std::size_t{40} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    std::string content;
    while (content.size() < size) content += "你好, corvid \"quoted\" \\ \x01 line\n";
    // Cleared so exactly one text envelope is expected per size.
    sim_.ok({{"cmd", "clear_sent"}});
    auto r = post("/send/text", {{"to_uid", "filehelper"}, {"content", content}});
    // On failure, only the first 200 characters of a possibly huge body are printed.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.json()["message"], "消息发送成功");
    const auto envelopes = sent(MT_SEND_TEXT_MSG);
    ASSERT_EQ(envelopes.size(), 1u);
    // The multibyte text, quotes, backslash, control byte and newlines must all arrive unchanged.
    EXPECT_EQ(envelopes[0]["data"]["content"], content);
  }
  // About 350 KiB of rows: written out on the side pool.
  auto r = post("/sql_query", {{"sql",
                                "with recursive c(x) as (select 1 union all select x + 1 "
                                "from c limit 3000) select x, hex(zeroblob(50)) from c"},
                               {"db", 1}});
  // The recursive CTE yields x from 1 to 3000.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  const Json answer = r.json();
  EXPECT_EQ(answer["message"], "查询成功");
  // One row per x.
  ASSERT_EQ(answer["data"]["result"].size(), 3000u);
  // The last row is x = 3000 beside hex(zeroblob(50)), which is 50 zero bytes written as 100 '0'
  // characters.
  EXPECT_EQ(answer["data"]["result"][2999], Json::array({3000, std::string(100, '0')}));
}

// Each route's failure text, as the caller reads it in "message" of a 200 answer.
struct FailureRoute {
  // Decides whether the route is called with get() or post().
  verb method;
  const char* path;
  const char* message;
};
// 26 routes, every one that can fail through the client. Lifecycle routes, current_uid and the
// four uploads are not listed.
const FailureRoute kFailureTexts[] = {
    {verb::get, "/self_info", "获取自己信息失败"},
    {verb::post, "/send/text", "消息发送失败"},
    {verb::post, "/send/room_at", "群@消息发送失败"},
    {verb::post, "/send/card", "名片发送失败"},
    {verb::post, "/send/link_card", "链接卡片发送失败"},
    {verb::post, "/send/xml", "XML消息发送失败"},
    {verb::post, "/send/pat", "拍一拍发送失败"},
    {verb::get, "/contacts", "获取联系人列表失败"},
    {verb::get, "/publics", "获取公众号列表失败"},
    {verb::post, "/contact/detail", "获取联系人详情失败"},
    {verb::post, "/contact/search", "搜索联系人失败"},
    {verb::post, "/contact/modify_remark", "修改备注失败"},
    {verb::post, "/contact/accept_friend", "接受好友请求失败"},
    {verb::post, "/contact/add_room_friend", "添加好友失败"},
    {verb::get, "/rooms", "获取群列表失败"},
    {verb::post, "/room/detail", "获取群详情失败"},
    {verb::post, "/room/members", "获取群成员失败"},
    {verb::post, "/room/name", "获取群名失败"},
    {verb::post, "/room/create", "创建群失败"},
    {verb::post, "/room/add_member", "添加群成员失败"},
    {verb::post, "/room/invite_member", "邀请群成员失败"},
    {verb::post, "/room/del_member", "删除群成员失败"},
    {verb::post, "/room/modify_name", "修改群名失败"},
    {verb::post, "/room/modify_notice", "修改群公告失败"},
    {verb::post, "/room/quit", "退出群失败"},
    {verb::post, "/sql_query", "查询失败"},
};

// The row of kFailureTexts for path; a row naming the missing path when there is none.
FailureRoute failure_route(std::string_view path) {
  // A linear search that compares path text through string_view, not pointer identity.
  for (const auto& row : kFailureTexts) {
    if (row.path == path) return row;
  }
  // A non-fatal failure, so the calling test goes on and then fails on the row's empty path and
  // placeholder text.
  ADD_FAILURE() << "no failure text for " << path;
  return {verb::get, "", "(no failure text)"};
}

// The message is inserted without JSON escaping. That matches the real answer only while no table
// text contains a quote or backslash, which holds for the texts above.
std::string failure_body(const char* message) {
  return std::string(R"({"success":false,"message":")") + message + R"(","data":null})";
}

// The client fails every command it is handed: each route answers 200 with its own failure
// text and no data, and nothing is recorded as sent.
TEST_F(ParloApi, ClientFailuresAnswerEachRoutesFailureText) {
  // Logs in first, so failures come from the client and not from the login guard.
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  // The op named "send" is what fails every command here, reads and SQL routes included, as the
  // loop over every row checks.
  sim_.ok({{"cmd", "fail"}, {"op", "send"}, {"text", "client refused"}});
  // Each route is called once, with the failure mode still active.
  for (const auto& c : kFailureTexts) {
    SCOPED_TRACE(c.path);
    // valid_body is keyed by full path, while get and post take the relative one.
    const std::string full = std::string("/api/parlo") + c.path;
    auto r = c.method == verb::get ? get(c.path) : post(c.path, valid_body(full));
    ASSERT_EQ(r.status, 200) << r.body;
    // 200 with the exact failure envelope: success false, the route's own text, null data.
    EXPECT_EQ(r.body, failure_body(c.message));
  }
  // Failed commands leave nothing in the sent record.
  EXPECT_TRUE(sim_.sent().empty());
}

// Data routes: a reply without data is a failure; the client's data is never invented.
TEST_F(ParloApi, DataRoutesFailWhenTheReplyCarriesNothing) {
  // Logs in first, so the replies come from the client and not from the login guard.
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  // From here on, every reply comes back in no_data mode.
  sim_.ok({{"cmd", "reply"}, {"code", 0}, {"mode", "no_data"}});
  // Only routes whose success carries data are listed. Text sends, search, room/create and
  // room/quit are not among them, and /send/pat is, because its success answer returns data.
  const char* const paths[] = {
      "/self_info",
      "/contacts",
      "/publics",
      "/contact/detail",
      "/contact/modify_remark",
      "/contact/accept_friend",
      "/contact/add_room_friend",
      "/rooms",
      "/room/detail",
      "/room/members",
      "/room/name",
      "/room/add_member",
      "/room/invite_member",
      "/room/del_member",
      "/room/modify_name",
      "/room/modify_notice",
      "/send/pat",
      "/sql_query",
  };
  for (const char* path : paths) {
    // Every path here has a row in kFailureTexts.
    const FailureRoute c = failure_route(path);
    SCOPED_TRACE(c.path);
    const std::string full = std::string("/api/parlo") + c.path;
    // POST routes get their valid body, so only the missing data can cause the failure.
    auto r = c.method == verb::get ? get(c.path) : post(c.path, valid_body(full));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, failure_body(c.message));
  }
}

// Replies that never come: every waiting route ends with its failure once the binding's wait
// is over. The requests run side by side, so the suite pays that wait once.
TEST_F(ParloApi, UnansweredRequestsFailAfterTheWait) {
  // Logs in first, so the requests wait for the client instead of being refused.
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  // From here on, replies are dropped and never arrive.
  sim_.ok({{"cmd", "reply"}, {"code", 0}, {"mode", "drop"}});
  // Seven routes that wait for a client reply.
  std::vector<FailureRoute> cases;
  for (const char* path : {"/self_info", "/send/pat", "/contact/detail", "/contact/search",
                           "/room/name", "/room/modify_name", "/sql_query"}) {
    cases.push_back(failure_route(path));
  }
  // Pre-sized so each thread writes only its own slot. They are read only after every join.
  std::vector<std::string> answers(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // i is captured by value; the tables are shared by reference and only read.
    threads.emplace_back([&, i] {
      // A client per thread lets the requests run concurrently. Its 30-second timeout must outlast
      // the server's wait, or the client gives up before the failure answer arrives.
      HttpClient c(server_->port(), std::chrono::seconds(30));
      const FailureRoute& k = cases[i];
      const std::string full = std::string("/api/parlo") + k.path;
      // The full path is used here because this client is called directly, not through the fixture
      // helpers.
      answers[i] = k.method == verb::get ? c.get(full, auth_header()).body
                                         : c.post_json(full, valid_body(full), auth_header()).body;
    });
  }
  // All threads finish before any answer is read.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    // Each answer must be its route's exact failure text.
    EXPECT_EQ(answers[i], failure_body(cases[i].message));
  }
}

// Bodies that do not fit their record: 422 naming each field, before the guard and before the
// client. The field table is the API's contract, written out here independently of the code.
TEST_F(ParloApi, BodiesThatDoNotFitTheirRecordAre422) {
  // Logs in first, so that the logout below leaves the client in place while logged out.
  ASSERT_NO_FATAL_FAILURE(open_logged_in());
  // The JSON kinds a body field can have.
  enum Kind { text, integer, boolean, list, nullable_text };
  struct FieldRule {
    const char* name;
    Kind kind;
    bool required;
  };
  // One row per body route: its fields and the rule each must follow.
  struct RouteFields {
    const char* path;
    std::vector<FieldRule> fields;
  };
  // 22 routes, the same set that has bodies in valid_body. The route table test counts 22 bodies
  // too.
  const RouteFields routes[] = {
      {"/send/text", {{"to_uid", text, true}, {"content", text, true}}},
      {"/send/room_at", {{"to_uid", text, true}, {"content", text, true}, {"at_list", list, true}}},
      {"/send/card", {{"to_uid", text, true}, {"card_uid", text, true}}},
      {"/send/link_card",
       {{"to_uid", text, true},
        {"title", text, true},
        {"desc", text, true},
        {"url", text, true},
        {"image_url", text, true}}},
      {"/send/xml", {{"to_uid", text, true}, {"xml", text, true}, {"app_type", integer, false}}},
      {"/send/pat", {{"room_uid", text, true}, {"patted_uid", text, true}}},
      {"/contact/detail", {{"uid", text, true}}},
      {"/contact/search",
       {{"uid", nullable_text, false},
        {"account", nullable_text, false},
        {"nickname", nullable_text, false},
        {"remark", nullable_text, false},
        {"fuzzy_search", boolean, false}}},
      {"/contact/modify_remark", {{"uid", text, true}, {"remark", text, true}}},
      {"/contact/accept_friend",
       {{"encryptusername", text, true}, {"ticket", text, true}, {"scene", integer, true}}},
      {"/contact/add_room_friend",
       {{"room_uid", text, true}, {"uid", text, true}, {"verify", text, true}}},
      {"/room/detail", {{"room_uid", text, true}}},
      {"/room/members", {{"room_uid", text, true}}},
      {"/room/name", {{"room_uid", text, true}}},
      {"/room/create", {{"member_list", list, true}}},
      {"/room/add_member", {{"room_uid", text, true}, {"member_list", list, true}}},
      {"/room/invite_member", {{"room_uid", text, true}, {"member_list", list, true}}},
      {"/room/del_member", {{"room_uid", text, true}, {"member_list", list, true}}},
      {"/room/modify_name", {{"room_uid", text, true}, {"name", text, true}}},
      {"/room/modify_notice", {{"room_uid", text, true}, {"notice", text, true}}},
      {"/room/quit", {{"room_uid", text, true}}},
      {"/sql_query", {{"sql", text, true}, {"db", integer, true}}},
  };
  // A value of the wrong JSON type for each kind, and the error it must give.
  const auto wrong = [](Kind k) -> std::pair<Json, const char*> {
    // A value of the wrong JSON type for each kind. For example, a nullable text field accepts
    // null but not false.
    switch (k) {
      case text:
        return {5, "string_type"};
      case nullable_text:
        return {false, "string_type"};
      case integer:
        return {"5", "int_type"};
      case boolean:
        return {"yes", "bool_type"};
      case list:
        return {"uid_alice", "list_type"};
    }
    // Reached only by a value outside the enum; it keeps every path returning.
    return {nullptr, ""};
  };
  // Takes the raw body text, because some cases are not valid JSON at all.
  const auto check = [&](const std::string& path, const std::string& body, const char* type,
                         const Json& loc) {
    SCOPED_TRACE(path + " " + body);
    // Only the first auth header is used, and the JSON Content-Type is always set, so the body
    // alone decides the outcome.
    auto r = client_->request(verb::post, "/api/parlo" + path, body,
                              {auth_header()[0], {"Content-Type", "application/json"}});
    // Every malformed body must give 422, never 400 or 200.
    ASSERT_EQ(r.status, 422) << r.body;
    const Json detail = r.json()["detail"];
    // Exactly one error per body, since each case breaks one thing.
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0]["type"], type) << r.body;
    // A null loc skips the location check; the invalid-JSON case uses it.
    if (!loc.is_null()) {
      EXPECT_EQ(detail[0]["loc"], loc) << r.body;
    }
    // Each error must also carry a msg text.
    EXPECT_TRUE(detail[0].contains("msg"));
  };
  // Logged out: a 422 comes before the login guard's 400.
  sim_.ok({{"cmd", "logout"}});
  // Now logged out, so if validation ran after the login guard, the 400 would show instead of 422.
  ASSERT_TRUE(wait_until([&] { return !service_->logged_in(); }));
  // Counts every field checked, to compare against the table's total below.
  std::size_t checked = 0;
  for (const auto& route : routes) {
    // The valid body is the baseline; each case changes exactly one field.
    const Json valid = valid_body(std::string("/api/parlo") + route.path);
    // A route without an entry in valid_body would fail here, not in check().
    ASSERT_TRUE(valid.is_object()) << route.path;
    for (const auto& f : route.fields) {
      // A required field gets two kinds of case: removed gives "missing", and null gives the text
      // or list type error. Nullable text fields are never required, so null is never tried for
      // them.
      if (f.required) {
        Json body = valid;
        body.erase(f.name);
        check(route.path, body.dump(), "missing", {"body", f.name});
        if (f.kind == text || f.kind == list) {
          body[f.name] = nullptr;
          check(route.path, body.dump(), f.kind == text ? "string_type" : "list_type",
                {"body", f.name});
        }
      }
      // Every field, required or optional, gets a wrong-type value.
      Json body = valid;
      const auto [value, type] = wrong(f.kind);
      body[f.name] = value;
      check(route.path, body.dump(), type, {"body", f.name});
      // One count per field, whether or not it is required.
      ++checked;
    }
    // The body itself: absent, not an object, not JSON.
    check(route.path, "", "missing", {"body"});
    // A JSON array where an object is expected is a model type error for the body as a whole.
    check(route.path, "[1]", "model_attributes_type", {"body"});
    check(route.path, R"({"a":)", "json_invalid", nullptr);
  }
  // 48 is the number of field rules across the 22 routes, so a row added to or dropped from the
  // table shows up here.
  EXPECT_EQ(checked, 48u);
  // Finer type rules.
  check("/send/xml", R"({"to_uid":"a","xml":"x","app_type":true})", "int_type",
        {"body", "app_type"});
  // A float is not taken as an integer, and neither is true in the case above.
  check("/send/xml", R"({"to_uid":"a","xml":"x","app_type":5.5})", "int_from_float",
        {"body", "app_type"});
  // 2^63 is one past the int64 maximum, so it is a bound error, not a type error.
  check("/sql_query", R"({"sql":"s","db":9223372036854775808})", "less_than_equal", {"body", "db"});
  // A JSON false for an integer field is an int type error.
  check("/contact/accept_friend", R"({"encryptusername":"e","ticket":"t","scene":false})",
        "int_type", {"body", "scene"});
  // JSON body booleans are strict: 1 is refused here, while the query string accepts "1" for open.
  check("/contact/search", R"({"fuzzy_search":1})", "bool_type", {"body", "fuzzy_search"});
  // The location includes the index of the bad list item, here 1.
  check("/send/room_at", R"({"to_uid":"r","content":"c","at_list":["a",2]})", "string_type",
        {"body", "at_list", 1});
  // A null inside a list of strings is a string type error at its index.
  check("/room/create", R"({"member_list":["a",null]})", "string_type", {"body", "member_list", 1});
  // Every error of one body is listed, in field order.
  auto r = client_->request(verb::post, "/api/parlo/send/text", R"({"to_uid":null,"content":5})",
                            {auth_header()[0], {"Content-Type", "application/json"}});
  // A body with two bad fields still gives one 422.
  ASSERT_EQ(r.status, 422);
  const Json detail = r.json()["detail"];
  // Both errors are listed, not just the first.
  ASSERT_EQ(detail.size(), 2u) << r.body;
  // Errors come in the record's field order, to_uid before content.
  EXPECT_EQ(detail[0]["loc"], Json({"body", "to_uid"}));
  EXPECT_EQ(detail[1]["loc"], Json({"body", "content"}));
  // No validation failure in this test reached the client.
  EXPECT_TRUE(sim_.sent().empty());
}
}  // namespace
}  // namespace corvid::test
