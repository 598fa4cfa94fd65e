#include "corvid/app/http/session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvid/app/http/cors.hpp"
#include "corvid/app/http/framing.hpp"
#include "corvid/app/http/request.hpp"
#include "corvid/app/http/response.hpp"
#include "corvid/app/http/router.hpp"
#include "corvid/app/http/server.hpp"
#include "corvid/app/http/side_pool.hpp"
#include "corvid/app/http/static_files.hpp"
#include "corvid/app/http/upload_body.hpp"
#include "corvid/app/http/url.hpp"
#include "corvid/utils/log.hpp"
#include "corvid/utils/memory.hpp"
#include "corvid/utils/peer_gone.hpp"

namespace corvid::app::http {

namespace {

constexpr auto kLingerQuiet = std::chrono::milliseconds(500);
constexpr auto kLingerTotal = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kDrainEndAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 36\r\nConnection: close\r\n\r\n"
    "{\"detail\":\"Server is shutting down\"}";
// A request line and header fields together (Beast's default, kept explicit for the 414/431 split).
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// While a header is read the connection's buffer may grow to this and no further (its own
// doubling would take it to 16 KiB for a header of 8 KiB).
constexpr std::size_t kHeaderBuffer = kHeaderLimit + 1024;
// A buffer that grew past this for a body is given back before the connection waits for its
// next request, so a kept-alive connection costs its header's bytes only.
constexpr std::size_t kIdleBuffer = 4 * 1024;
// A body the answer does not need (404, 405, a refused key) is read and dropped up to this
// size so the connection can be kept; anything larger closes the connection unread.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// While an answer waits for room, what its peer took is looked at this often (or four times
// per write timeout, when that is shorter).
constexpr auto kWritePoll = std::chrono::seconds(1);
// After a request whose body or answer has this size the allocator is asked to give free pages
// back; answers from this size also count against the server's answer budget.
constexpr std::size_t kLargeMessage = 1024 * 1024;
// An answer's JSON from about this size is written out on the side pool.
constexpr std::size_t kSideAnswerFrom = 32 * 1024;

// The peer went away (also before or within a message, as the parser says) or the server
// closed the connection: nothing to answer.
bool benign(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         corvid::peer_gone(ec);
}

// The body of a request the server refuses without reading it whole: read through and dropped,
// so draining it costs no buffer of its own.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// 503 {"detail"} with Retry-After, and the connection closes after it.
Response unavailable(const std::string& detail) {
  Response out =
      detail_response(bhttp::status::service_unavailable, detail, {{"Retry-After", "1"}});
  out.close = true;
  return out;
}

// 404, or for a path that differs from a registered one only by its trailing slash ("/health/"
// and "/health" name the same resource) a redirect to the registered one.
Response not_found(const Router& router, const Request& request, const std::string& raw_path) {
  std::string other = request.path;
  if (other.size() > 1 && other.back() == '/')
    other.pop_back();
  else
    other.push_back('/');
  if (other == request.path ||
      router.match(request.method(), other).kind == RouteMatch::Kind::not_found) {
    return detail_response(bhttp::status::not_found, "Not Found");
  }
  std::string location = raw_path;
  if (location.size() > 1 && location.back() == '/')
    location.pop_back();
  else
    location.push_back('/');
  if (const auto host = request.header_value("Host")) location = "http://" + *host + location;
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  Response redirect = text_response("", bhttp::status::temporary_redirect);
  redirect.content_type.clear();
  redirect.headers.emplace_back("Location", location);
  return redirect;
}

// A handshake the WebSocket layer refuses (426 for another protocol version, 400 for a malformed
// upgrade) is answered as every other error is: {"detail": ...} as JSON, with Date and the CORS
// fields, and the connection closes after it.
void shape_handshake_refusal(const bhttp::request_header<>& header,
                             websocket::response_type& refused) {
  Response answer = detail_response(
      refused.result(),
      refused.body().empty() ? std::string(obsolete_reason(refused.result())) : refused.body());
  add_cors_headers(header, answer);
  refused.set(bhttp::field::date, http_date());
  refused.set(bhttp::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) refused.set(name, value);
  refused.body() = std::move(answer.body);
  refused.keep_alive(false);
  refused.prepare_payload();
}

// Whether a message is written: its header alone for a HEAD answer.
template <class Serializer>
bool written(Serializer& serializer, bool head) {
  return head ? serializer.is_header_done() : serializer.is_done();
}

// The common fields, the length and keep-alive: one path for text and file bodies.
template <class Body>
void prepare_answer(bhttp::response<Body>& res, const Response& response,
                    const std::string& server_name, bool keep_alive) {
  res.set(bhttp::field::server, server_name);
  res.set(bhttp::field::date, http_date());
  if (!response.content_type.empty()) res.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  // The length of the body as it is now: for a file, the file as it was opened.
  res.prepare_payload();
  res.keep_alive(keep_alive);
}

}  // namespace

Session::Session(std::shared_ptr<Server> server, tcp::socket socket, std::uint64_t id,
                 ConnectionSlot slot, bool reserve)
    : server_(std::move(server)),
      executor_(socket.get_executor()),
      stream_(std::move(socket)),
      watchdog_(executor_),
      id_(id),
      slot_(std::move(slot)),
      reserve_(reserve) {
  beast::error_code ec;
  remote_ = stream_.socket().remote_endpoint(ec);
}

void Session::start() {
  net::co_spawn(
      executor_, [self = shared_from_this()]() -> net::awaitable<void> { co_await self->run(); },
      net::detached);
}

void Session::close_if_idle() {
  net::post(executor_, [self = shared_from_this()] {
    if (self->idle_.load()) self->close_now();
  });
}

void Session::close() {
  net::post(executor_, [self = shared_from_this()] { self->close_now(); });
}

void Session::end_drain(std::function<void()> done) {
  net::post(executor_, [self = shared_from_this(), done = std::move(done)] {
    self->answer_drain_end();
    done();
  });
}

void Session::answer_drain_end() {
  if (upgraded_.load()) return;
  if (!idle_.load() && !answer_started_) {
    // A request still running (its body being read, or its handler waiting): it gets its
    // answer now, written at once without waiting; a peer whose window is full gets none.
    drain_answered_ = true;
    beast::error_code ec;
    auto& socket = stream_.socket();
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(net::buffer(kDrainEndAnswer), ec);
    if (ec) log::kHttp->debug("connection {}: shutdown answer not written: {}", id_, ec.message());
  }
  // Reads and the handler's later answer now fail at once (a wait for the body budget ends);
  // the connection's coroutine closes the socket when the handler returns.
  if (body_wait_) body_wait_->cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

void Session::expire_after(std::chrono::steady_clock::duration timeout) {
  expire_at(std::chrono::steady_clock::now() + timeout);
}

void Session::expire_at(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  // A pending wait that ends before the new deadline finds it when it fires and waits again.
  if (watching_ && watchdog_.expiry() <= deadline_) return;
  watch();
}

std::chrono::steady_clock::duration Session::write_poll() const {
  return std::min<std::chrono::steady_clock::duration>(kWritePoll,
                                                       server_->options().write_timeout / 4);
}

void Session::watch() {
  watching_ = true;
  // While an answer waits for room, the watch also looks every write_poll() at what the peer
  // took meanwhile, so the stall deadline counts from its last byte within that much.
  auto at = deadline_;
  if (writing_) at = std::min(at, writing_->stall.next_look(std::chrono::steady_clock::now()));
  watchdog_.expires_at(at);  // cancels an earlier wait, whose handler then does nothing
  watchdog_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    if (ec) return;
    const auto self = weak.lock();
    if (!self || self->upgraded_.load()) return;
    self->watching_ = false;
    self->on_watch();
  });
}

