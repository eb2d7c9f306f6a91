// Pseudo-terminals, a loopback listener and their bounded reads for the transport tests.
#include "comm_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

// Gives the transport tests their far ends: a pseudo-terminal pair reached through a symlink, and
// a loopback TCP listener. The constructor and Reopen both go through Open, and Reopen and the
// destructor through HangUp, so the link and both descriptors are made and dropped together. The
// reads poll in 10 ms slices until enough bytes have come, the time is up or the line ends, then
// return what they have.
Pty::Pty(const std::string& link) : link_(link) { Open(); }

Pty::~Pty() { HangUp(); }

void Pty::Open() {
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  // Raw mode keeps the line discipline from echoing input or rewriting \r\n, as the tests compare
  // exact bytes. Holding slave_ open keeps the master from seeing a hang-up when the code under
  // test closes its own descriptor.
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty");
  ::unlink(link_.c_str());
  if (::symlink(name, link_.c_str()) != 0) throw std::runtime_error("symlink");
}

void Pty::HangUp() {
  // The device node goes with the line, so a later open cannot reach another process's pty
  // that took the same number.
  ::unlink(link_.c_str());
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  // -1 marks both ends closed, so the destructor after an explicit HangUp cannot close a number
  // that was given out again.
  slave_ = master_ = -1;
}

void Pty::Reopen() {
  HangUp();
  Open();
}

std::string Pty::ReadMaster(size_t want, int ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(master_, buffer, sizeof(buffer));
    if (n <= 0) break;
    // A read takes up to 512 bytes, so the result can be longer than want.
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void Pty::WriteMaster(const std::string& bytes) {
  if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write master");
  }
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads it back for port().
  a.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 8) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::Accept(int ms) {
  pollfd p{fd_, POLLIN, 0};
  // After Close, fd_ is -1, which poll skips: the call waits out ms and returns -1.
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string Listener::ReadSome(int fd, size_t want, int ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}
