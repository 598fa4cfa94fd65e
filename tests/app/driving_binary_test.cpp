// The real corvid binary driving the simulated client through its routes, watched through the
// client's control socket:
// - one client per binding from the moment open or attach hands it to the probe, its start
//   window included (a table: two opens while the ready is delayed 1.5 s, twenty concurrent
//   opens after a detach, an open/detach storm): never more than one client with the probe
//   attached, and none after the last detach;
// - a client whose ready never comes is given up after the stated 30 s (the test waits that
//   out: about 35 s), and the next open starts another;
// - a probe library named by CORVID_TAPWIRE that cannot be loaded stops the start with one
//   line naming it and why, and exit status 1 (a table).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvid/utils/json.hpp"
#include "support/corvid_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulated client's processes: how many there are, and how many a probe is attached to.
struct Processes {
  int running = 0;
  int attached = 0;
};

Processes processes(CorvidBinary& corvid) {
  const Json state = corvid.control().command({{"cmd", "state"}});
  Processes out;
  for (const Json& p : state["processes"]) {
    ++out.running;
    if (p["client_id"].get<std::int64_t>() != 0) ++out.attached;
  }
  return out;
}

// Looks at the attached clients every few milliseconds while it lives; the most it saw.
class AttachedWatch {
 public:
  explicit AttachedWatch(CorvidBinary& corvid)
      : thread_([this, &corvid] {
          while (!done_.load()) {
            most_.store(std::max(most_.load(), processes(corvid).attached));
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~AttachedWatch() { stop(); }
  int stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return most_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

// The binding is bound to its client's connection: the client's ready came.
bool bound(CorvidBinary& corvid) {
  const Json status = Json::parse(corvid.get("/api/parlo/status").body, nullptr, false);
  return status.is_object() && status.value("status", false);
}

std::string message_of(const HttpResponse& answer) {
  const Json body = Json::parse(answer.body, nullptr, false);
  return body.is_object() ? body.value("message", std::string()) : answer.body;
}

void set_ready_delay(CorvidBinary& corvid, int delay_ms) {
  corvid.control().must({{"cmd", "ready"}, {"delay_ms", delay_ms}});
}

struct StartCase {
  const char* name;
  std::function<void(CorvidBinary&)> drive;
  int running;  // the processes the simulated client runs at the end (0: not looked at)
};

TEST(StartWindow, OneClientWithTheProbeAttachedFromOpenToDetach) {
  const StartCase cases[] = {
      {"two opens while the ready is delayed 1.5 s",
       [](CorvidBinary& corvid) {
         set_ready_delay(corvid, 1500);
         for (int i = 0; i < 2; ++i) {
           EXPECT_EQ(message_of(corvid.post("/api/parlo/open")), "Parlo打开成功");
         }
         EXPECT_TRUE(wait_until([&] { return bound(corvid); }, 10s));
       },
       1},
      {"twenty concurrent opens after a detach",
       [](CorvidBinary& corvid) {
         ASSERT_TRUE(corvid.open_and_log_in());
         EXPECT_EQ(message_of(corvid.post("/api/parlo/detach")), "成功分离Parlo进程");
         std::vector<std::thread> callers;
         for (int i = 0; i < 20; ++i) {
           callers.emplace_back([&] { EXPECT_EQ(corvid.post("/api/parlo/open").status, 200); });
         }
         for (auto& t : callers) t.join();
         EXPECT_TRUE(wait_until([&] { return bound(corvid); }, 10s));
       },
       2},
      {"an open/detach storm, 10 callers x 20 rounds",
       [](CorvidBinary& corvid) {
         std::vector<std::thread> callers;
         for (int i = 0; i < 10; ++i) {
           callers.emplace_back([&] {
             for (int round = 0; round < 20; ++round) {
               EXPECT_EQ(corvid.post("/api/parlo/open").status, 200);
               EXPECT_EQ(corvid.post("/api/parlo/detach").status, 200);
             }
           });
         }
         for (auto& t : callers) t.join();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorvidBinary corvid({.control_socket = true});
    ASSERT_TRUE(corvid.start()) << corvid.output();
    int most = 0;
    {
      AttachedWatch watch(corvid);
      c.drive(corvid);
      most = watch.stop();
    }
    EXPECT_LE(most, 1) << "two clients had the probe attached at once";
    if (c.running > 0) {
      EXPECT_EQ(processes(corvid).running, c.running) << "a client was started for nothing";
      EXPECT_EQ(processes(corvid).attached, 1);
    }
    // The last detach reaches the client the binding drives, whatever came before it.
    corvid.post("/api/parlo/detach");
    EXPECT_TRUE(wait_until([&] { return processes(corvid).attached == 0; }, 5s))
        << "a client stayed attached after the last detach\n"
        << corvid.output();
    EXPECT_FALSE(corvid.logged("ParloBindError")) << corvid.lines_with("client_id");
  }
}

TEST(StartWindow, AClientWhoseReadyNeverComesIsGivenUpAfterThirtySeconds) {
  CorvidBinary corvid({.control_socket = true});
  ASSERT_TRUE(corvid.start()) << corvid.output();
  set_ready_delay(corvid, 3'600'000);
  ASSERT_EQ(message_of(corvid.post("/api/parlo/open")), "Parlo打开成功");
  const auto opened = Clock::now();
  EXPECT_EQ(processes(corvid).attached, 1);
  EXPECT_EQ(message_of(corvid.post("/api/parlo/open")), "Parlo打开成功");
  EXPECT_EQ(processes(corvid).running, 1) << "a second open started a client";

  ASSERT_TRUE(wait_until([&] { return processes(corvid).attached == 0; }, 45s)) << corvid.output();
  EXPECT_GE(Clock::now() - opened, 29s);
  EXPECT_TRUE(corvid.process().wait_for_output(
      "no ready 30000 ms after open or attach; the client is given up", 5s))
      << corvid.lines_with("ParloInstance");

  set_ready_delay(corvid, 20);
  ASSERT_EQ(message_of(corvid.post("/api/parlo/open")), "Parlo打开成功");
  EXPECT_TRUE(wait_until([&] { return bound(corvid); }, 10s));
  EXPECT_EQ(processes(corvid).running, 2);
  EXPECT_EQ(processes(corvid).attached, 1);
}

// CORVID_TAPWIRE names the probe library to use; when it cannot be loaded the start stops, in
// one line naming the variable, the path and why, never falling back to the simulated client
// (which would answer as a made-up account).
TEST(NamedProbe, ALibraryThatCannotBeLoadedStopsTheStart) {
  TempDir dir("named-probe");
  const auto text_file = dir / "not-a-library.so";
  std::ofstream(text_file) << std::string(200, '#') << "\n";
  struct Case {
    const char* name;
    std::string value;   // of CORVID_TAPWIRE
    const char* reason;  // why it cannot be loaded, after the path
  };
  const Case cases[] = {
      {"a missing file", "/nonexistent/libprobe.so",
       "cannot open shared object file: No such file or directory"},
      {"a library without the probe's functions", PLAIN_PROBE_PATH,
       "missing symbol tapwire_last_error"},
      {"a file that is no library", text_file.string(), "invalid ELF header"},
      {"an empty value", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string says =
        c.value.empty()
            ? "CORVID_TAPWIRE is set but empty: name the probe library to load, or unset it"
            : "CORVID_TAPWIRE=" + c.value + " cannot be loaded: " + c.value + ": " + c.reason;
    CorvidBinary corvid({.env = {{"CORVID_TAPWIRE", c.value}}});
    corvid.launch();
    EXPECT_EQ(corvid.process().wait_exit(30s), 1) << corvid.output();
    const std::string errors = corvid.lines_with("| error ");
    EXPECT_NE(errors.find("| corvid | " + says + "\n"), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_FALSE(corvid.logged("listening on")) << corvid.output();
  }
}

}  // namespace
}  // namespace corvid::test
