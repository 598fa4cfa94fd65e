/*
 * Sends real requests to the fixture's server to test body limits and streamed uploads. BodyTest
 * adds its routes in more_routes: /size and /big read the whole body and answer with its size,
 * under the default limit and under a 10 MiB route limit. /upload instead reads its body piece by
 * piece through body_reader and answers with the byte count and a running hash, which the tests
 * compare with one computed over the bytes sent. Upload routes also need a key, the login guard
 * and a to_uid query, so the tests can check that each refusal is decided from the header before
 * any body is read.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_fixture.hpp"

namespace corvid::app::http {
namespace {

// 4 MiB, below the 8 MiB default that JsonBodyLimit expects for kJsonBodyLimit.
constexpr std::uint64_t kUploadLimit = 4u << 20;

// Xor-then-multiply hash over each byte; passing an earlier result as sum continues it, so hashing
// a body in pieces gives the same value as hashing it whole, which the upload handler relies on.
std::uint32_t checksum(std::string_view data, std::uint32_t sum = 2166136261u) {
  for (unsigned char c : data) sum = (sum ^ c) * 16777619u;
  return sum;
}

// Deterministic letters; the i / 1000 term shifts the 26-letter cycle every thousand bytes, so a
// lost, repeated or misplaced piece changes the hash.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return out;
}

// Chunked framing with pieces of at most piece bytes, the last one possibly shorter, each size in
// hex, closed by the zero-size chunk and a blank line; an empty body yields only the terminator.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const auto part = body.substr(i, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out.append(part);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class BodyTest : public HttpServerTest {
 protected:
  void more_routes(Router& router) override {
    Route size;
    size.method = bhttp::verb::post;
    size.path = "/size";
    size.handler = [](Request& request) -> net::awaitable<Response> {
      co_return json_response(Json{{"size", request.body.size()}});
    };
    // The same Route object is reused for /big with only its path and limit changed after this
    // add.
    router.add(size);
    size.path = "/big";
    size.body_limit = 10u << 20;
    router.add(size);

    Route upload;
    upload.method = bhttp::verb::post;
    upload.path = "/upload";
    upload.upload = true;
    upload.auth = true;
    upload.login_guard = true;
    upload.body_limit = kUploadLimit;
    // to_uid is a required query parameter, so a missing one gives the 422 checked below.
    upload.params = {Param{"to_uid", ParamIn::query, FieldType::string, true, nullptr, ""}};
    // largest_piece_ is atomic because it is written here by the handler and read by the test.
    upload.handler = [this](Request& request) -> net::awaitable<Response> {
      std::uint64_t total = 0;
      std::uint32_t sum = 2166136261u;
      std::size_t largest = 0;
      for (;;) {
        // read_some yields the body in bounded pieces and an empty piece at its end, which ends
        // the loop.
        const auto piece = co_await request.body_reader->read_some();
        if (piece.empty()) break;
        total += piece.size();
        largest = std::max(largest, piece.size());
        sum = checksum(piece, sum);
      }
      largest_piece_ = largest;
      co_return json_response(
          Json{{"to_uid", request.params["to_uid"]}, {"size", total}, {"sum", sum}});
    };
    router.add(upload);

    // /upload-lazy keeps every check of /upload but never reads its body, to test what the server
    // does with a body left unread.
    upload.path = "/upload-lazy";
    upload.handler = [](Request&) -> net::awaitable<Response> {
      co_return text_response("ignored");
    };
    router.add(upload);
  }

  // Builds only the request line and headers, ending with the blank line, so a test sends the body
  // itself, later, or never; key adds the admin bearer key and expect asks for 100 Continue.
  std::string upload_header(const std::string& target, const std::string& framing, bool key = true,
                            bool expect = false) const {
    std::string out = "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + framing;
    if (key) out += "Authorization: Bearer " + kAdminKey + "\r\n";
    if (expect) out += "Expect: 100-continue\r\n";
    return out + "Content-Type: multipart/form-data; boundary=b\r\n\r\n";
  }

  std::atomic<std::size_t> largest_piece_{0};
};

// The first two cases use fresh connections because the server closes them after a 413; the last
// two share one client.
TEST_F(BodyTest, JsonBodyLimit) {
  const std::uint64_t limit = kJsonBodyLimit;
  {
    // A Content-Length one byte over the limit is refused with no body sent at all, so the answer
    // cannot depend on reading any of it.
    SCOPED_TRACE("declared length over the limit: refused from the header");
    test::HttpClient http(port());
    const auto answers =
        http.raw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) +
                 "\r\n\r\n");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 413);
    EXPECT_EQ(answers[0].json(), (Json{{"detail", "Request body exceeds the limit of 8 MiB"}}));
    EXPECT_TRUE(http.closed_by_peer());
  }
  {
    SCOPED_TRACE("chunked body growing past the limit");
    test::HttpClient http(port());
    const auto answers =
        http.raw("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunked(pattern(limit + 10), 1 << 20));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 413);
    EXPECT_EQ(answers[0].json(), (Json{{"detail", "Request body exceeds the limit of 8 MiB"}}));
  }
  auto http = client();
  {
    // The limit itself is accepted; only a body larger than it is refused.
    SCOPED_TRACE("exactly the limit");
    const auto res = http.request(bhttp::verb::post, "/size", pattern(limit));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["size"], limit);
  }
  {
    SCOPED_TRACE("a route with its own larger limit");
    // 9 MiB is above the default but under /big's own 10 MiB, so the route limit takes the place
    // of the default.
    const auto res = http.request(bhttp::verb::post, "/big", pattern(9u << 20));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["size"], 9u << 20);
  }
}

TEST_F(BodyTest, UploadRefusalsComeFromTheHeaderBeforeAnyBody) {
  struct Case {
    const char* name;
    std::string target;
    std::uint64_t length;
    bool key;
    bool logged_in;
    int status;
  };
  // The cases fix the order of checks: key first (401 even with an oversized length), then the
  // declared length (413 even when logged out or without to_uid), then the query (422 even when
  // logged out), then the login guard (400).
  const std::vector<Case> cases = {
      {"no key", "/upload?to_uid=u", 1000, false, true, 401},
      {"no key beats the length", "/upload?to_uid=u", kUploadLimit + 1, false, true, 401},
      {"length over the limit", "/upload?to_uid=u", kUploadLimit + 1, true, false, 413},
      {"length beats the query", "/upload", kUploadLimit + 1, true, true, 413},
      {"missing query", "/upload", 1000, true, false, 422},
      {"logged out", "/upload?to_uid=u", 1000, true, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged_in_ = c.logged_in;
    test::HttpClient http(port());
    // The caller waits for "100 Continue" and never gets it: the body is never sent.
    ASSERT_TRUE(http.send(upload_header(
        c.target, "Content-Length: " + std::to_string(c.length) + "\r\n", c.key, true)));
    // The answer arrives though no body byte was sent; the server then closes, since the declared
    // body is still pending.
    const auto res = http.read_answer();
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_TRUE(http.closed_by_peer());
  }
}

TEST_F(BodyTest, UploadStreamsTheBodyInPieces) {
  logged_in_ = true;
  // 3 MiB fits under the 4 MiB upload limit and spans many read pieces.
  const std::string body = pattern(3u << 20);
  const std::uint32_t expected = checksum(body);
  {
    SCOPED_TRACE("content length");
    test::HttpClient http(port());
    const auto answers =
        http.raw(upload_header("/upload?to_uid=a%20b",
                               "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                 body);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].status, 200) << answers[0].body;
    EXPECT_EQ(answers[0].json(),
              (Json{{"to_uid", "a b"}, {"size", body.size()}, {"sum", expected}}));
    // Read in bounded pieces, never as a whole.
    EXPECT_LE(largest_piece_.load(), 64u * 1024);
  }
  {
    SCOPED_TRACE("chunked, with 100-continue");
    test::HttpClient http(port());
    ASSERT_TRUE(
        http.send(upload_header("/upload?to_uid=u", "Transfer-Encoding: chunked\r\n", true, true)));
    // The 100 comes once the header checks pass, and only then is the body sent.
    EXPECT_EQ(http.read_answer().status, 100);
    // 100000-byte chunks are larger than the pieces of at most 64 KiB that are read, so the hash
    // also checks reassembly across chunk borders.
    ASSERT_TRUE(http.send(chunked(body, 100000)));
    const auto res = http.read_answer();
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["sum"], expected);
    // The body was read to its end, so the connection stays usable.
    EXPECT_EQ(http.get("/open").body, "open");
  }
  {
    SCOPED_TRACE("chunked past the limit");
    test::HttpClient http(port());
    const auto answers =
        http.raw(upload_header("/upload?to_uid=u", "Transfer-Encoding: chunked\r\n") +
                 chunked(pattern(kUploadLimit + 1), 1 << 20));
    // Only one answer comes: the connection ends after the 413 without the rest of the body being
    // read.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 413);
  }
}

// The raw call waits for up to two answers; only one arrives because the server closes rather than
// reading past the unread body, so the following GET is never answered on this connection.
TEST_F(BodyTest, UnreadUploadBodyEndsTheConnection) {
  logged_in_ = true;
  test::HttpClient http(port());
  const std::string body = pattern(100000);
  // A second request follows the body: it must not be mistaken for part of the first.
  const auto answers =
      http.raw(upload_header("/upload-lazy?to_uid=u",
                             "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                   body + "GET /open HTTP/1.1\r\nHost: x\r\n\r\n",
               2);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "ignored");
  EXPECT_EQ(answers[0].header("Connection"), "close");
  // A fresh connection shows the server goes on serving.
  EXPECT_EQ(client().get("/open").status, 200);
}

}  // namespace
}  // namespace corvid::app::http
