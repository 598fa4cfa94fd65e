#pragma once
// One HTTP connection: a coroutine on the connection's own strand that reads a request header,
// routes it, reads the body (whole, or streamed for upload routes), answers, and repeats while
// the connection is kept alive. A WebSocket upgrade hands the stream to its route for good,
// with the connection's place in the server's budget, which its socket holds until it closes.
// A reserve connection (one past the cap) is served one request of a route marked
// served_past_cap, and 503 for anything else.
// Work on a large body or answer runs on the side pool, never on the strand's loop thread; a
// body large enough for it first waits, unread, for room in the server's body budget.
// Owner: shared by its coroutine and the server's weak registry. Threads: everything runs on the
// strand; close_if_idle and close may be called from any thread (they post to the strand).
// Guarantees: every request that was read gets exactly one answer; malformed input or framing
// that a proxy could read differently gets 400 (414/431/501) and ends this connection only; a
// keyed route's key is checked before any body is read or "100 Continue" sent; no exception
// leaves the coroutine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvid/app/http/min_rate.hpp"
#include "corvid/app/http/net.hpp"
#include "corvid/app/http/response.hpp"
#include "corvid/app/http/server.hpp"
#include "corvid/app/http/upload_body.hpp"
#include "corvid/utils/stall_watch.hpp"

namespace corvid::app::http {

class Server;
class Router;
struct Request;

// A BodyConnection privately: the upload body of a request reads through it, and nothing else
// of the session is open to it.
class Session : public std::enable_shared_from_this<Session>, private BodyConnection {
 public:
  // `slot` is the connection's place in the server's budget (or in its reserve, `reserve`).
  Session(std::shared_ptr<Server> server, tcp::socket socket, std::uint64_t id, ConnectionSlot slot,
          bool reserve);

  // Starts the coroutine on the connection's strand.
  void start();
  // Closes the connection when it is waiting for the next request (keep-alive idle).
  void close_if_idle();
  // Closes the connection whatever it is doing (not after a WebSocket hand-off).
  void close();
  // The shutdown's drain is over: a request whose answer has not started is answered 503
  // {"detail"} with "Connection: close", and the connection is shut down. done runs on the
  // strand afterwards.
  void end_drain(std::function<void()> done);

 private:
  // BodyConnection, for the upload body of the request being served.
  net::awaitable<beast::error_code> send_continue() override;
  net::awaitable<beast::error_code> read_body_some(
      bhttp::request_parser<bhttp::buffer_body>& parser) override;
  void cancel_read() override;
  std::shared_ptr<BodyConnection> share() override;
  net::any_io_executor executor() const override;
  const ServerOptions& options() const override;
  std::uint64_t connection_id() const override { return id_; }

  // What the steps of a request made of it: the answer, and whether the body was read to the
  // end (else the connection closes after the answer). No answer: the connection ends here, or,
  // from route_request, the route's handler answers.
  struct Answer {
    std::optional<Response> response;
    bool body_read = true;
  };

