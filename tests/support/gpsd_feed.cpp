// gpsd and gpspipe run by the tests on a pseudo-terminal pair.
#include "gpsd_feed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The sbin directories are added because a daemon may be installed there while an ordinary user's
// PATH leaves them out. Empty PATH elements are skipped.
bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/sbin:/sbin";
  std::stringstream s(dirs);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Looks for a full path because posix_spawn, unlike posix_spawnp, does not search PATH.
std::string Which(const char* program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin",
                          "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/" + program;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return program;
}

// A port nobody listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The result is 0
  // when either call fails.
  a.sin_port = 0;
  socklen_t n = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed connect is the proof; the connection is closed again without sending anything.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// True when the gpsd on 127.0.0.1:port reads device. A gpsd that finds its IPv4 port taken
// does not end, so the listener on the port may be another test's gpsd, whose reports would
// then be taken for this test's.
bool ServesDevice(int port, const std::string& device) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  // The closing quote is part of the pattern, so that /dev/pts/1 is not found in an answer that
  // names /dev/pts/12.
  const std::string path = "\"path\":\"" + device + "\"";
  const char ask[] = "?DEVICES;\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::write(fd, ask, sizeof(ask) - 1) == static_cast<ssize_t>(sizeof(ask) - 1)) {
    // The answer may arrive in pieces and after other reports, so the text is gathered until the
    // DEVICES class shows up, the peer closes, or five seconds pass. The short poll keeps the
    // deadline in force when nothing arrives.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (answer.find("\"class\":\"DEVICES\"") == std::string::npos && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.find(path) != std::string::npos;
}

// A true result also reaps the child, so it comes once per process: a second call for the same pid
// finds no child and returns false. Callers must forget the pid after true.
bool Ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Asks with SIGTERM, allows five seconds, then kills and waits, so no zombie is left. The guard
// matters because kill with pid -1 would signal every process the user may signal; setting *pid to
// -1 at the end makes a repeated Stop harmless.
void Stop(pid_t* pid) {
  if (*pid <= 0) return;
  if (!Ended(*pid)) {
    ::kill(*pid, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!Ended(*pid)) {
      if (Clock::now() > end) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        break;
      }
      ::usleep(10000);
    }
  }
  *pid = -1;
}

}  // namespace

std::string GpsdFeed::Missing() {
  std::string missing;
  for (const char* p : {"gpsd", "gpspipe"}) {
    if (!OnPath(p)) missing += std::string(missing.empty() ? "" : " and ") + p;
  }
  return missing.empty() ? "" : missing + " not installed (Debian packages gpsd, gpsd-clients)";
}

// The client is stopped before the daemon and both before the terminal closes under them. The log
// is unlinked first because rmdir removes only an empty directory.
GpsdFeed::~GpsdFeed() {
  Stop(&pipe_);
  Stop(&gpsd_);
  if (pipeOut_ >= 0) ::close(pipeOut_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  if (!folder_.empty()) {
    ::unlink((folder_ + "/gpsd.log").c_str());
    ::rmdir(folder_.c_str());
  }
}

bool GpsdFeed::Start(int debugLevel, std::string* error) {
  char folder[] = "/tmp/sorvane-gpsd-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, hence the writable array. Each resource
  // goes into its member once obtained, so the destructor cleans up after an early return too.
  if (::mkdtemp(folder) == nullptr) {
    *error = "mkdtemp";
    return false;
  }
  folder_ = folder;
  // Raw mode switches off echo and line-ending translation, so gpsd reads the bytes exactly as
  // Write sent them.
  termios raw{};
  cfmakeraw(&raw);
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
    *error = "openpty";
    return false;
  }
  slaveName_ = name;
  // gpsd gives up root for its own user before it opens the device.
  ::chmod(slaveName_.c_str(), 0666);
  const std::string log = folder_ + "/gpsd.log";
  const std::string level = std::to_string(debugLevel);
  const std::string gpsd = Which("gpsd");
  // The free port can be taken by another program before gpsd binds it: then gpsd ends, or
  // serves another device's reports there, and the next attempt takes another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    const std::string portText = std::to_string(port_);
    // With -N gpsd stays in the foreground, so gpsd_ remains the pid of the daemon itself and can
    // be watched and stopped. With -n it reads the device without waiting for a client.
    std::vector<std::string> args = {gpsd, "-N", "-n", "-b", "-S", portText, "-D", level,
                                     slaveName_};
    // The pointers lead into the strings of args, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncation at each attempt means that Log shows the latest gpsd only. Standard error is then
    // joined to the same open file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&gpsd_, gpsd.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      gpsd_ = -1;
      *error = "cannot start gpsd";
      return false;
    }
    const auto end = Clock::now() + std::chrono::seconds(10);
    bool ended = false;
    while (!Listening(port_)) {
      if (Ended(gpsd_)) {
        ended = true;
        break;
      }
      if (Clock::now() > end) {
        *error = "gpsd did not come up: " + Log();
        Stop(&gpsd_);
        return false;
      }
      ::usleep(20000);
    }
    // Ended must not be asked again once it has reaped the process, so the flag is tested first.
    // The second check catches a gpsd that died while some other listener answered on the port.
    if (!ended && !Ended(gpsd_)) {
      if (ServesDevice(port_, slaveName_)) return true;
      Stop(&gpsd_);  // alive, but the port is another's
    }
    gpsd_ = -1;
  }
  *error = "gpsd ended at start: " + Log();
  return false;
}

