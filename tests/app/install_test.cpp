// This build installed with cmake --install into a private prefix, and the installed server
// started from a folder of its own: it must find its helper files, its simulated client and its
// documentation assets beside itself, never in the source or build tree, and say so once when
// the assets are gone.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/corvid_binary.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace corvid::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same-server URLs a page loads (its href and src attributes that start with "/").
std::set<std::string> page_urls(const std::string& html) {
  std::set<std::string> urls;
  const std::regex link(R"re((?:href|src)="(/[^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator();
       ++it) {
    urls.insert((*it)[1]);
  }
  return urls;
}

class InstalledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildProcess install(CORVID_CMAKE_COMMAND,
                         {.args = {"--install", CORVID_BINARY_ROOT, "--prefix", prefix_.path()}});
    const auto code = install.wait_exit(60s);
    ASSERT_EQ(code, 0) << install.output();
  }

  TempDir prefix_{"install"};
};

TEST_F(InstalledServer, StartsFromAnyFolderAndServesItsPagesWhole) {
  for (const char* file : {"corvid", "lib/libtapwire.so", "tw/helper_3.9.2.26.dat",
                           "web/vendor/swagger-ui/LICENSE", "web/vendor/redoc/LICENSE"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ / file)) << file;
  }

  CorvidBinary corvid({.program = prefix_ / "corvid"});
  ASSERT_TRUE(corvid.start()) << corvid.output();
  const std::string root = prefix_.path().string();
  EXPECT_TRUE(corvid.logged("runtime: packaged run, exec dir \"" + root + "\", root \"" + root +
                            "\", tw dir \"" + root + "/tw\""))
      << corvid.output();
  EXPECT_FALSE(corvid.logged("documentation assets not found")) << corvid.output();

  HttpClient http(corvid.port(), 15s);
  EXPECT_EQ(http.get("/health").status, 200);
  // Each page and every asset it loads, byte for byte the vendored files.
  const fs::path vendor = fs::path(CORVID_SOURCE_ROOT) / "web" / "vendor";
  for (const char* page : {"/docs", "/redoc"}) {
    SCOPED_TRACE(page);
    const auto answer = http.get(page);
    ASSERT_EQ(answer.status, 200);
    const auto urls = page_urls(answer.body);
    ASSERT_FALSE(urls.empty()) << answer.body;
    for (const std::string& url : urls) {
      SCOPED_TRACE(url);
      const std::string prefix = "/docs/assets/";
      ASSERT_EQ(url.rfind(prefix, 0), 0u);
      const auto asset = http.get(url);
      ASSERT_EQ(asset.status, 200);
      EXPECT_TRUE(asset.body == file_bytes(vendor / url.substr(prefix.size())));
    }
  }
  EXPECT_EQ(http.get("/docs/oauth2-redirect").status, 200);

  // The simulated client is the installed one, found through the server's own run path.
  std::ifstream maps("/proc/" + std::to_string(corvid.pid()) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find(root + "/lib/libtapwire.so"), std::string::npos);
  EXPECT_EQ(mapped.find(std::string(CORVID_BINARY_ROOT) + "/lib/"), std::string::npos);
  EXPECT_TRUE(corvid.open_and_log_in()) << corvid.output();
}

TEST_F(InstalledServer, WithoutItsDocumentationAssetsSaysSoOnce) {
  fs::remove_all(prefix_ / "web");
  CorvidBinary corvid({.program = prefix_ / "corvid"});
  ASSERT_TRUE(corvid.start()) << corvid.output();
  const std::string lines = corvid.lines_with("documentation assets not found");
  EXPECT_NE(lines.find("\"" + (prefix_ / "web" / "vendor").string() + "\""), std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  // The server itself serves on.
  EXPECT_EQ(HttpClient(corvid.port(), 15s).get("/health").status, 200);
}

}  // namespace
}  // namespace corvid::test
