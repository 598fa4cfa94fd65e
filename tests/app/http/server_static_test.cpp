/*
 * Serves a temporary folder through a router mount and checks what can and cannot be fetched from
 * it. adjust lays out the folder with plain files, a mixed-case extension, binary data, a symlink
 * that stays inside and two that lead out, plus a file beside the folder and one outside it;
 * more_routes mounts folder_ at /static, so it needs adjust to have set folder_ first. One test
 * checks content, types, HEAD and the 405 for other methods, another sends raw targets that leave
 * the folder or name no file and expects one identical 404 for all, and the last tests
 * ensure_static_dir alone.
 */
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvid/app/http/static_files.hpp"
#include "http_fixture.hpp"
#include "support/temp_dir.hpp"

namespace corvid::app::http {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first so nested paths take one call; binary mode keeps bytes such as
// the zero in blob.bin unchanged.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// <tmp>/root/static is served; <tmp>/root/secret.txt and <tmp>/outside must never be.
class StaticTest : public HttpServerTest {
 protected:
  void adjust(test::TestServerOptions&) override {
    folder_ = base_ / "root" / "static";
    write_file(folder_ / "hello.txt", "hello static");
    write_file(folder_ / "css" / "site.css", "body{}");
    write_file(folder_ / "page.HTML", "<p>x</p>");
    // The explicit length keeps the leading zero byte, which a plain string literal would cut off.
    write_file(folder_ / "blob.bin", std::string("\0\1\2", 3));
    write_file(base_ / "root" / "secret.txt", "secret");
    write_file(base_ / "outside" / "data.txt", "outside");
    // Two links lead out of the folder, one to a file and one to a directory, and link-in.txt
    // stays inside; only the last may be served.
    fs::create_symlink(base_ / "outside" / "data.txt", folder_ / "link-out.txt");
    fs::create_directory_symlink(base_ / "outside", folder_ / "dir-out");
    fs::create_symlink(folder_ / "hello.txt", folder_ / "link-in.txt");
  }
  void more_routes(Router& router) override { router.mount({"/static", folder_}); }

  test::TempDir base_{"static"};
  fs::path folder_;
};

TEST_F(StaticTest, ServesFilesWithTheirTypes) {
  struct Case {
    std::string target;
    std::string type;
    std::string body;
  };
  // The type comes from the extension regardless of case, so page.HTML is HTML, an unknown
  // extension falls back to octet-stream, %2F inside a segment reaches the css subfolder, and a
  // link that stays in the folder is followed.
  const std::vector<Case> cases = {
      {"/static/hello.txt", "text/plain; charset=utf-8", "hello static"},
      {"/static/css/site.css", "text/css; charset=utf-8", "body{}"},
      {"/static/css%2Fsite.css", "text/css; charset=utf-8", "body{}"},
      {"/static/page.HTML", "text/html; charset=utf-8", "<p>x</p>"},
      {"/static/blob.bin", "application/octet-stream", std::string("\0\1\2", 3)},
      {"/static/link-in.txt", "text/plain; charset=utf-8", "hello static"},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = http.get(c.target);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    EXPECT_EQ(res.body, c.body);
  }
  // HEAD reports the 12-byte length of hello.txt but sends no body.
  const auto head = http.request(bhttp::verb::head, "/static/hello.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "12");
  EXPECT_EQ(head.body, "");
  const auto post = http.request(bhttp::verb::post, "/static/hello.txt", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

TEST_F(StaticTest, NothingOutsideTheFolderIsReachable) {
  // Each target gets the same 404 body, whether it uses dot segments, encoded slashes or
  // backslashes, a doubled or encoded leading slash, a link pointing out, or a NUL byte, or names
  // a directory, the mount itself or a missing file; even /static/./hello.txt, which would stay
  // inside, is refused.
  const std::vector<std::string> targets = {
      "/static/../secret.txt",
      "/static/%2e%2e/secret.txt",
      "/static/%2E%2E%2Fsecret.txt",
      "/static/css/..%2F..%2Fsecret.txt",
      "/static/..%5Csecret.txt",
      "/static/css%5C..%5C..%5Csecret.txt",
      "/static/%2Fetc%2Fpasswd",
      "/static//etc/passwd",
      "/static/link-out.txt",
      "/static/dir-out/data.txt",
      "/static/hello.txt%00.png",
      "/static/./hello.txt",
      "/static/css",
      "/static/",
      "/static",
      "/static/missing.txt",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    test::HttpClient http(port());
    // Sent as raw bytes so no client-side normalisation hides the attempt.
    const auto answers = http.raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 404);
    EXPECT_EQ(answers[0].body, R"({"detail":"Not Found"})");
  }
}

// ensure_static_dir creates missing parents and returns the path, leaves an existing folder and
// its contents alone, and throws for a regular file without removing it.
TEST(StaticDir, CreatedWhenMissingKeptWhenPresentRefusedWhenAFile) {
  const test::TempDir dir("static-dir");
  const auto& root = dir.path();

  const auto nested = root / "a" / "static";
  EXPECT_EQ(ensure_static_dir(nested), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  std::ofstream(nested / "keep.txt") << "kept";
  ensure_static_dir(nested);
  EXPECT_TRUE(std::filesystem::exists(nested / "keep.txt"));

  const auto file = root / "static";
  std::ofstream(file) << "not a folder";
  EXPECT_THROW(ensure_static_dir(file), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
}  // namespace corvid::app::http