// Needs the port that Start settled on. The write end is closed in the parent after the spawn,
// otherwise the pipe would never report its end when gpspipe exits. Both ends are close-on-exec;
// the copy made on descriptor 1 is not, so the child keeps just that one.
bool GpsdFeed::Watch(int count, std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  const std::string target = "127.0.0.1:" + std::to_string(port_);  // the address checked
  const std::string n = std::to_string(count);
  const std::string gpspipe = Which("gpspipe");
  std::vector<std::string> args = {gpspipe, "-w", "-n", n, target};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const int rc = posix_spawn(&pipe_, gpspipe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  pipeOut_ = fds[0];
  if (rc != 0) {
    pipe_ = -1;
    *error = "cannot start gpspipe";
    return false;
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  // What arrives during this wait stays in pipeText_, so Reports later returns these first lines
  // as well.
  while (pipeText_.find("\"class\":\"WATCH\"") == std::string::npos) {
    if (pipeEnded_ || Clock::now() > end) {
      *error = "gpspipe got no answer to its watch: " + pipeText_;
      return false;
    }
    ReadPipe(50);
  }
  return true;
}

// A write may take only part of the bytes, so the rest is offered again. On false, some of the
// bytes may already have gone out.
bool GpsdFeed::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Does at most one read per call, waiting up to waitMs for data. End of file or a read error sets
// pipeEnded_ for good, and later calls return at once.
void GpsdFeed::ReadPipe(int waitMs) {
  if (pipeOut_ < 0 || pipeEnded_) return;
  pollfd p{pipeOut_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(pipeOut_, buffer, sizeof(buffer));
  if (n <= 0) {
    pipeEnded_ = true;
    return;
  }
  pipeText_.append(buffer, static_cast<size_t>(n));
}

// The lines are rebuilt from the whole text each round, so enough sees everything since Watch and
// not just the news. Even a zero timeout returns what was already gathered. An empty enough is
// skipped.
std::vector<std::string> GpsdFeed::Reports(
    int timeoutMs, const std::function<bool(const std::vector<std::string>&)>& enough) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<std::string> lines = Lines(pipeText_);
    if (pipeEnded_ || Clock::now() >= end || (enough && enough(lines))) return lines;
    ReadPipe(50);
  }
}

// Splits at newlines and drops carriage returns and blank lines; the text "a\r\n\nb" gives only
// "a".
std::vector<std::string> GpsdFeed::Lines(const std::string& text) {
  std::vector<std::string> lines;
  // A line still being written is not handed out.
  const size_t complete = text.rfind('\n');
  std::stringstream s(complete == std::string::npos ? "" : text.substr(0, complete + 1));
  std::string line;
  while (std::getline(s, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string GpsdFeed::Log() const {
  std::ifstream in(folder_ + "/gpsd.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The position just after "key": in json, or npos.
size_t ValueAt(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  return at == std::string::npos ? at : at + quoted.size();
}

}  // namespace

// The end pointer tells a real 0 from a value that is no number: "lat":48.5 gives 48.5, while a
// quoted text gives NaN.
double GpsdNumber(const std::string& json, const std::string& key) {
  const size_t at = ValueAt(json, key);
  if (at == std::string::npos) return std::nan("");
  char* end = nullptr;
  const double v = std::strtod(json.c_str() + at, &end);
  return end == json.c_str() + at ? std::nan("") : v;
}

// A value without quotes is returned as written, up to the next comma or brace: "mode":3,"lat"
// gives 3. A quoted one comes without its quotes.
std::string GpsdText(const std::string& json, const std::string& key) {
  const size_t at = ValueAt(json, key);
  if (at == std::string::npos || json[at] != '"') {
    if (at == std::string::npos) return "";
    const size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
  }
  const size_t end = json.find('"', at + 1);
  return json.substr(at + 1, end - at - 1);
}

// Relies on flat satellite objects: each ends at the first closing brace, and the array at the
// first closing bracket. Objects that open after that bracket belong to other keys and are left
// out.
std::vector<std::string> GpsdSatellites(const std::string& sky) {
  std::vector<std::string> out;
  const size_t at = ValueAt(sky, "satellites");
  if (at == std::string::npos) return out;
  const size_t end = sky.find(']', at);
  size_t open = sky.find('{', at);
  while (open != std::string::npos && open < end) {
    const size_t close = sky.find('}', open);
    out.push_back(sky.substr(open, close - open + 1));
    open = sky.find('{', close);
  }
  return out;
}
