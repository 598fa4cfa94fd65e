/*
 * Listens on one TCP endpoint and hands each accepted connection to a Session, keeping a
 * connection cap plus a small reserve past it, and drains sessions at shutdown. start resolves and
 * binds the address, then spawns accept_loop, which holds a shared_ptr to the server. A
 * ConnectionSlot takes a place in a shared atomic counter when it is built and gives it back
 * through release or move-assignment, so places can be returned from any thread. sessions_ maps
 * ids to weak session pointers under a mutex and serves connection_count and shutdown. shutdown
 * sets stopping_, closes the acceptor, closes idle sessions, waits up to its bound, and then has
 * the remaining sessions answer and close.
 */
#include "corvid/app/http/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "corvid/app/http/session.hpp"
#include "corvid/utils/log.hpp"

namespace corvid::app::http {

namespace {

// Awaited operations give (error, result) tuples instead of throwing.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
constexpr auto kDrainAnswerWait = std::chrono::milliseconds(500);

// Descriptors kept back from connections: the listener, logs, the client's own files.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::size_t kMinConnections = 16;

// A failed getrlimit or an unlimited soft limit counts as 2^21 descriptors.
std::size_t soft_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 21;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// Halves what is left after the reserved descriptors, with a floor of 16: 1024 descriptors with
// reserve 16 keep 80 and give (1024 - 80) / 2 = 472; 100 descriptors give max(16, 10) = 16.
std::size_t derived_max_connections(std::size_t descriptors, std::size_t reserve) {
  const std::size_t kept = kReservedDescriptors + reserve;
  return std::max(kMinConnections, descriptors > kept ? (descriptors - kept) / 2 : 0);
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count)
    : count_(std::move(count)) {
  count_->fetch_add(1);
}

// Gives back its own place before taking the other's; the moved-from slot is left empty, so its
// release does nothing.
ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void ConnectionSlot::release() {
  if (count_) count_->fetch_sub(1);
  // Reset so that a second release cannot decrement the counter again.
  count_.reset();
}

Server::Server(net::io_context& io, const Router& router, ServerOptions options)
    : io_(io),
      router_(router),
      options_(std::move(options)),
      acceptor_(net::make_strand(io)),
      body_budget_(options_.body_budget) {
  // A max_connections of 0 means the cap is derived from the process's descriptor limit.
  if (options_.max_connections == 0) {
    options_.max_connections =
        derived_max_connections(soft_descriptor_limit(), options_.reserve_connections);
  }
}

Server::~Server() = default;

std::string url_authority(std::string_view host, std::uint16_t port) {
  // Any ":" marks an IPv6 literal, which is bracketed: "::1" and 8080 give "[::1]:8080".
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

void Server::start() {
  const std::string where = url_authority(options_.host, options_.port);
  using Step = ServerError::Step;
  beast::error_code ec;
  tcp::endpoint endpoint;
  // Tries the host as a literal address first; otherwise it is resolved synchronously and the
  // first result is used.
  const auto address = net::ip::make_address(options_.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, options_.port);
  } else {
    // A host name: resolved once at start-up, before the loop serves anything.
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
    if (ec || results.empty()) {
      throw ServerError("cannot listen on " + where + ": cannot resolve host: " +
                            (ec ? ec.message() : std::string("no address")),
                        Step::resolve, ec);
    }
    endpoint = results.begin()->endpoint();
  }
  // Reads ec when it is called, so each failure reports the error of the step that just failed.
  auto fail = [&](const char* what, Step step) {
    throw ServerError("cannot listen on " + where + ": " + what + ": " + ec.message(), step, ec);
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) fail("open", Step::open);
  // Lets a restart bind a port whose earlier sockets are still in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) fail("set_option", Step::open);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    acceptor_.close();
    fail("bind", Step::bind);
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    fail("listen", Step::listen);
  }
  // Read back from the socket, so a configured port of 0 reports the port the system chose.
  port_ = acceptor_.local_endpoint().port();
  log::kHttp->info(
      "connections: at most {} open, HTTP and WebSocket alike, and {} more for the "
      "health check",
      options_.max_connections, options_.reserve_connections);
  // The captured shared_ptr keeps the server alive for as long as the loop runs.
  net::co_spawn(
      acceptor_.get_executor(),
      [self = shared_from_this()]() -> net::awaitable<void> { co_await self->accept_loop(); },
      net::detached);
}

net::awaitable<void> Server::accept_loop() {
  net::steady_timer retry(acceptor_.get_executor());
  while (acceptor_.is_open() && !stopping_) {
    // Each connection gets its own strand, separate from the acceptor's.
    auto [ec, socket] = co_await acceptor_.async_accept(net::make_strand(io_), kTuple);
    // Closing the acceptor aborts the pending accept, which ends the loop.
    if (ec == net::error::operation_aborted || !acceptor_.is_open() || stopping_) break;
    if (ec) {
      // Out of descriptors and similar: wait a moment instead of spinning, and say so once
      // until an accept works again.
      if (!accept_failed_logged_) {
        accept_failed_logged_ = true;
        log::kHttp->warn("accept failed: {} (retrying every {} ms; logged once until it works)",
                         ec.message(), kAcceptRetry.count());
      }
      retry.expires_after(kAcceptRetry);
      co_await retry.async_wait(kTuple);
      continue;
    }
    accept_failed_logged_ = false;
    // Only this loop takes places, so the check and the take cannot race; places are given
    // back from any thread.
    if (open_->load() < options_.max_connections) {
      busy_logged_ = false;
      start_session(std::move(socket), ConnectionSlot(open_), /*reserve=*/false);
      continue;
    }
    if (!busy_logged_.exchange(true)) {
      log::kHttp->warn(
          "connection cap of {} reached; new connections get the health check only, the rest "
          "503",
          options_.max_connections);
    }
    // A full reserve makes room by closing its oldest connection (one per newcomer, so the
    // reserve's descriptors stay bounded): idle sockets past the cap cannot keep the health
    // check out.
    while (!reserve_sessions_.empty() && reserve_sessions_.front().expired()) {
      reserve_sessions_.pop_front();
    }
    // With the reserve full, the oldest reserve session is closed to make room for the newcomer,
    // one per newcomer.
    if (reserve_->load() >= options_.reserve_connections && !reserve_sessions_.empty()) {
      if (auto oldest = reserve_sessions_.front().lock()) oldest->close();
      reserve_sessions_.pop_front();
    }
    if (auto session =
            start_session(std::move(socket), ConnectionSlot(reserve_), /*reserve=*/true)) {
      reserve_sessions_.push_back(session);
    }
  }
}

std::shared_ptr<Session> Server::start_session(tcp::socket socket, ConnectionSlot slot,
                                               bool reserve) {
  // Any std::exception while creating or starting the session is logged, and nullptr tells
  // accept_loop not to track it.
  try {
    const std::uint64_t id = next_id_.fetch_add(1);
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket), id,
                                             std::move(slot), reserve);
    add_session(id, session);
    session->start();
    return session;
  } catch (const std::exception& e) {
    log::kHttp->error("cannot start a connection: {}", e.what());
    return nullptr;
  }
}