  net::awaitable<void> run();
  // One request, in its steps: read and check the header, the reserve's admission, the
  // WebSocket hand-off, the answer, the write. False when the connection ends after it.
  net::awaitable<bool> serve_one();
  // Around the wait for the next header: its deadline, its bounded buffer, the idle mark (a
  // connection waiting here may be closed by the shutdown). begin_ says whether the buffer was
  // bounded, for end_ to lift.
  bool begin_header_read(bhttp::request_parser<bhttp::empty_body>& parser);
  void end_header_read(bool bounded);
  // The header just read (`ec`: how its reading ended), its framing rules and its target, into
  // `request` (`raw_path`: the path as sent). A refusal when the request cannot be served: it
  // is answered, then the connection ends.
  std::optional<Response> take_request(const beast::error_code& ec,
                                       bhttp::request_parser<bhttp::empty_body>& parser,
                                       Request& request, std::string& raw_path);
  // On a reserve connection: whether this request may be served (once, then the close).
  bool admitted_past_cap(Request& request) const;
  // What the header alone decides: the matched route (into `request`) whose handler answers,
  // or the answer without it: preflight, a refused key, a body past the limit (left unread),
  // 405, a static file, or 404 (or a redirect across a trailing slash). A body that the answer
  // does not need is dropped by the caller when `body_read` says it may be.
  Answer route_request(const bhttp::request_parser<bhttp::empty_body>& parser, Request& request,
                       const std::string& raw_path) const;
  // The largest body the route takes.
  std::uint64_t body_limit(const Route& route) const;
  // An upload route: its handler reads the body as it streams in.
  net::awaitable<Answer> answer_upload(bhttp::request_parser<bhttp::empty_body>& parser,
                                       Request& request);
  // The body read whole into `request` ("100 Continue" first when asked), holding its bytes of
  // the body budget in `hold` when it is large enough for the side pool. False when it was
  // not: `answer` then holds the refusal, or nothing when the connection ends.
  net::awaitable<bool> read_body(bhttp::request_parser<bhttp::empty_body>& parser, Request& request,
                                 Answer& answer, BodyBudget::Hold& hold);
  // Waits for `bytes` of the body budget into `hold`; false (with the 503 in `answer` unless
  // the connection is closing) when they were not let in within the server's body wait.
  net::awaitable<bool> hold_body(const Request& request, std::uint64_t bytes,
                                 BodyBudget::Hold& hold, Answer& answer);
  net::awaitable<bool> write(const Request& request, Response response);
  // Writes one message under the connection's stall deadline (the header alone for HEAD), and
  // when `rated` (it holds the answer budget) under the answers' minimum rate.
  template <class Body>
  net::awaitable<beast::error_code> send(bhttp::response<Body>& res, bool head,
                                         std::uint64_t request_id, bool rated);
  net::awaitable<bool> drain_body(bhttp::request_parser<bhttp::empty_body>& parser,
                                  const bhttp::request_header<>& header);
  net::awaitable<void> run_websocket(Request& request);
  net::awaitable<void> linger();
  void close_now();
  void answer_drain_end();
  // The connection's one deadline for the read or write under way: closes the socket when it
  // passes. Setting it only stores a time; the timer behind it is re-armed when it fires, at
  // most once per timeout, instead of twice per request in the reactor's shared timer queue.
  void expire_after(std::chrono::steady_clock::duration timeout);
  void expire_at(std::chrono::steady_clock::time_point deadline);
  void expire_never() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void watch();
  void on_watch();
  std::chrono::steady_clock::duration write_poll() const;
  // Around the writing of one answer (see Writing): its start, and a write that left more.
  void begin_writing(std::uint64_t request_id, std::uint64_t size, bool rated);
  beast::error_code wait_for_room();
  // While an answer is written: counts what the peer has taken of it by `now` (written, and no
  // longer queued in the kernel); when that grew, the stall deadline moves and the rate is paid.
  void note_taken(std::chrono::steady_clock::time_point now);
  // Cuts the answer (closing the socket, logged with its figures) when it holds the answer
  // budget and its reader fell below the minimum rate.
  bool answer_too_slow(std::chrono::steady_clock::time_point now);

  std::shared_ptr<Server> server_;
  net::any_io_executor executor_;  // the connection's strand; kept apart from the stream,
                                   // which a WebSocket hand-off moves away
  beast::tcp_stream stream_;
  net::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool watching_ = false;  // a wait of the watchdog is pending (strand only)
  // The answer being written (strand only).
  struct Writing {
    std::uint64_t request_id = 0;
    std::uint64_t size = 0;     // its body's bytes
    std::uint64_t written = 0;  // bytes handed to the kernel, header included
    // What the peer has taken of those, and when that last grew: the stall deadline.
    StallWatch stall{StallWatch::Clock::duration::zero(), StallWatch::Clock::duration::zero()};
    std::optional<MinimumRate> rate;  // when it holds the answer budget
    // When it must have been taken whole (only when it holds the answer budget).
    std::chrono::steady_clock::time_point take_by = std::chrono::steady_clock::time_point::max();
  };
  std::optional<Writing> writing_;
  // The wait for the body budget under way, cancelled when the connection closes (strand only).
  std::shared_ptr<net::steady_timer> body_wait_;
  beast::flat_buffer buffer_;
  std::uint64_t id_;
  tcp::endpoint remote_;
  // Touched only on the strand; atomics because close_if_idle reads them from a posted handler
  // that the checker cannot tie to the strand.
  std::atomic<bool> idle_{false};
  std::atomic<bool> upgraded_{false};
  beast::error_code last_write_error_;
  ConnectionSlot slot_;  // moves to the WebSocket's socket at the hand-off
  const bool reserve_;
  bool large_message_ = false;   // the request just served had a large body or answer (strand only)
  bool answer_started_ = false;  // the current request's answer is being written (strand only)
  bool drain_answered_ = false;  // answered 503 at the drain's end (strand only)
};

}  // namespace corvid::app::http