void Session::on_watch() {
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
  const auto now = std::chrono::steady_clock::now();
  if (writing_) {
    note_taken(now);
    if (answer_too_slow(now)) return;
  }
  if (now < deadline_) {
    watch();
    return;
  }
  if (writing_) {
    log::kHttp->warn(
        "request {}: answer cut: its reader took no byte for {} s ({} of {} bytes taken)",
        writing_->request_id,
        std::chrono::duration_cast<std::chrono::seconds>(server_->options().write_timeout).count(),
        writing_->stall.taken(), writing_->size);
  }
  // As a stream's own timeout does: the operation under way ends with an error and the
  // connection's coroutine closes it.
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void Session::note_taken(std::chrono::steady_clock::time_point now) {
  // Bytes still queued in the kernel (sent and not acknowledged, or not sent yet) are not taken.
  const std::uint64_t written = writing_->written;
  const std::uint64_t unsent = unsent_bytes(stream_.socket().native_handle());
  const auto taken = writing_->stall.look(written - std::min(written, unsent), now);
  if (taken.bytes == 0) return;
  // Taken at some moment since the last look: the rate counts them from the earliest, the
  // stall from the latest, so neither cuts a reader too soon.
  if (writing_->rate) writing_->rate->pay(taken.bytes, taken.since);
  deadline_ = writing_->stall.deadline();
}

bool Session::answer_too_slow(std::chrono::steady_clock::time_point now) {
  if (!writing_->rate) return false;
  const MinimumRate& rate = *writing_->rate;
  const double seconds = std::chrono::duration<double>(now - rate.start()).count();
  if (rate.behind(now)) {
    log::kHttp->warn(
        "request {}: answer cut: its reader took {} of {} bytes in {:.1f} s, less than {} B/s "
        "over {} ms; the answer budget it held is free again",
        writing_->request_id, writing_->stall.taken(), writing_->size, seconds, rate.min_rate(),
        std::chrono::duration_cast<std::chrono::milliseconds>(rate.window()).count());
  } else if (now >= writing_->take_by) {
    log::kHttp->warn(
        "request {}: answer cut: its reader took {} of {} bytes in {:.1f} s, and an answer of "
        "that size must be taken whole within {:.1f} s; the answer budget it held is free again",
        writing_->request_id, writing_->stall.taken(), writing_->size, seconds,
        std::chrono::duration<double>(writing_->take_by - rate.start()).count());
  } else {
    return false;
  }
  beast::error_code ignored;
  stream_.socket().close(ignored);
  return true;
}

void Session::close_now() {
  if (upgraded_.load()) return;
  if (body_wait_) body_wait_->cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

net::awaitable<beast::error_code> Session::send_continue() {
  if (drain_answered_) co_return beast::error_code(net::error::operation_aborted);
  expire_after(server_->options().write_timeout);
  answer_started_ = true;  // an interim answer shares the write side
  auto [ec, n] = co_await net::async_write(stream_, net::buffer(kContinue), kTuple);
  expire_never();
  answer_started_ = false;
  co_return ec;
}

net::awaitable<beast::error_code> Session::read_body_some(
    bhttp::request_parser<bhttp::buffer_body>& parser) {
  expire_after(server_->options().body_timeout);
  auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, kTuple);
  expire_never();
  co_return ec;
}

void Session::cancel_read() {
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
}

std::shared_ptr<BodyConnection> Session::share() {
  // The aliasing form: the base is private, so the converting constructor cannot see it.
  auto self = shared_from_this();
  BodyConnection* connection = this;
  return std::shared_ptr<BodyConnection>(std::move(self), connection);
}

net::any_io_executor Session::executor() const { return executor_; }

const ServerOptions& Session::options() const { return server_->options(); }

net::awaitable<void> Session::run() {
  try {
    while (!server_->stopping()) {
      const bool more = co_await serve_one();
      // serve_one's frame, and the request's body and answer with it, are gone by now.
      if (large_message_) {
        large_message_ = false;
        corvid::memory::give_back_later();
      }
      if (!more) break;
    }
  } catch (const std::exception& e) {
    log::kHttp->error("connection {} ended by an error: {}", id_, e.what());
  } catch (...) {
    log::kHttp->error("connection {} ended by an unknown error", id_);
  }
  if (!upgraded_.load()) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await linger();
    stream_.close();
  }
  watchdog_.cancel();
  server_->remove_session(id_);
  slot_.release();
  // What a connection used (its buffers, its frames) is spread over the allocator's arenas;
  // after many have closed, those pages go back once a quiet second has passed.
  corvid::memory::give_back_later();
}