bool Server::take_answer_bytes(std::uint64_t bytes) {
  // Adds first and rolls back on overflow: with a budget of 100 and 90 in use, taking 20 reaches
  // 110, so the 20 is subtracted again and false is returned.
  if (answer_bytes_.fetch_add(bytes) + bytes <= options_.answer_budget) return true;
  answer_bytes_.fetch_sub(bytes);
  return false;
}

void Server::stop_accepting() {
  // Posted to the acceptor's strand, the only place the acceptor is used; the error_code overload
  // keeps close from throwing.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
}

void Server::add_session(std::uint64_t id, const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.emplace(id, session);
}

void Server::remove_session(std::uint64_t id) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(id);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

net::awaitable<bool> Server::shutdown(std::chrono::milliseconds bound) {
  // Stops accept_loop from taking new connections even before the acceptor closes.
  stopping_ = true;
  stop_accepting();
  // Locks the weak pointers under the mutex, skipping sessions that have already ended.
  auto snapshot = [this] {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, weak] : sessions_) {
      if (auto session = weak.lock()) out.push_back(std::move(session));
    }
    return out;
  };
  // Closed outside the lock: each close posts to its session's strand.
  for (const auto& session : snapshot()) session->close_if_idle();
  net::steady_timer timer(co_await net::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls every 10 ms until no sessions remain or the bound passes.
  while (connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kShutdownPoll);
    co_await timer.async_wait(kTuple);
  }
  const bool all_done = connection_count() == 0;
  if (!all_done) {
    log::kHttp->warn("{} connection(s) still busy at shutdown; answering 503 and closing them",
                     connection_count());
    // Each session answers on its own strand; wait (briefly) until all have, so the loop is
    // not stopped under them.
    auto pending = std::make_shared<std::atomic<std::size_t>>(0);
    const auto sessions = snapshot();
    pending->store(sessions.size());
    // Each end_drain callback lowers pending on its session's strand; the wait below is capped at
    // 500 ms.
    for (const auto& session : sessions) session->end_drain([pending] { --*pending; });
    const auto answered_by = std::chrono::steady_clock::now() + kDrainAnswerWait;
    while (pending->load() > 0 && std::chrono::steady_clock::now() < answered_by) {
      timer.expires_after(kShutdownPoll);
      co_await timer.async_wait(kTuple);
    }
  }
  // True only when every session ended within the bound.
  co_return all_done;
}

}  // namespace corvid::app::http
