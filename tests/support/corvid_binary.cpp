/*
 * Runs the built server binary as a child process and talks to it over HTTP. The constructor
 * settles the API keys (one random key unless some are given) and, unless a config file is given,
 * writes config.json into dir_. launch() starts the server, possibly under prlimit, with the
 * caller's server settings removed from its environment. start() launches when needed, then waits
 * for the listening line, the health check and, when asked, the control socket, all within one
 * deadline. Requests carry the first key as a bearer token. The free functions read a process's
 * memory and CPU figures from /proc.
 */
#include "support/corvid_binary.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "support/wait.hpp"

namespace corvid::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// No setting of the caller's environment leaks into the server under test.
const std::vector<std::string> kServerSettings{
    "CORVID_CONFIG",         "CORVID_SERVER_HOST",   "CORVID_SERVER_PORT",   "CORVID_SERVER_DEBUG",
    "CORVID_PARLO_EXE_PATH", "CORVID_PARLO_VERSION", "CORVID_AUTH_API_KEYS", "CORVID_PACKAGED",
    "CORVID_BUNDLE_DIR",     "CORVID_TAPWIRE"};

// The port of the first "listening on http://host:port" line; 0 while there is none.
std::uint16_t listening_port(const std::string& output) {
  const std::string marker = "listening on http://";
  const auto at = output.find(marker);
  if (at == std::string::npos) return 0;
  const auto end = output.find_first_of(" \r\n", at + marker.size());
  if (end == std::string::npos) return 0;  // the line is not complete yet
  const std::string address = output.substr(at + marker.size(), end - at - marker.size());
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

}  // namespace

CorvidBinary::CorvidBinary(CorvidOptions options) : options_(std::move(options)), dir_("binary") {
  // Left unset, api_keys becomes one random key named "main". An explicitly empty list leaves key_
  // empty, so auth() sends "Bearer " with no key.
  if (!options_.api_keys) options_.api_keys = KeyList{{"main", random_key()}};
  if (!options_.api_keys->empty()) key_ = options_.api_keys->front().second;
  // With a given config file, config_ is never built and nothing is written; config_path() returns
  // that file.
  if (options_.config_file) return;
  config_ = {{"server", {{"host", "127.0.0.1"}, {"port", options_.port}, {"debug", false}}},
             {"parlo", {{"exe_path", ""}, {"version", ""}}},
             {"auth", {{"api_keys", Json::object()}}}};
  // The caller's server entries replace the defaults, for example a debug set to true.
  for (const auto& [name, value] : options_.server.items()) config_["server"][name] = value;
  write_config(*options_.api_keys);
}

CorvidBinary::~CorvidBinary() {
  // The control connection is dropped first, then the process is killed and reaped by
  // ChildProcess's destructor.
  control_.reset();
  process_.reset();
}

fs::path CorvidBinary::binary() { return fs::path(CORVID_BINARY_ROOT) / "bin" / "corvid"; }

std::string CorvidBinary::random_key() {
  std::random_device rd;
  std::string key = "k-";
  // Draws one of 36 characters each time, giving "k-" plus 24 characters.
  for (int i = 0; i < 24; ++i) key += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
  return key;
}

fs::path CorvidBinary::config_path() const {
  return options_.config_file ? *options_.config_file : dir_ / "config.json";
}

void CorvidBinary::write_config(const KeyList& api_keys) {
  Json table = Json::object();
  for (const auto& [name, key] : api_keys) table[name] = key;
  config_["auth"]["api_keys"] = table;
  // Writes a temporary file and renames it over config.json, so a reader sees either the whole old
  // file or the whole new one.
  const auto temp = dir_ / "config.json.new";
  std::ofstream(temp) << config_.dump(2);
  fs::rename(temp, dir_ / "config.json");
}

void CorvidBinary::launch() {
  ProcessOptions process;
  process.args = {"--config", config_path().string()};
  if (options_.threads > 0) {
    process.args.push_back("--threads");
    process.args.push_back(std::to_string(options_.threads));
  }
  for (const auto& a : options_.args) process.args.push_back(a);
  process.cwd = dir_.path();
  // child_environment appends process.env after the removal, so a setting the test passes in
  // options_.env still reaches the server.
  process.unset_env = kServerSettings;
  process.env = options_.env;
  if (options_.control_socket) process.env.emplace_back("TAPWIRE_SIM_CONTROL", control_path());
  // A nonzero output_rate reads the output through a paced pipe. Otherwise the server writes
  // straight into corvid.log, and output() rereads that file.
  if (options_.output_rate > 0) {
    process.pipe_rate = options_.output_rate;
    // A line of the server's own starts with its time stamp; an event logged whole is the line
    // "收到消息:" and the lines of its JSON text.
    process.keep_line = [](std::string_view line) {
      // Keeps only lines that start with a digit and lack the marker, so a whole logged event is
      // read at the paced rate but left out of output().
      return !line.empty() && std::isdigit(static_cast<unsigned char>(line.front())) &&
             line.find("收到消息") == std::string_view::npos;
    };
  } else {
    process.output_file = dir_ / "corvid.log";
  }
  fs::path program = options_.program.value_or(binary());
  if (options_.descriptors > 0) {
    // prlimit sets the limit and runs the server in its own place (same process).
    const std::string n = std::to_string(options_.descriptors);
    // With descriptors 256, this runs "/usr/bin/prlimit --nofile=256:256 <server> --config …",
    // which sets the soft and hard limits to the same value.
    process.args.insert(process.args.begin(), {"--nofile=" + n + ":" + n, program.string()});
    program = "/usr/bin/prlimit";
  }
  // Clears the port and the control connection, both of which belonged to any previous process.
  port_ = 0;
  control_.reset();
  process_ = std::make_unique<ChildProcess>(program, std::move(process));
}