net::awaitable<void> Session::linger() {
  // Closing with unread input makes the kernel reset the connection, which can destroy our last
  // answer (a 400 or 413) before the peer reads it; read and drop what still comes, briefly.
  std::array<char, 16 * 1024> scratch{};
  const auto deadline = std::chrono::steady_clock::now() + kLingerTotal;
  while (std::chrono::steady_clock::now() < deadline) {
    expire_after(kLingerQuiet);
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(scratch), kTuple);
    expire_never();
    if (ec) break;
  }
}

net::awaitable<bool> Session::drain_body(bhttp::request_parser<bhttp::empty_body>& parser,
                                         const bhttp::request_header<>& header) {
  if (!has_body(parser)) co_return true;
  if (expects_continue(header)) co_return false;  // the caller need not send it
  if (parser.content_length() && *parser.content_length() > kDrainLimit) co_return false;
  bhttp::request_parser<DiscardBody> body(std::move(parser));
  body.body_limit(kDrainLimit);
  expire_after(server_->options().body_timeout);
  auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, body, kTuple);
  expire_never();
  co_return !ec;
}

net::awaitable<bool> Session::serve_one() {
  // The request's state lives in this one frame, and so do the awaited answers; the steps take
  // it by reference, and those that only decide are plain functions. Each coroutine frame is an
  // allocation, and one past about a kilobyte misses the loop thread's recycled blocks and goes
  // to malloc: a coroutine per step cost a small request 4 to 7 % more instructions.
  bhttp::request_parser<bhttp::empty_body> parser;
  Request request;
  std::string raw_path;
  // The header, within the header deadline and a bounded buffer (awaited here: a step of its
  // own would be one more frame per request for two lines of bookkeeping).
  const bool bounded = begin_header_read(parser);
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
  end_header_read(bounded);
  if (ec && benign(ec)) co_return false;
  std::optional<Response> refusal = take_request(ec, parser, request, raw_path);
  if (!refusal && reserve_ && !admitted_past_cap(request))
    refusal = unavailable("Too many connections");
  if (refusal) {
    co_await write(request, std::move(*refusal));
    co_return false;
  }
  if (websocket::is_upgrade(request.header)) {
    co_await run_websocket(request);
    co_return false;
  }
  Answer answer = route_request(parser, request, raw_path);
  if (answer.response) {
    // Answered without the route's handler: a body is dropped if small enough to keep the
    // connection.
    if (answer.body_read) answer.body_read = co_await drain_body(parser, request.header);
  } else if (request.route->upload) {
    answer = co_await answer_upload(parser, request);
  } else {
    bool read = true;
    // What the body holds of the server's body budget, until its handler is done.
    BodyBudget::Hold hold;
    if (has_body(parser)) read = co_await read_body(parser, request, answer, hold);
    if (read) {
      // (Awaited answers go into a local: GCC 12 destroys a temporary twice when a co_await
      // sits inside a braced or conditional expression.)
      const Router& router = server_->router();
      const Route& route = *request.route;
      const std::size_t size = request.body_size;
      if (size < kSideWorkFrom) {
        answer.response = co_await router.handle(route, request);
      } else {
        // Parsing and checking a JSON body of this size takes a millisecond or more (much more
        // for some shapes); done here it would stall every other connection of this loop
        // thread.
        Request& shared = request;
        answer.response = co_await on_side(size, [&router, &route, &shared] {
          auto refusal = router.admit_safely(route, shared);
          // The parsed record holds what the text did; the two need not be held at once.
          if (!refusal && route.body != nullptr) std::string().swap(shared.body);
          return refusal;
        });
        // The shutdown's drain may have answered this request meanwhile.
        if (drain_answered_) co_return false;
        if (!answer.response) answer.response = co_await router.run_handler(route, request);
      }
    }
  }
  if (!answer.response) co_return false;
  if (!answer.body_read) answer.response->close = true;
  co_return co_await write(request, std::move(*answer.response));
}

