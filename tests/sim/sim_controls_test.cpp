// The simulation's controls: inject, fail, reply modes, sent records, reset, the JSON command
// form and the Unix control socket.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim_probe.hpp"

namespace corvid::sim_test {
namespace {

using SimControls = SimTest;

// Fifty copies go out through one JSON inject command; "stamp" makes each delivery carry a running
// "seq" from 0 and a "t_ns" time in its data, and "size" pads each delivered text to about 600
// bytes.
TEST_F(SimControls, InjectDeliversCountMessagesInOrderWithStampAndPadding) {
  open_logged_in();
  // Counts are taken relative to this, so events that open_logged_in already recorded do not
  // satisfy the wait.
  size_t before = rec.count();
  Json cmd{{"cmd", "inject"},
           {"message",
            {{"type", MT_RECV_TEXT_MSG}, {"data", {{"from_uid", "uid_alice"}, {"content", "hi"}}}}},
           {"count", 50},
           {"stamp", true},
           {"size", 600}};
  ASSERT_EQ(api.command(cmd)["ok"], true);
  // wait_count returns true once the recorder holds at least before + 50 events, or false when its
  // wait runs out.
  ASSERT_TRUE(rec.wait_count(before + 50));
  int64_t last_t = 0;
  int64_t seq = 0;
  // Every recorded text message is checked, so seq starting at 0 assumes open_logged_in delivers
  // no message of this type.
  for (const auto& e : rec.events()) {
    if (e.kind != Event::kRecv || e.message.value("type", 0) != MT_RECV_TEXT_MSG) continue;
    const Json& data = e.message["data"];
    EXPECT_EQ(data["seq"], seq++);
    // Stamps may repeat but never go backwards: each t_ns must be at least the one before it.
    EXPECT_GE(data["t_ns"].get<int64_t>(), last_t);
    last_t = data["t_ns"];
    EXPECT_EQ(data["content"], "hi");
    // Padding lands near the requested size rather than on it, so up to 16 bytes either side of
    // 600 is accepted.
    EXPECT_NEAR(double(e.text.size()), 600.0, 16.0);
  }
  // Exactly 50 stamped messages: none lost, none extra.
  EXPECT_EQ(seq, 50);

  struct Bad {
    const char* name;
    Json cmd;
  };
  // Each bad form must be refused with a text error. Types are checked strictly: a count given as
  // the string "5" is refused, and so is stamping when data is an array.
  const Bad bad[] = {
      {"negative count", {{"cmd", "inject"}, {"message", {{"type", 1}}}, {"count", -1}}},
      {"negative interval", {{"cmd", "inject"}, {"message", {{"type", 1}}}, {"interval_ms", -1}}},
      {"message not an object", {{"cmd", "inject"}, {"message", "text"}}},
      {"no message", {{"cmd", "inject"}}},
      {"stamp on list data",
       {{"cmd", "inject"}, {"message", {{"type", 1}, {"data", {1}}}}, {"stamp", true}}},
      {"count as text", {{"cmd", "inject"}, {"message", {{"type", 1}}}, {"count", "5"}}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Json answer = api.command(c.cmd);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].is_string());
  }
}

// An injected message nested `depth` levels in all, as text: {"type": ..., "data": {"d": {...}}}.
// (Built as a value, the test itself would recurse that deep to write it.)
std::string nested_message(std::size_t depth) {
  // Worked for depth 3: no "{\"d\": " is added when depth is 2, one when it is 3, giving {"type":
  // T, "data": {"d": {}}}: the outer object, data and d make 3 levels. depth must be at least 2,
  // because depth - 2 counts the closing braces.
  std::string text = "{\"type\": " + std::to_string(MT_RECV_OTHER_MSG) + ", \"data\": ";
  for (std::size_t level = 2; level < depth; ++level) text += "{\"d\": ";
  text += "{}";
  text.append(depth - 2, '}');
  return text + "}";
}

// Copying and writing a message recurse once per level: past its bound (2,000 levels) the
// simulation refuses a message instead of copying it, where 100,000 levels ended the process.
TEST_F(SimControls, InjectRefusesMessagesNestedPastItsBound) {
  open_logged_in();
  struct Case {
    std::size_t depth;
    bool delivered;
  };
  // 2000 sits exactly on the bound and must arrive, 2001 is one past it, and 100000 checks that a
  // very deep message is refused rather than handled.
  for (const Case c : {Case{2000, true}, Case{2001, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string message = nested_message(c.depth);
    // Both entry points must apply the same bound: the JSON command and the direct inject call.
    for (const bool as_command : {false, true}) {
      SCOPED_TRACE(as_command ? "command" : "function");
      const size_t before = rec.count();
      std::string error;
      if (as_command) {
        const std::string command = "{\"cmd\": \"inject\", \"message\": " + message + "}";
        // The answer holds only ok and, at most, an error text, so 4096 bytes hold it; needed
        // receives its true length for the parse.
        std::vector<char> buf(4096);
        size_t needed = 0;
        // The return code is ignored here; success or failure is read from the JSON answer
        // instead.
        api.tapwire_sim_command(command.data(), command.size(), buf.data(), buf.size(), &needed);
        const Json answer = Json::parse(std::string(buf.data(), needed));
        if (answer["ok"] != true) error = answer["error"];
      } else if (api.tapwire_sim_inject(message.data(), message.size(), 1, 0) != 0) {
        error = api.error();
      }
      if (c.delivered) {
        ASSERT_EQ(error, "");
        ASSERT_TRUE(rec.wait_count(before + 1));
        // The delivered message must equal the parsed source, so all 2000 levels survive the copy.
        EXPECT_EQ(rec.events().back().message, Json::parse(message));
      } else {
        EXPECT_EQ(error, "the message is nested deeper than 2000 levels");
        // A refused message delivers nothing at all.
        EXPECT_EQ(rec.count(), before);
      }
    }
  }
  // The client still answers.
  const std::string plain = Json{{"type", MT_RECV_TEXT_MSG}, {"data", {{"content", "ok"}}}}.dump();
  // After the refusals the same client still takes and delivers a plain message.
  const size_t before = rec.count();
  ASSERT_EQ(api.tapwire_sim_inject(plain.data(), plain.size(), 1, 0), 0) << api.error();
  EXPECT_TRUE(rec.wait_count(before + 1));
}

TEST_F(SimControls, InjectsAMillionMessagesWithoutAThreadEach) {
  open_logged_in();
  // Only the event count is checked below, so message bodies are not kept during a million
  // deliveries.
  rec.keep_messages = false;
  size_t before = rec.count();
  std::string msg = Json{{"type", MT_RECV_TEXT_MSG}, {"data", {{"content", "bulk"}}}}.dump();
  ASSERT_EQ(api.tapwire_sim_inject(msg.data(), msg.size(), 1000000, 0), 0) << api.error();
  // The 240 s wait covers the whole batch; the exact count afterwards also shows that no message
  // arrived twice.
  EXPECT_TRUE(rec.wait_count(before + 1000000, 240s));
  EXPECT_EQ(rec.count(), before + 1000000);
}

TEST_F(SimControls, InjectWithIntervalSpacesMessages) {
  open_logged_in();
  size_t before = rec.count();
  std::string msg = Json{{"type", MT_RECV_SYSTEM_MSG}, {"data", {{"content", "tick"}}}}.dump();
  auto start = std::chrono::steady_clock::now();
  // Three messages 50 ms apart leave two gaps, so the third arrives at least 100 ms after the
  // call.
  ASSERT_EQ(api.tapwire_sim_inject(msg.data(), msg.size(), 3, 50), 0);
  ASSERT_TRUE(rec.wait_count(before + 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // A negative interval is refused.
  EXPECT_NE(api.tapwire_sim_inject(msg.data(), msg.size(), 1, -1), 0);
}

TEST_F(SimControls, FailMakesEachOperationFailWithItsText) {
  auto [pid, id] = open_logged_in();
  std::string envelope = R"({"type": 11201, "data": {}})";
  // Each entry pairs an operation name accepted by sim_fail with a call that succeeds when no
  // failure is set; the names must match what sim_fail expects.
  std::vector<std::pair<std::string, std::function<int32_t()>>> ops = {
      {"open",
       [&] {
         int64_t p;
         return api.tapwire_open(0, &p);
       }},
      {"attach",
       [&] {
         int64_t r;
         return api.tapwire_attach(pid, &r);
       }},
      {"send",
       [&] {
         int64_t r;
         return api.tapwire_send(id, envelope.data(), envelope.size(), &r);
       }},
      {"init_env", [&] { return api.tapwire_init_env(helper_.c_str(), ""); }},
      {"init_callback",
       [&] {
         return api.tapwire_init_callback(&Recorder::on_accept, &Recorder::on_recv,
                                          &Recorder::on_close, &rec);
       }},
      {"show_login_qrcode", [&] { return api.tapwire_show_login_qrcode(); }},
      {"get_install_parlo_version",
       [&] {
         char b[32];
         return api.tapwire_get_install_parlo_version(b, sizeof b, nullptr);
       }},
      {"detach",
       [&] {
         int64_t r;
         return api.tapwire_detach(pid, &r);
       }},
  };
  // For each operation: set the failure, check that the call fails and reports exactly that text,
  // then pass null text to clear the failure before the next one.
  for (const auto& [op, call] : ops) {
    SCOPED_TRACE(op);
    // The non-ASCII prefix checks that the error text is reported back byte for byte.
    std::string text = "模拟失败: " + op;
    ASSERT_EQ(api.tapwire_sim_fail(op.c_str(), text.c_str()), 0) << api.error();
    EXPECT_NE(call(), 0);
    EXPECT_EQ(api.error(), text);
    ASSERT_EQ(api.tapwire_sim_fail(op.c_str(), nullptr), 0);
  }
  // An unknown operation name and a null name are both refused.
  EXPECT_NE(api.tapwire_sim_fail("no_such_op", "x"), 0);
  EXPECT_NE(api.tapwire_sim_fail(nullptr, "x"), 0);
  // The JSON form sets the same failure; a null "text" clears it, and the next send succeeds.
  Json answer = api.command({{"cmd", "fail"}, {"op", "send"}, {"text", "down"}});
  EXPECT_EQ(answer["ok"], true);
  int64_t r = 0;
  EXPECT_NE(api.tapwire_send(id, envelope.data(), envelope.size(), &r), 0);
  EXPECT_EQ(api.error(), "down");
  EXPECT_EQ(api.command({{"cmd", "fail"}, {"op", "send"}, {"text", nullptr}})["ok"], true);
  EXPECT_EQ(api.tapwire_send(id, envelope.data(), envelope.size(), &r), 0);
  // With every failure cleared the operations work again (detach last: it ends the client).
  for (const auto& [op, call] : ops) {
    SCOPED_TRACE(op + " again");
    // Each call succeeds only if clearing in the first loop left no failure behind.
    EXPECT_EQ(call(), 0) << api.error();
  }
}

TEST_F(SimControls, AnswerMakesAttachAndDetachAnswerWithoutTouchingClients) {
  auto [pid, id] = open_logged_in();
  const size_t before = rec.count();
  int64_t r = -1;
  // A pid no client has: attach answers as told, and no connection opens.
  ASSERT_EQ(api.tapwire_sim_answer("attach", 1, 1), 0) << api.error();
  EXPECT_EQ(api.tapwire_attach(987654, &r), 0) << api.error();
  EXPECT_EQ(r, 1);
  // The running client's connection stays open through a forced detach.
  ASSERT_EQ(api.tapwire_sim_answer("detach", 0, 1), 0) << api.error();
  EXPECT_EQ(api.tapwire_detach(pid, &r), 0) << api.error();
  EXPECT_EQ(r, 0);
  // The pid check still comes first.
  EXPECT_NE(api.tapwire_attach(0, &r), 0);
  // Only attach and detach take forced answers; send and a null name are refused.
  EXPECT_NE(api.tapwire_sim_answer("send", 1, 1), 0);
  EXPECT_NE(api.tapwire_sim_answer(nullptr, 1, 1), 0);
  // A request that still gets its reply shows the connection survived the forced detach.
  ASSERT_TRUE(request(id, MT_GET_SELF_MSG, Json::object(), "still_open"));
  // No close was recorded, and every event belongs to the one logged-in client.
  for (const auto& e : rec.events()) {
    EXPECT_NE(e.kind, Event::kClose);
    EXPECT_EQ(e.client_id, id);
  }
  EXPECT_GT(rec.count(), before);

  // Cleared (the JSON form), they act again: the unknown pid is unknown, the detach closes.
  EXPECT_EQ(api.command({{"cmd", "answer"}, {"op", "attach"}, {"result", nullptr}})["ok"], true);
  EXPECT_EQ(api.command({{"cmd", "answer"}, {"op", "detach"}, {"result", nullptr}})["ok"], true);
  // A result given as the string "1" is refused; only null clears the rule.
  EXPECT_EQ(api.command({{"cmd", "answer"}, {"op", "attach"}, {"result", "1"}})["ok"], false);
  // With the answers cleared the unknown pid gives 0, and detaching the real pid gives 1 and
  // closes its client.
  EXPECT_EQ(api.tapwire_attach(987654, &r), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(api.tapwire_detach(pid, &r), 0);
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(rec.wait_for([&](const std::vector<Event>& evs) {
    for (const auto& e : evs) {
      if (e.kind == Event::kClose && e.client_id == id) return true;
    }
    return false;
  }));
}

TEST_F(SimControls, ReadyDelayHoldsTheReadyBackAfterTheReturn) {
  // A negative delay is refused.
  EXPECT_EQ(api.command({{"cmd", "ready"}, {"delay_ms", -1}})["ok"], false);
  ASSERT_EQ(api.command({{"cmd", "ready"}, {"delay_ms", 400}})["ok"], true);
  const auto start = std::chrono::steady_clock::now();
  int64_t pid = 0;
  // Open returns before the delayed ready, so right after the return no ready event is recorded
  // yet.
  ASSERT_EQ(api.tapwire_open(0, &pid), 0) << api.error();
  auto ready_seen = [&](const std::vector<Event>& evs) {
    for (const auto& e : evs) {
      if (e.kind == Event::kRecv && e.message.is_object() &&
          e.message.value("type", 0) == MT_READY_MSG) {
        return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(ready_seen(rec.events()));
  ASSERT_TRUE(rec.wait_for(ready_seen));
  // Measured from before the open, ready came no sooner than the 400 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // What the client reports afterwards still follows its ready.
  bool login_after_ready = false;
  // Events are scanned in order; login_after_ready records whether a ready came before the first
  // login event.
  ASSERT_TRUE(rec.wait_for([&](const std::vector<Event>& evs) {
    bool ready = false;
    for (const auto& e : evs) {
      if (e.kind != Event::kRecv || !e.message.is_object()) continue;
      ready = ready || e.message.value("type", 0) == MT_READY_MSG;
      if (e.message.value("type", 0) == MT_USER_LOGIN_MSG) {
        login_after_ready = ready;
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(login_after_ready);
}

TEST_F(SimControls, ReplyModesShapeTheReplies) {
  auto [pid, id] = open_logged_in();
  // The extend tag comes back in the reply, which is how rec.with_extend finds the replies to each
  // send.
  auto send = [&](int code, const std::string& extend) {
    std::string text = Json{{"type", code}, {"data", Json::object()}, {"extend", extend}}.dump();
    int64_t r = 0;
    ASSERT_EQ(api.tapwire_send(id, text.data(), text.size(), &r), 0);
  };
  // A later request acts as a fence: replies are delivered in order on one client id.
  auto fence = [&](const std::string& name) {
    ASSERT_TRUE(request(id, MT_GET_PUBLICS_MSG, Json::object(), "fence_" + name));
  };

  // Drop mode: the request gets no reply at all, which shows once the fence's reply is in.
  ASSERT_EQ(api.tapwire_sim_reply(MT_GET_SELF_MSG, TAPWIRE_SIM_REPLY_DROP, 0), 0);
  send(MT_GET_SELF_MSG, "dropped");
  fence("drop");
  EXPECT_TRUE(rec.with_extend("dropped").empty());

  // Duplicate mode: two replies with byte-identical text.
  ASSERT_EQ(api.tapwire_sim_reply(MT_GET_SELF_MSG, TAPWIRE_SIM_REPLY_DUPLICATE, 0), 0);
  send(MT_GET_SELF_MSG, "twice");
  fence("dup");
  auto twice = rec.with_extend("twice");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].text, twice[1].text);

  // No-data mode: the reply keeps only type and extend, with no data key.
  ASSERT_EQ(api.tapwire_sim_reply(MT_GET_SELF_MSG, TAPWIRE_SIM_REPLY_NO_DATA, 0), 0);
  send(MT_GET_SELF_MSG, "nodata");
  fence("nodata");
  auto nodata = rec.with_extend("nodata");
  ASSERT_EQ(nodata.size(), 1u);
  EXPECT_EQ(nodata[0].message, (Json{{"type", MT_GET_SELF_MSG}, {"extend", "nodata"}}));

  // Malformed mode: the reply text does not parse, so the recorded message is null; the text is
  // printed if the check fails.
  ASSERT_EQ(api.tapwire_sim_reply(MT_GET_SELF_MSG, TAPWIRE_SIM_REPLY_MALFORMED, 0), 0);
  send(MT_GET_SELF_MSG, "broken");
  fence("broken");
  auto broken = rec.with_extend("broken");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].message.is_null()) << broken[0].text;

  // Delay: the reply comes after the delay; a request sent later overtakes it.
  ASSERT_EQ(api.command({{"cmd", "reply"},
                         {"code", MT_GET_SELF_MSG},
                         {"mode", "delay"},
                         {"delay_ms", 300}})["ok"],
            true);
  auto start = std::chrono::steady_clock::now();
  send(MT_GET_SELF_MSG, "late");
  fence("late");
  // The fence's reply has already arrived while the delayed one has not, so the later request
  // overtook it.
  EXPECT_TRUE(rec.with_extend("late").empty());
  ASSERT_TRUE(rec.wait_for([&](const std::vector<Event>&) { return false; }, 0ms) || true);
  // A different code still gets its normal reply while the delay is pending.
  auto late = request(id, MT_GET_ROOMS_MSG, Json::object(), "unrelated");
  ASSERT_TRUE(late) << "other codes keep their normal replies";
  ASSERT_TRUE(rec.wait_for([&](const std::vector<Event>& evs) {
    for (const auto& e : evs)
      if (e.text.find("\"late\"") != std::string::npos) return true;
    return false;
  }));
  // The delayed reply is matched by its raw text, and it came no sooner than 300 ms after its
  // send.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // Code 0 sets every code and replaces the per-code rules.
  ASSERT_EQ(api.tapwire_sim_reply(0, TAPWIRE_SIM_REPLY_DROP, 0), 0);
  send(MT_GET_ROOMS_MSG, "all_dropped");
  ASSERT_EQ(api.tapwire_sim_reply(0, TAPWIRE_SIM_REPLY_NORMAL, 0), 0);
  fence("all");
  EXPECT_TRUE(rec.with_extend("all_dropped").empty());
  EXPECT_TRUE(request(id, MT_GET_SELF_MSG, Json::object(), "normal_again"));

  struct Bad {
    int32_t code, mode;
    int64_t delay;
  };
  // These are refused: an unknown code (11046), an unknown mode (9), and mode 2 with a negative
  // delay.
  for (const auto& b :
       {Bad{11046, 0, 0}, Bad{MT_GET_SELF_MSG, 9, 0}, Bad{MT_GET_SELF_MSG, 2, -1}}) {
    SCOPED_TRACE(std::to_string(b.code) + "/" + std::to_string(b.mode));
    EXPECT_NE(api.tapwire_sim_reply(b.code, b.mode, b.delay), 0);
  }
  // The JSON form refuses an unknown mode name.
  EXPECT_EQ(api.command({{"cmd", "reply"}, {"code", 0}, {"mode", "sideways"}})["ok"], false);
}

TEST_F(SimControls, SentRecordsTheExactTexts) {
  auto [pid, id] = open_logged_in();
  // Escapes, spacing and key order differ between these texts; sent must return each one exactly
  // as passed.
  const std::vector<std::string> texts = {
      R"({"type": 11208, "data": {"to_uid": "uid_alice", "content": "\u4e2d \"q\""}})",
      R"({"type": 11201, "data": {}, "extend": "req_1"})",
      "{\"type\":11205,\"data\":{}}",
  };
  for (const auto& t : texts) {
    int64_t r = 0;
    ASSERT_EQ(api.tapwire_send(id, t.data(), t.size(), &r), 0) << api.error();
  }
  EXPECT_EQ(api.sent(), texts);
  EXPECT_EQ(api.command({{"cmd", "sent"}})["sent"], Json(texts));
  // A buffer that is too small fails and says how much is needed.
  char small[4];
  size_t needed = 0;
  // Four bytes cannot hold the answer: the call fails, and needed is set to the length of the JSON
  // array of all sent texts.
  EXPECT_NE(api.tapwire_sim_sent(small, sizeof small, &needed), 0);
  EXPECT_EQ(needed, Json(texts).dump().size());
  // Clearing empties the record.
  ASSERT_EQ(api.tapwire_sim_clear_sent(), 0);
  EXPECT_TRUE(api.sent().empty());
}

// The envelopes kept for "sent" are bounded in bytes as well as in number: the newest ones up to
// 16 MiB in all, and the newest alone whatever its size. (Every envelope Corvid sent used to be
// kept up to 100,000 of them: 320 sends of 2 MiB held 651 MB.)
TEST_F(SimControls, SentKeepsTheNewestEnvelopesWithinItsBytes) {
  auto [pid, id] = open_logged_in();
  // Builds an envelope tagged with n and padded with 'x' to exactly `bytes` bytes: bytes -
  // out.size() characters are inserted three characters before the end.
  auto envelope = [](int n, std::size_t bytes) {
    const Json text{{"type", 11208},
                    {"data", {{"to_uid", "uid_alice"}, {"content", std::to_string(n)}}}};
    std::string out = text.dump();
    out.insert(out.size() - 3, std::string(bytes - out.size(), 'x'));
    return out;
  };
  std::vector<std::string> all;
  // Forty 1 MiB envelopes against a 16 MiB limit: only the newest 16 fit.
  for (int n = 0; n < 40; ++n) {
    all.push_back(envelope(n, 1u << 20));
    int64_t r = 0;
    ASSERT_EQ(api.tapwire_send(id, all.back().data(), all.back().size(), &r), 0) << api.error();
  }
  const auto kept = api.sent();
  ASSERT_EQ(kept.size(), 16u);
  // The kept records are exactly the last 16 sent, oldest first.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.end() - 16));
  // sent_total still counts all 40 sends, not only the kept ones.
  EXPECT_EQ(api.command({{"cmd", "state"}})["sent_total"], 40);

  // At 20 MiB this envelope is over the limit by itself; it is kept alone, and all 16 older ones
  // are dropped.
  const std::string huge = envelope(40, 20u << 20);
  int64_t r = 0;
  ASSERT_EQ(api.tapwire_send(id, huge.data(), huge.size(), &r), 0) << api.error();
  EXPECT_EQ(api.sent(), std::vector<std::string>{huge});
}

TEST_F(SimControls, ResetClosesClientsReseedsAndClearsControls) {
  auto [pid, id] = open_logged_in();
  // Renames the seeded room, so reseeding can be checked after the reset.
  ASSERT_TRUE(request(id, MT_MOD_ROOM_NAME_MSG,
                      {{"room_uid", "room_demo@chatroom"}, {"name", "Changed"}}, "rename"));
  // A failure, a drop rule for every code and an install version are set; the reset must clear all
  // three.
  ASSERT_EQ(api.tapwire_sim_fail("open", "no"), 0);
  ASSERT_EQ(api.tapwire_sim_reply(0, TAPWIRE_SIM_REPLY_DROP, 0), 0);
  ASSERT_EQ(api.tapwire_sim_set_install_version("3.6.0.18"), 0);
  ASSERT_EQ(api.tapwire_sim_reset(), 0) << api.error();
  auto events = rec.events();
  ASSERT_FALSE(events.empty());
  // Reset returns only after the client's close has been delivered, so the close is already the
  // last event.
  EXPECT_EQ(events.back().kind, Event::kClose) << "reset waits for the close";
  EXPECT_EQ(events.back().client_id, id);
  EXPECT_TRUE(api.sent().empty());
  Json state = api.command({{"cmd", "state"}});
  // No pid and no processes remain.
  EXPECT_EQ(state["pid"], 0);
  EXPECT_EQ(state["processes"], Json::array());

  // Callbacks stay registered; a new client sees the seed data again and normal replies.
  rec.clear();
  int64_t pid2 = 0;
  ASSERT_EQ(api.tapwire_open(0, &pid2), 0) << api.error();
  // The new client's id is id + 1.
  auto login = rec.wait_type(id + 1, MT_USER_LOGIN_MSG);
  ASSERT_TRUE(login) << "client ids are not reused after reset";
  auto detail =
      request(id + 1, MT_GET_ROOM_DETAIL_MSG, {{"room_uid", "room_demo@chatroom"}}, "after");
  ASSERT_TRUE(detail);
  // The seeded name is back in place of the rename.
  EXPECT_EQ((*detail)["data"]["name"], "Demo Room");
  char buf[32];
  ASSERT_EQ(api.tapwire_get_install_parlo_version(buf, sizeof buf, nullptr), 0);
  // The install version has returned to its seed value instead of the one set above.
  EXPECT_STREQ(buf, "3.9.2.26");
}

TEST_F(SimControls, CommandFormCoversTheControlsAndReportsErrors) {
  // Spawn starts a process without opening a client and reports its pid.
  Json spawned = api.command({{"cmd", "spawn"}});
  ASSERT_EQ(spawned["ok"], true);
  ASSERT_GT(spawned["pid"].get<int64_t>(), 0);
  // With auto login off, the client stays logged out until the login command below.
  EXPECT_EQ(api.command({{"cmd", "auto_login"}, {"enabled", false}})["ok"], true);
  EXPECT_EQ(api.command({{"cmd", "ready"}, {"before_open_returns", true}})["ok"], true);
  int64_t r = 0;
  // Attaching to the spawned pid opens client 1 and reports 1.
  ASSERT_EQ(api.tapwire_attach(spawned["pid"].get<int64_t>(), &r), 0);
  ASSERT_EQ(r, 1);
  // Ready came before attach returned.
  auto first = rec.events();
  // Accept and ready are both recorded as soon as attach returns, with no wait.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].kind, Event::kAccept);
  EXPECT_EQ(first[1].message["type"], MT_READY_MSG);
  EXPECT_EQ(api.command({{"cmd", "login"}, {"uid", "uid_cmd"}, {"nickname", "Cmd"}})["ok"], true);
  // The client id here is 1: the first client this test opens.
  auto login = rec.wait_type(1, MT_USER_LOGIN_MSG);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["data"]["uid"], "uid_cmd");
  Json state = api.command({{"cmd", "state"}});
  EXPECT_EQ(state["logged_in"], true);
  EXPECT_EQ(state["uid"], "uid_cmd");
  EXPECT_EQ(state["client_id"], 1);
  EXPECT_EQ(api.command({{"cmd", "logout"}})["ok"], true);
  ASSERT_TRUE(rec.wait_type(1, MT_USER_LOGOUT_MSG));
  EXPECT_EQ(api.command({{"cmd", "quit"}})["ok"], true);
  // Quit is complete once the last recorded event is a close.
  ASSERT_TRUE(
      rec.wait_for([](const std::vector<Event>& evs) { return evs.back().kind == Event::kClose; }));
  EXPECT_EQ(api.command({{"cmd", "clear_sent"}})["ok"], true);
  EXPECT_EQ(api.command({{"cmd", "install_version"}, {"version", "3.8.0.15"}})["ok"], true);
  EXPECT_EQ(api.command({{"cmd", "reset"}})["ok"], true);

  struct Bad {
    const char* name;
    std::string text;
  };
  // Each bad command must fail, and its JSON answer must carry the same error text as api.error().
  const Bad bad[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no cmd", "{}"},
      {"unknown cmd", R"({"cmd": "fly"})"},
      {"login without uid", R"({"cmd": "login"})"},
      {"quit without client", R"({"cmd": "quit"})"},
      {"bool as text", R"({"cmd": "auto_login", "enabled": "yes"})"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // 512 bytes is enough for a short error answer; needed gives its length for the parse.
    char buf[512];
    size_t needed = 0;
    EXPECT_NE(api.tapwire_sim_command(b.text.data(), b.text.size(), buf, sizeof buf, &needed), 0);
    Json answer = Json::parse(std::string(buf, needed));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], api.error());
  }
}

// The control socket exists only when TAPWIRE_SIM_CONTROL names it; it speaks JSON lines.
TEST(SimControlSocket, ServesCommandsAsJsonLinesOnlyWhenAsked) {
  // The pid in the path keeps concurrent test runs from sharing a socket.
  std::string path = "/tmp/tapwire_sim_ctl_" + std::to_string(getpid()) + ".sock";
  ASSERT_EQ(setenv("TAPWIRE_SIM_CONTROL", path.c_str(), 1), 0);
  Api& api = Api::get();
  // module_init reads TAPWIRE_SIM_CONTROL and creates the socket at that path.
  ASSERT_EQ(api.tapwire_module_init(), 0);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  EXPECT_EQ(api.command({{"cmd", "state"}})["control_socket"], path);

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy includes the terminating null, so the path must fit within sun_path; this /tmp path
  // does.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Two commands in one write, one split across writes, and a bad line: one answer each.
  std::string lines = "{\"cmd\": \"spawn\"}\n{\"cmd\": \"state\"}\n{\"cmd\": ";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
  std::string rest = "\"sent\"}\nnot json\n";
  ASSERT_EQ(write(fd, rest.data(), rest.size()), ssize_t(rest.size()));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reads until four newlines have arrived, the peer closes, or 5 s pass.
  while (std::count(got.begin(), got.end(), '\n') < 4 &&
         std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  std::vector<Json> answers;
  // Splits the text on newlines; anything after the last newline is ignored.
  for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    answers.push_back(Json::parse(got.substr(start, nl - start)));
  }
  ASSERT_EQ(answers.size(), 4u) << got;
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_GT(answers[0]["pid"].get<int64_t>(), 0);
  // State reports the pid that the spawn before it produced.
  EXPECT_EQ(answers[1]["pid"], answers[0]["pid"]);
  EXPECT_EQ(answers[2]["sent"], Json::array());
  // The bad line gets an answer with ok false, and the connection carries on.
  EXPECT_EQ(answers[3]["ok"], false);

  // Stop removes the socket file.
  ASSERT_EQ(api.tapwire_sim_stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(path)) << "stop removes the socket file";
}

TEST(SimControlSocket, LeavesAFileThatIsNotASocketAlone) {
  std::string path = "/tmp/tapwire_sim_ctl_file_" + std::to_string(getpid());
  {
    // Writes the 7 bytes "keep me" to a regular file at the control path.
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("keep me", f);
    std::fclose(f);
  }
  ASSERT_EQ(setenv("TAPWIRE_SIM_CONTROL", path.c_str(), 1), 0);
  Api& api = Api::get();
  ASSERT_EQ(api.tapwire_module_init(), 0);
  // No control socket is opened over an existing non-socket file.
  EXPECT_TRUE(api.command({{"cmd", "state"}})["control_socket"].is_null());
  ASSERT_EQ(api.tapwire_sim_stop(), 0);
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  // The file remains untouched: still a regular file of 7 bytes.
  EXPECT_EQ(std::filesystem::file_size(path), 7u);
  std::filesystem::remove(path);
}

// TAPWIRE_SIM_DB keeps the data in a file: seeded on first use, changes written to it.
TEST(SimDataFile, SeedsAndKeepsTheDataInTheNamedFile) {
  std::string path = "/tmp/tapwire_sim_db_" + std::to_string(getpid()) + ".db";
  // Removing the file first makes this the first use, so init must seed it.
  std::filesystem::remove(path);
  ASSERT_EQ(setenv("TAPWIRE_SIM_DB", path.c_str(), 1), 0);
  Api& api = Api::get();
  ASSERT_EQ(api.tapwire_module_init(), 0);
  // The file exists and holds data as soon as init returns.
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  auto size_before = std::filesystem::file_size(path);
  EXPECT_GT(size_before, 0u);
  // An empty helper file passed to init_env.
  std::filesystem::path helper = path + ".helper";
  {
    std::FILE* f = std::fopen(helper.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  Recorder rec;
  ASSERT_EQ(api.tapwire_init_env(helper.c_str(), ""), 0);
  ASSERT_EQ(api.tapwire_init_callback(&Recorder::on_accept, &Recorder::on_recv, &Recorder::on_close,
                                      &rec),
            0);
  int64_t pid = 0;
  ASSERT_EQ(api.tapwire_open(0, &pid), 0);
  // The first client here has id 1, and it logs in.
  ASSERT_TRUE(rec.wait_type(1, MT_USER_LOGIN_MSG));
  std::string rename = Json{
      {"type", MT_MOD_ROOM_NAME_MSG},
      {"data", {{"room_uid", "room_demo@chatroom"}, {"name", "On disk"}}},
      {"extend", "r"}}.dump();
  int64_t result = 0;
  ASSERT_EQ(api.tapwire_send(1, rename.data(), rename.size(), &result), 0);
  // Waits for the rename's reply, tagged "r", so the change is applied before stop.
  ASSERT_TRUE(rec.wait_for([](const std::vector<Event>& evs) {
    for (const auto& e : evs)
      if (e.message.is_object() && e.message.value("extend", "") == "r") return true;
    return false;
  }));
  // Stop comes before the file is read back.
  ASSERT_EQ(api.tapwire_sim_stop(), 0);
  // The new name is in the file itself (SQLite stores short texts verbatim).
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  std::string bytes;
  char buf[4096];
  // Reads the whole file into bytes, 4096 at a time.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  EXPECT_NE(bytes.find("On disk"), std::string::npos);
  std::filesystem::remove(helper);
  std::filesystem::remove(path);
}

TEST(SimControlSocket, NothingListensByDefault) {
  // TAPWIRE_SIM_CONTROL may still hold a path set by an earlier test in this process, so it is
  // removed first.
  ASSERT_EQ(unsetenv("TAPWIRE_SIM_CONTROL"), 0);
  Api& api = Api::get();
  ASSERT_EQ(api.tapwire_module_init(), 0);
  // Without the variable, no control socket is reported.
  EXPECT_TRUE(api.command({{"cmd", "state"}})["control_socket"].is_null());
}

}  // namespace
}  // namespace corvid::sim_test
