/*
 * Serves a line protocol over a Unix stream socket. start() binds and listens at a path, then a
 * thread of its own runs run(), which polls an eventfd, the listening socket and every accepted
 * client. It cuts received bytes into lines and writes the handler's answer plus a newline back
 * for each non-blank line, in order. stop() signals the eventfd so the loop ends, joins the
 * thread, closes both descriptors and unlinks the file. A process-wide record is armed after a
 * successful start and disarmed by stop(); it lets an exit handler remove the file, but only if it
 * is still the same socket inode.
 */
#include "control_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace corvid::sim {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a peer that has gone away into
// a false return rather than SIGPIPE. Any other error, including the send timeout set in run(),
// gives false.
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The socket file of this process, removed when the process exits without stop() (a server
// returning from main never stops the simulation), unless another process has put its own
// socket at that path since. Plain storage: it is read by an exit handler.
struct ExitRemoval {
  // The handler exchanges this to false, so one arming removes the file at most once. stop()
  // clears it because it unlinks the file itself.
  std::atomic<bool> armed{false};
  // Sized like sun_path: start() refuses longer paths, so the copy with its terminator fits.
  char path[sizeof(sockaddr_un::sun_path)] = {};
  // The device and inode of the bound socket are kept so the handler can tell it apart from a
  // socket another process has bound at the same path since.
  dev_t device = 0;
  ino_t inode = 0;
};

ExitRemoval& exit_removal() {
  // Leaked on purpose: exit handlers and static destructors run interleaved, so a plain
  // function-local static could be destroyed before remove_socket_at_exit reads it.
  static auto* removal = new ExitRemoval;  // never destroyed: the exit handler reads it
  return *removal;
}

void remove_socket_at_exit() {
  ExitRemoval& removal = exit_removal();
  if (!removal.armed.exchange(false)) return;
  struct stat st {};
  // lstat rather than stat, so a symlink put at the path is never followed and unlinked in its
  // place.
  if (::lstat(removal.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == removal.device &&
      st.st_ino == removal.inode) {
    ::unlink(removal.path);
  }
}

void arm_exit_removal(const std::string& path) {
  struct stat st {};
  // If the freshly bound file cannot be inspected, nothing is armed and an exit leaves it in
  // place.
  if (::lstat(path.c_str(), &st) != 0) return;
  ExitRemoval& removal = exit_removal();
  std::memcpy(removal.path, path.c_str(), path.size() + 1);
  removal.device = st.st_dev;
  removal.inode = st.st_ino;
  static std::once_flag registered;
  // The handler is registered once per process. A later start overwrites the record, so only the
  // most recent path is removed at exit.
  std::call_once(registered, [] { std::atexit(remove_socket_at_exit); });
  // Set last, after the fields are written, so a handler that sees true reads a complete record.
  removal.armed.store(true);
}

}  // namespace

ControlSocket::~ControlSocket() { stop(); }

std::string ControlSocket::start(const std::string& path, Handler handler) {
  sockaddr_un addr{};
  // Uses >= because the terminating NUL needs a byte of sun_path too.
  if (path.size() >= sizeof(addr.sun_path)) return "the path is too long for a Unix socket";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket left behind by an earlier run may be replaced; any other file is not ours.
    if (!S_ISSOCK(st.st_mode)) return "the path exists and is not a socket";
    ::unlink(path.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return errno_text("socket");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::string error = errno_text("bind");
    ::close(listen_fd_);
    listen_fd_ = -1;
    return error;
  }
  // Non-blocking counter: any write makes it readable, and run() takes that as the request to
  // stop.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    std::string error = errno_text("eventfd");
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path.c_str());
    return error;
  }
  path_ = path;
  handler_ = std::move(handler);
  // Started only after every field run() reads has been set.
  thread_ = std::thread([this] { run(); });
  arm_exit_removal(path_);
  return {};
}

void ControlSocket::stop() {
  // With no joinable thread (never started, or already stopped), a second stop() or the destructor
  // does nothing.
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  // Any nonzero value wakes the poll; the write's result is not used.
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;
  thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
  wake_fd_ = listen_fd_ = -1;
  exit_removal().armed.store(false);
  ::unlink(path_.c_str());
}

void ControlSocket::run() {
  // Lets on_own_thread() recognise calls the handler makes on this thread.
  thread_id_.store(std::this_thread::get_id());
  std::map<int, std::string> clients;  // fd -> bytes of the unfinished line
  for (;;) {
    // Rebuilt on every pass because clients come and go. Index 0 is the wake fd, 1 the listener,
    // and 2 onward the clients in map order.
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, buffer] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the wake fd, even an error flag, ends the loop. Open clients are closed after
    // it.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Send timeout: a send that blocks longer than 5 s fails, and send_all's false drops the
        // client.
        timeval timeout{5, 0};  // a client that stops reading cannot stall the socket for long
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        clients.emplace(fd, std::string());
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      std::string& buffer = clients[fd];
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      // Drops on end of stream (0) or on any error except EINTR. An interrupted read keeps the
      // client and is tried again on the next poll.
      bool drop = n <= 0 && !(n < 0 && errno == EINTR);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Answers every complete line in order and stops at the first failed send. Example: buffer
        // "a\nb\nc" answers a and b, leaves start at 4, and the erase keeps "c" for the next read.
        for (std::size_t nl; !drop && (nl = buffer.find('\n', start)) != std::string::npos;
             start = nl + 1) {
          std::string_view line(buffer.data() + start, nl - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
          drop = !send_all(fd, handler_(line) + "\n");
        }
        buffer.erase(0, start);
        // Only the unfinished tail is measured, so a single line over 16 MiB (16 << 20 bytes)
        // without a newline ends the connection.
        if (buffer.size() > kMaxLineBytes) {
          send_all(fd, "{\"ok\": false, \"error\": \"command line too long\"}\n");
          drop = true;
        }
      }
      if (drop) {
        ::close(fd);
        // fds is a separate vector, so erasing the map entry does not disturb this loop.
        clients.erase(fd);
      }
    }
  }
  for (const auto& [fd, buffer] : clients) ::close(fd);
}

}  // namespace corvid::sim