bool Session::begin_header_read(bhttp::request_parser<bhttp::empty_body>& parser) {
  parser.header_limit(kHeaderLimit);
  // The body limit depends on the route, which is known only once the header is read.
  parser.body_limit(boost::none);
  if (buffer_.capacity() > kIdleBuffer && buffer_.size() <= kIdleBuffer) buffer_.shrink_to_fit();
  const bool bounded = buffer_.size() < kHeaderBuffer;
  if (bounded) buffer_.max_size(kHeaderBuffer);
  idle_ = true;
  answer_started_ = false;
  expire_after(reserve_ ? server_->options().reserve_header_timeout
                        : server_->options().header_timeout);
  return bounded;
}

void Session::end_header_read(bool bounded) {
  expire_never();
  idle_ = false;
  if (bounded) buffer_.max_size(std::numeric_limits<std::size_t>::max());
}

std::optional<Response> Session::take_request(const beast::error_code& ec,
                                              bhttp::request_parser<bhttp::empty_body>& parser,
                                              Request& request, std::string& raw_path) {
  request.id = server_->next_request_id();
  request.remote = remote_;
  if (ec) {
    log::kHttp->debug("connection {}: malformed request: {}", id_, ec.message());
    return ec == bhttp::error::header_limit ? header_too_large(parser.get()) : bad_request();
  }
  // Moved, not copied: the parser keeps what framing the body needs in its own state, and
  // each field is an allocation of its own.
  request.header = std::move(parser.get().base());
  if (auto refusal = framing_refusal(request.header)) {
    log::kHttp->debug("connection {}: refused framing: {}", id_, refusal->body);
    return refusal;
  }
  request.keep_alive = parser.keep_alive();
  auto target = parse_target(request.header.target());
  if (!target) return bad_request();
  request.path = std::move(target->path);
  request.raw_query = std::move(target->raw_query);
  request.query = std::move(target->query);
  raw_path = std::move(target->raw_path);
  if (log::kHttp->should_log(spdlog::level::debug)) {
    log::kHttp->debug("{} - \"{} {}\"", id_, std::string(request.header.method_string()),
                      redact_target(request.header.target()));
  }
  return std::nullopt;
}