bool CorvidBinary::start(std::chrono::milliseconds limit) {
  if (!process_) launch();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Time left before the shared deadline, never below zero, so the three waits together stay
  // within limit.
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
  };
  const bool listening = wait_until(
      [&] {
        // Each poll reparses the whole output. The wait also ends when the child has exited, and
        // wait_for(0ms) reaps it.
        port_ = listening_port(output());
        return port_ != 0 || process_->wait_for(0ms).has_value();
      },
      left());
  if (!listening || port_ == 0) return false;
  HttpClient http(port_, 2s);
  // Stops on a 200 from /health or on the child's exit; the check that follows makes an exit count
  // as failure even after a 200.
  if (!wait_until([&] { return process_->wait_for(0ms) || http.get("/health").status == 200; },
                  left()) ||
      process_->wait_for(0ms)) {
    return false;
  }
  // Needs control_path() to exist as a file only when a control socket was asked for.
  return !options_.control_socket || wait_until([&] { return fs::exists(control_path()); }, left());
}

std::optional<int> CorvidBinary::stop(int signo, std::chrono::milliseconds limit) {
  // Needs launch() or start() to have run, since process_ is dereferenced.
  process_->signal(signo);
  return process_->wait_exit(limit);
}

HeaderList CorvidBinary::auth() const { return {{"Authorization", "Bearer " + key_}}; }

HttpResponse CorvidBinary::get(const std::string& target, std::chrono::milliseconds timeout) {
  return HttpClient(port_, timeout).get(target, auth());
}

HttpResponse CorvidBinary::post(const std::string& target, std::chrono::milliseconds timeout) {
  return HttpClient(port_, timeout).request(boost::beast::http::verb::post, target, {}, auth());
}

bool CorvidBinary::open_and_log_in(std::chrono::seconds limit) {
  // The client timeout exceeds limit by 10 s, so the server's wait_login, given limit seconds, can
  // answer before the client gives up.
  HttpClient http(port_, limit + 10s);
  if (http.request(boost::beast::http::verb::post, "/api/parlo/open", {}, auth()).status != 200)
    return false;
  const auto waited =
      http.request(boost::beast::http::verb::post,
                   "/api/parlo/wait_login?timeout=" + std::to_string(limit.count()), {}, auth());
  // Parsed without exceptions: a body that is not JSON yields a value that is not an object, which
  // counts as failure.
  const auto body = Json::parse(waited.body, nullptr, false);
  if (waited.status != 200 || !body.is_object() || !body.value("success", false)) return false;
  // The binding reports the login a moment before the service names the account, which is what
  // the WebSocket route admits by.
  return wait_until(
      [&] {
        const auto uid = Json::parse(
            http.request(boost::beast::http::verb::get, "/api/parlo/current_uid", {}, auth()).body,
            nullptr, false);
        return uid.is_object() && uid.value("success", false);
      },
      limit);
}

Control& CorvidBinary::control() {
  // Made once, whichever of the test's threads asks first.
  std::lock_guard lock(control_mutex_);
  // Made lazily and kept until launch() or the destructor resets it.
  if (!control_) control_ = std::make_unique<Control>(control_path());
  return *control_;
}

std::string CorvidBinary::output() const { return process_ ? process_->output() : std::string{}; }

bool CorvidBinary::logged(const std::string& text) const {
  return output().find(text) != std::string::npos;
}

std::string CorvidBinary::lines_with(const std::string& text) const {
  // Returns every output line containing text, each followed by a newline; if no line matches, the
  // result is empty.
  std::istringstream in(output());
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) found += line + "\n";
  }
  return found;
}

long CorvidBinary::rss_kib() const { return status_kib(pid(), "VmRSS"); }
long CorvidBinary::anon_kib() const { return status_kib(pid(), "RssAnon"); }
long CorvidBinary::peak_kib() const { return status_kib(pid(), "VmHWM"); }
void CorvidBinary::reset_peak() const {
  // Writing "5" to clear_refs resets the process's peak RSS, which VmHWM reports.
  std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5";
}
double CorvidBinary::cpu_seconds() const { return test::cpu_seconds(pid()); }

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:     1234 kB" yields 1234: stol skips the spaces and stops at " kB".
    // When the field is missing or the file cannot be read, the result is -1.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so parsing starts after the last ')'.
  // Skipping ") " makes the next word field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    if (i == 15) break;
  }
  // utime plus stime in clock ticks, divided by ticks per second.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace corvid::test
