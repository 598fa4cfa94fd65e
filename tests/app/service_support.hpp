#pragma once
// The service under test with its real neighbours: a loop run by two threads, a worker pool,
// the registry, and the simulated client's controls from the very library the server loads.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "corvid/app/parlo_service.hpp"
#include "corvid/app/websocket/websocket_hub.hpp"
#include "corvid/utils/json.hpp"
#include "support/fake_connection.hpp"
#include "support/log_capture.hpp"
#include "support/sim.hpp"
#include "support/temp_dir.hpp"
#include "tapwire/tapwire.h"

namespace corvid::test {

class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(std::size_t workers = 4) : workers_(workers) {}

  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void build(app::ParloConfig config = {}) {
    service_ = std::make_unique<app::ParloService>(config, ioc_.get_executor(), workers_, hub_);
  }

  void TearDown() override {
    scratch_.reset();
    sim_.stop();  // no callback runs after this
    if (service_) service_->stop_relaying();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    workers_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future).get();
  }

  // Opens the client and waits for its automatic login as uid_standin, and for the login event
  // to have been relayed: the relay runs after the account is set, so a connection opened
  // right after the login could otherwise still receive it.
  void open_and_login() {
    auto sentinel = watch("uid_standin");
    ASSERT_TRUE(run(service_->open_parlo()));
    ASSERT_TRUE(run(service_->wait_login(10)));
    ASSERT_TRUE(wait_until([&] { return service_->current_login_uid() == "uid_standin"; }));
    ASSERT_TRUE(wait_until([&] {
      for (const auto& event : events_of(*sentinel))
        if (event.value("type", Json()) == MT_USER_LOGIN_MSG) return true;
      return false;
    }));
    hub_.disconnect(sentinel, "uid_standin");
  }

  std::shared_ptr<FakeConnection> watch(const std::string& uid) {
    auto conn = std::make_shared<FakeConnection>();
    boost::asio::co_spawn(ioc_, hub_.connect(conn, uid), boost::asio::use_future).get();
    return conn;
  }

  // A small image in a folder of this test's own (scratch_), removed at TearDown.
  std::string staged_photo() {
    scratch_ = std::make_unique<TempDir>("service");
    const auto file = *scratch_ / "photo.png";
    std::ofstream(file) << "png";
    return file.string();
  }

  // Lives until after TearDown: probe threads may log until the simulation stops.
  LogCapture& capture(spdlog::level::level_enum level = spdlog::level::debug) {
    logs_ = std::make_unique<LogCapture>(level);
    return *logs_;
  }

  std::unique_ptr<LogCapture> logs_;
  std::unique_ptr<TempDir> scratch_;
  Sim sim_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::vector<std::thread> threads_;
  boost::asio::thread_pool workers_;
  app::websocket::ConnectionManager hub_;
  std::unique_ptr<app::ParloService> service_;
};

}  // namespace corvid::test