bool Session::admitted_past_cap(Request& request) const {
  // Past the connection cap only the health check gets through, once per connection.
  const auto match = server_->router().match(request.method(), request.path);
  const bool served = !websocket::is_upgrade(request.header) &&
                      match.kind == RouteMatch::Kind::found && match.route->served_past_cap;
  if (served) request.keep_alive = false;
  return served;
}

Session::Answer Session::route_request(const bhttp::request_parser<bhttp::empty_body>& parser,
                                       Request& request, const std::string& raw_path) const {
  const Router& router = server_->router();
  if (is_preflight(request.header)) return Answer{preflight_response(request.header)};
  auto match = router.match(request.method(), request.path);
  if (match.kind == RouteMatch::Kind::found) {
    request.route = match.route;
    request.path_params = std::move(match.path_params);
    const Route& route = *match.route;
    // The key decides first: a caller without one never gets a "100 Continue" nor has its
    // body read (beyond a small drain that keeps the connection).
    if (std::optional<Response> key_refusal = router.check_key(route, request)) {
      return Answer{std::move(key_refusal)};
    }
    const std::uint64_t limit = body_limit(route);
    if (!route.upload && parser.content_length() && *parser.content_length() > limit) {
      return Answer{body_too_large(limit), false};  // refused from the header: never read
    }
    return Answer{};
  }
  if (match.kind == RouteMatch::Kind::method_not_allowed) {
    return Answer{detail_response(bhttp::status::method_not_allowed, "Method Not Allowed",
                                  {{"Allow", match.allow}})};
  }
  if (auto mount = router.match_mount(request.path)) {
    return Answer{serve_static(mount->first->directory, mount->second, request.method())};
  }
  return Answer{not_found(router, request, raw_path)};
}

