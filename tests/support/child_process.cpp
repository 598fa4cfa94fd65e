/*
 * Starts and watches programs for black-box tests. The constructor builds argv and the environment
 * as plain strings before the fork, so the child only opens, duplicates descriptors, changes
 * folder and calls execve. Output goes either to a file the child opens itself or to a
 * close-on-exec pipe that a reader thread drains into output_ under mutex_, optionally
 * line-filtered and paced. wait_for reaps with non-blocking waitpid polls and joins the reader
 * once reaped, so output() then holds everything written. run_in_child stands apart: it forks
 * without exec and collects what a function writes through its own pipe.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace corvid::test {

namespace {

// The child's environment, built before the fork: after it only async-signal-safe calls are
// allowed, and a test process has threads.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  // True only for an entry "name=…" of exactly this name: for "PATH", "PATH=/bin" matches, while
  // "PATHS=x" and a bare "PATH" do not.
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // An inherited entry goes when it is to be unset or when options.env sets the same name, so an
    // overridden name never appears with both its old and new value.
    const bool dropped = std::any_of(options.unset_env.begin(), options.unset_env.end(),
                                     [&](const std::string& name) { return named(entry, name); }) ||
                         std::any_of(options.env.begin(), options.env.end(),
                                     [&](const auto& pair) { return named(entry, pair.first); });
    if (!dropped) out.push_back(entry);
  }
  // Entries from options.env come last, after the inherited ones that survived.
  for (const auto& [name, value] : options.env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, ProcessOptions options)
    : output_file_(std::move(options.output_file)) {
  // argv[0] is also the path execve runs; the char pointers point into argv_text and env_text,
  // which stay unchanged until the fork.
  std::vector<std::string> argv_text{program.string()};
  for (auto& a : options.args) argv_text.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = options.cwd.string();
  const std::string out = output_file_.string();

  int fds[2] = {-1, -1};
  // Only pipe mode makes a pipe. O_CLOEXEC keeps both ends out of the exec'd program, whose stdout
  // and stderr are dup2 copies that do not carry the flag.
  if (out.empty() && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In the child, file mode creates or truncates the file with mode 0600. It exits 126 when that
    // descriptor or the working folder cannot be had, and 127 when execve returns.
    const int fd = out.empty() ? fds[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(126);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // File mode has no reader thread; output() reads the file again on each call.
  if (!out.empty()) return;
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once every holder of the child's end has
  // closed it, which ends this thread.
  reader_ = std::thread(
      [this, fd = fds[0], rate = options.pipe_rate, keep = std::move(options.keep_line)] {
        char buffer[4096];
        std::string partial;  // a line not complete yet, while only some lines are kept
        std::uint64_t total = 0;
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
          const auto n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          total += static_cast<std::uint64_t>(n);
          if (!keep) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
          } else {
            // Only complete lines are tested, each kept with its newline, and the tail after the
            // last newline waits in partial. For reads "ab\ncd" then "e\n", "ab" is tested first
            // and "cde" second.
            partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t from = 0;
            for (auto end = partial.find('\n'); end != std::string::npos;
                 end = partial.find('\n', from)) {
              const std::string_view line(partial.data() + from, end - from);
              if (keep(line)) {
                std::lock_guard lock(mutex_);
                output_.append(line).push_back('\n');
              }
              from = end + 1;
            }
            partial.erase(0, from);
          }
          // Sleeps until the bytes read so far would have taken at rate bytes a second: at rate
          // 1000, 4096 bytes read means about 4.1 s after start. While the reader sleeps, the pipe
          // fills and the child's writes block.
          if (rate > 0) {
            std::this_thread::sleep_until(started +
                                          std::chrono::microseconds(total * 1'000'000 / rate));
          }
        }
        ::close(fd);
      });
}

ChildProcess::~ChildProcess() {
  // A child already reaped is not signalled, since its pid may belong to another process by now.
  if (pid_ > 0 && !wait_status_) {
    ::kill(pid_, SIGKILL);
    wait_for(std::chrono::seconds(10));
  }
  // Covers a reader still running when reaping did not finish within the 10 s.
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::signal(int signo) const {
  if (pid_ > 0 && !wait_status_) ::kill(pid_, signo);
}

std::string ChildProcess::output() const {
  if (!output_file_.empty()) {
    std::ifstream in(output_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::lock_guard lock(mutex_);
  return output_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  // Once reaped, every call returns the stored status; a child that never started gives nullopt.
  if (wait_status_ || pid_ <= 0) return wait_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polls every 5 ms, so a limit of 0 checks exactly once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      wait_status_ = status;
      // The child's end closed the pipe: what it wrote last is read before anyone looks.
      if (reader_.joinable()) reader_.join();
      return wait_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto status = wait_for(limit);
  if (!status) return std::nullopt;
  // Signal deaths map to 128 plus the signal number, as a shell does: SIGKILL (9) gives 137.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

bool ChildProcess::wait_output(const std::function<bool(const std::string&)>& condition,
                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition(output())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check after the deadline, so a limit of 0 still tests the output once.
  return condition(output());
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_output([&](const std::string& out) { return out.find(text) != std::string::npos; },
                     limit);
}

ChildResult run_in_child(
    const std::function<int(const std::function<void(const std::string&)>&)>& fn, bool as_nobody) {
  int fds[2];
  // A pipe failure returns the default result: exit_code -1 and empty output.
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (as_nobody) {
      // The group is dropped before the user, because after setuid the process may no longer
      // change its group.
      const passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(77);
    }
    // Keeps writing after partial writes and gives up on the first error.
    auto write_out = [fd = fds[1]](const std::string& text) {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    };
    ::_exit(fn(write_out));
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[4096];
  // Reads to end of file before waitpid, so a child writing more than the pipe holds is not left
  // blocked.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // exit_code stays -1 unless the child exited normally.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace corvid::test
