// The side pool: work never waits behind much larger work. A lane takes its smallest waiting
// work first, and work of another size class has a lane of its own, free while the large one is
// busy.
#include "corvid/app/http/side_pool.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace corvid::app::http {
namespace {

using namespace std::chrono_literals;

class SidePoolTest : public ::testing::Test {
 protected:
  SidePoolTest() : thread_([this] { io_.run(); }) {}
  ~SidePoolTest() override {
    work_.reset();
    thread_.join();
  }

  // Submits fn to the side pool for `bytes`, from a coroutine of this test's loop.
  template <class Fn>
  void submit(std::size_t bytes, Fn fn) {
    net::co_spawn(
        io_, [bytes, fn]() -> net::awaitable<void> { co_await on_side(bytes, fn); }, net::detached);
  }

  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(SidePoolTest, ALaneTakesItsSmallestWaitingWorkFirst) {
  // Both threads of the large lane held, one to be let go first.
  std::promise<void> first_gate;
  std::promise<void> second_gate;
  std::shared_future<void> first = first_gate.get_future().share();
  std::shared_future<void> second = second_gate.get_future().share();
  std::atomic<int> holding{0};
  submit(8u << 20, [first, &holding] {
    ++holding;
    first.wait();
    return 0;
  });
  submit(8u << 20, [second, &holding] {
    ++holding;
    second.wait();
    return 0;
  });
  ASSERT_TRUE(test::wait_until([&] { return holding == 2; }));

  // Work of the small and medium lanes is not held up by them.
  std::atomic<int> beside{0};
  submit(20 * 1024, [&beside] { return ++beside; });
  submit(300 * 1024, [&beside] { return ++beside; });
  EXPECT_TRUE(test::wait_until([&] { return beside == 2; }, 5s));

  // Large work queued behind them in the order 8, 4, 2, 1 MiB runs smallest first once one
  // thread is free.
  std::mutex mutex;
  std::vector<std::size_t> order;
  const std::size_t sizes[] = {8u << 20, 4u << 20, 2u << 20, 1u << 20};
  for (const std::size_t size : sizes) {
    submit(size, [size, &mutex, &order] {
      std::lock_guard lock(mutex);
      order.push_back(size);
      return 0;
    });
  }
  ASSERT_TRUE(test::wait_until([] { return side_work_running() == 6; }));
  first_gate.set_value();
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mutex);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::size_t>{1u << 20, 2u << 20, 4u << 20, 8u << 20}));
  second_gate.set_value();
  EXPECT_TRUE(test::wait_until([] { return side_work_running() == 0; }));
}

}  // namespace
}  // namespace corvid::app::http