std::uint64_t Session::body_limit(const Route& route) const {
  return route.effective_body_limit(server_->options().upload_body_limit);
}

net::awaitable<Session::Answer> Session::answer_upload(
    bhttp::request_parser<bhttp::empty_body>& parser, Request& request) {
  const std::uint64_t limit = body_limit(*request.route);
  bhttp::request_parser<bhttp::buffer_body> body(std::move(parser));
  body.body_limit(limit);
  // Beast sizes each receive by the buffer's free capacity (at least 512 bytes); after a
  // header the buffer is small, so without room every receive would carry 512 bytes.
  buffer_.reserve(kBodyChunk);
  UploadBody reader(*this, body, limit, expects_continue(request.header));
  request.body_reader = &reader;
  Answer answer;
  answer.response = co_await server_->router().handle(*request.route, request);
  request.body_reader = nullptr;
  answer.body_read = reader.done();
  co_return answer;
}

net::awaitable<bool> Session::read_body(bhttp::request_parser<bhttp::empty_body>& parser,
                                        Request& request, Answer& answer, BodyBudget::Hold& hold) {
  const std::uint64_t limit = body_limit(*request.route);
  const auto declared = parser.content_length();
  // A body large enough for the side pool waits for room in the body budget before any of it is
  // read or "100 Continue" is sent: its bytes stay in the socket meanwhile.
  if (declared && *declared >= kSideWorkFrom) {
    const bool held = co_await hold_body(request, *declared, hold, answer);
    if (!held) co_return false;
  }
  if (expects_continue(request.header)) {
    const beast::error_code continued = co_await send_continue();
    if (continued) co_return false;
  }
  bhttp::request_parser<bhttp::string_body> body(std::move(parser));
  body.body_limit(limit);
  // Room for large receives (as for an upload), as much as the declared body needs.
  buffer_.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(body.content_length().value_or(0), kBodyChunk)));
  beast::error_code ec;
  if (!declared) {
    // Without a length a body's size shows as it comes: its first 16 KiB are read without the
    // budget (a small body is complete then), the rest once room for the route's limit is held.
    while (!ec && !body.is_done() && body.get().body().size() < kSideWorkFrom) {
      expire_after(server_->options().body_timeout);
      std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream_, buffer_, body, kTuple);
    }
    expire_never();
    if (!ec && !body.is_done()) {
      const bool held = co_await hold_body(request, limit, hold, answer);
      if (!held) co_return false;
    }
  }
  if (!ec && !body.is_done()) {
    expire_after(server_->options().body_timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_read(stream_, buffer_, body, kTuple);
    expire_never();
  }
  if (ec == bhttp::error::body_limit) {
    answer = Answer{body_too_large(limit), false};
    co_return false;
  }
  if (ec && benign(ec)) co_return false;
  if (ec) {
    log::kHttp->debug("connection {}: malformed body: {}", id_, ec.message());
    answer = Answer{bad_request(), false};
    co_return false;
  }
  request.body = std::move(body.get().body());
  request.body_size = request.body.size();
  hold.shrink_to(request.body_size);
  large_message_ = large_message_ || request.body_size >= kLargeMessage;
  co_return true;
}

net::awaitable<bool> Session::hold_body(const Request& request, std::uint64_t bytes,
                                        BodyBudget::Hold& hold, Answer& answer) {
  const auto& options = server_->options();
  body_wait_ = std::make_shared<net::steady_timer>(executor_);
  hold = co_await server_->body_budget().take(bytes, options.body_wait, body_wait_);
  body_wait_.reset();
  if (hold) co_return true;
  // Not let in within the wait, or the connection is closing (the drain may have answered).
  if (!drain_answered_ && stream_.socket().is_open()) {
    log::kHttp->warn(
        "request {}: body of {} bytes not read: bodies held in memory kept the budget of {} MiB "
        "full for {} s",
        request.id, bytes, options.body_budget >> 20,
        std::chrono::duration_cast<std::chrono::seconds>(options.body_wait).count());
    answer = Answer{unavailable("Server busy: too many request bodies waiting to be read"), false};
  }
  co_return false;
}

