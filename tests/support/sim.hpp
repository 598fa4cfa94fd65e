#pragma once
// The in-process handle on the simulated client: its controls, looked up in the very library
// the server loads (CORVID_TAPWIRE names the same file, and the loader hands back the same
// copy). Black-box tests of a running binary use its control socket instead (sim_control.hpp).
// Owner: a fixture. Threads: any; each command is one call into the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvid/utils/json.hpp"
#include "tapwire/tapwire_sim.h"

namespace corvid::test {

// The simulated client's controls, from the library the server loads (same file, one handle).
class Sim {
 public:
  Sim() {
    setenv("CORVID_TAPWIRE", CORVID_TAPWIRE_SIM_PATH, 1);
    handle_ = dlopen(CORVID_TAPWIRE_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) ADD_FAILURE() << "cannot load the simulated client: " << dlerror();
  }
  template <class Fn>
  Fn fn(const char* name) {
    auto f = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (!f) ADD_FAILURE() << "missing control " << name;
    return f;
  }
  std::string last_error() { return fn<const char* (*)()>("tapwire_last_error")(); }
  // Runs a JSON command and returns its answer (null when the control is missing).
  Json command(const Json& cmd) {
    const std::string text = cmd.dump();
    std::vector<char> buf(1 << 20);
    std::size_t needed = 0;
    auto run = fn<decltype(&tapwire_sim_command)>("tapwire_sim_command");
    if (run == nullptr) return Json();
    run(text.data(), text.size(), buf.data(), buf.size(), &needed);
    if (needed >= buf.size()) {
      buf.resize(needed + 1);
      run(text.data(), text.size(), buf.data(), buf.size(), &needed);
    }
    return Json::parse(std::string(buf.data(), needed));
  }
  // Asserts a command succeeded.
  Json ok(const Json& cmd) {
    Json answer = command(cmd);
    EXPECT_EQ(answer.value("ok", false), true) << cmd.dump() << " -> " << answer.dump();
    return answer;
  }
  // Stops and joins every simulation thread (no callback runs afterwards).
  void stop() {
    if (auto f = fn<decltype(&tapwire_sim_stop)>("tapwire_sim_stop")) f();
  }

  std::vector<std::string> sent() {
    Json answer = ok({{"cmd", "sent"}});
    std::vector<std::string> out;
    for (const auto& s : answer["sent"]) out.push_back(s.get<std::string>());
    return out;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace corvid::test