net::awaitable<bool> Session::write(const Request& request, Response response) {
  if (response.json) {
    // A large JSON answer is written out on the side; its text alone is held from here on.
    // (No co_await inside a conditional: GCC 12 destroys such temporaries twice.)
    bool fits = true;
    if (!json_text_reaches(*response.json, kSideAnswerFrom)) {
      fits = write_out_json(response);
    } else {
      const std::size_t lane =
          json_text_reaches(*response.json, kLargeSideWork) ? kLargeSideWork : kSideAnswerFrom;
      fits = co_await on_side(lane, [&response] { return write_out_json(response); });
    }
    if (!fits) {
      log::kHttp->warn(
          "request {}: answer over the limit of {} MiB not sent; the route's failure "
          "answered instead",
          request.id, kAnswerLimit >> 20);
    }
  }
  // The drain's end already answered this request for it.
  if (drain_answered_) co_return false;
  answer_started_ = true;
  // A large answer waits in memory for its reader: all of them together stay within the
  // server's answer budget, and their memory goes back once written.
  std::uint64_t held = 0;
  if (response.body.size() >= kLargeMessage) {
    large_message_ = true;
    if (server_->take_answer_bytes(response.body.size())) {
      held = response.body.size();
    } else {
      log::kHttp->warn(
          "request {}: answer of {} bytes refused: large answers being written "
          "already hold the budget of {} MiB",
          request.id, response.body.size(), server_->options().answer_budget >> 20);
      response = unavailable("Server busy: too many large answers waiting for their readers");
    }
  }
  // A file found by its route but gone or unreadable by now is answered as not found.
  bhttp::file_body::value_type file;
  if (response.file) {
    beast::error_code ec;
    file.open(response.file->c_str(), beast::file_mode::scan, ec);
    if (ec) response = detail_response(bhttp::status::not_found, "Not Found");
  }
  if (!is_preflight(request.header)) add_cors_headers(request.header, response);
  const bool keep_alive = request.keep_alive && !response.close && !server_->stopping();
  const unsigned version = request.header.version() == 10 ? 10 : 11;
  const bool head = request.header.method() == bhttp::verb::head;
  beast::error_code ec;
  if (file.is_open()) {
    bhttp::response<bhttp::file_body> res{response.status, version};
    res.body() = std::move(file);
    prepare_answer(res, response, server_->options().server_name, keep_alive);
    ec = co_await send(res, head, request.id, held > 0);
  } else {
    bhttp::response<bhttp::string_body> res{response.status, version};
    res.body() = std::move(response.body);
    prepare_answer(res, response, server_->options().server_name, keep_alive);
    ec = co_await send(res, head, request.id, held > 0);
  }
  if (held > 0) server_->give_answer_bytes(held);
  last_write_error_ = ec;
  co_return !ec && keep_alive;
}

template <class Body>
net::awaitable<beast::error_code> Session::send(bhttp::response<Body>& res, bool head,
                                                std::uint64_t request_id, bool rated) {
  bhttp::response_serializer<Body> serializer{res};
  if (head) serializer.split(true);
  begin_writing(request_id, head ? 0 : res.payload_size().value_or(0), rated);
  beast::error_code ec;
  std::size_t n = 0;
  while (!ec && !written(serializer, head)) {
    std::tie(ec, n) = co_await bhttp::async_write_some(stream_, serializer, kTuple);
    writing_->written += n;
    // More to write: the next write waits for room, and the peer's pace is looked at meanwhile
    // (an answer written all at once never needs it).
    if (!ec && !written(serializer, head)) ec = wait_for_room();
  }
  writing_.reset();
  expire_never();
  co_return ec;
}

void Session::begin_writing(std::uint64_t request_id, std::uint64_t size, bool rated) {
  const auto& options = server_->options();
  const auto now = std::chrono::steady_clock::now();
  writing_.emplace();
  writing_->request_id = request_id;
  writing_->size = size;
  writing_->stall = StallWatch(options.write_timeout, write_poll());
  writing_->stall.start(0, now);
  if (rated && options.answer_min_rate > 0) {
    writing_->rate.emplace(options.answer_min_rate, options.answer_rate_grace,
                           options.answer_rate_window, now);
    if (options.answer_whole_rate > 0) {
      writing_->take_by =
          now + options.answer_rate_grace +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(size) / options.answer_whole_rate));
    }
  }
  // The deadline counts a stall, not the whole answer: it moves whenever the peer has taken
  // bytes, so a slow reader gets the whole answer and one that takes nothing is cut once the
  // timeout has passed since the last byte it took.
  expire_at(writing_->stall.deadline());
}

beast::error_code Session::wait_for_room() {
  const auto now = std::chrono::steady_clock::now();
  note_taken(now);
  if (answer_too_slow(now)) return beast::error::timeout;
  if (!watching_ || watchdog_.expiry() > writing_->stall.next_look(now)) watch();
  return {};
}

net::awaitable<void> Session::run_websocket(Request& request) {
  const Router& router = server_->router();
  auto match = router.match(request.method(), request.path, RouteKind::websocket);
  if (match.kind != RouteMatch::Kind::found) {
    // An upgrade to a path without a WebSocket route is refused, never accepted, and answered
    // as any unknown path is.
    Response refusal = detail_response(bhttp::status::not_found, "Not Found");
    refusal.close = true;
    co_await write(request, std::move(refusal));
    co_return;
  }
  const Route& route = *match.route;
  request.route = &route;
  request.path_params = std::move(match.path_params);

  std::optional<Response> refusal;
  if (route.ws_admit) refusal = co_await router.admit_upgrade(route, request);
  if (refusal) {
    refusal->close = true;
    const bool key_refusal = refusal->status == bhttp::status::unauthorized;
    co_await write(request, std::move(*refusal));
    if (key_refusal && last_write_error_ && !benign(last_write_error_)) {
      log_websocket_auth_error(last_write_error_.message());
    }
    co_return;
  }

  // From here the stream belongs to the route; the server no longer drains or closes it. The
  // connection's place in the budget goes with its socket and comes back when that closes,
  // whoever holds the socket then and however it closes.
  upgraded_ = true;
  expire_never();
  watchdog_.cancel();
  server_->remove_session(id_);
  WebSocketStream ws(stream_.release_socket());
  ws.next_layer().hold(std::make_shared<ConnectionSlot>(std::move(slot_)));
  app::websocket::set_up_server_stream(ws, server_->options().server_name);
  app::websocket::decorate_server_answers(ws, server_->options().server_name,
                                          [&request](websocket::response_type& refused) {
                                            shape_handshake_refusal(request.header, refused);
                                          });
  const bhttp::request<bhttp::empty_body> upgrade(request.header);
  auto [ec] = co_await ws.async_accept(upgrade, kTuple);
  // The refusal's shape refers to this request, which the route takes over below.
  app::websocket::decorate_server_answers(ws, server_->options().server_name);
  if (ec) {
    log::kHttp->debug("connection {}: WebSocket handshake failed: {}", id_, ec.message());
    if (route.ws_failed) {
      try {
        route.ws_failed(request, ec.message());
      } catch (const std::exception& e) {
        log::kHttp->error("WebSocket route {} failed to report a handshake error: {}", route.path,
                          e.what());
      }
    }
    co_return;
  }
  // The route runs in a coroutine of its own on the connection's strand, which owns the request
  // and the stream: this session's coroutine (its parser, buffers and frames) ends here instead
  // of staying suspended under every open WebSocket.
  net::co_spawn(
      executor_,
      [&route, request = std::move(request), ws = std::move(ws)]() mutable -> net::awaitable<void> {
        try {
          co_await route.ws_run(request, std::move(ws));
        } catch (const std::exception& e) {
          log::kHttp->error("WebSocket route {} ended by an error: {}", route.path, e.what());
        } catch (...) {
          log::kHttp->error("WebSocket route {} ended by an unknown error", route.path);
        }
      },
      net::detached);
}

}  // namespace corvid::app::http
