/*
 * Runs a throwaway slapd for tests inside the object's temporary folder. Start writes a small
 * schema and slapd.conf, can make a self-signed certificate with openssl, loads the entries with
 * slapadd, then forks and execs slapd on loopback ports. It polls until those ports accept
 * connections. pid_ is the only link to the running child: it is -1 before Start, after a failed
 * start and after Stop, and then Freeze, Thaw and Stop do nothing. Failures leave a readable
 * message in error_, taken from the setup or server log.
 */
#include "tests/directory/slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qvtest {
namespace {

// Test-only object identifiers (OpenLDAP's experimental arc).
constexpr const char* kSchema = R"(attributetype ( 1.3.6.1.4.1.4203.666.11.1 NAME 'objectSid'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.2 NAME 'sambaSID'
  EQUALITY caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26{64} SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.3 NAME 'ipaNTSecurityIdentifier'
  EQUALITY caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.4203.666.11.100 NAME 'qvAccount' SUP top AUXILIARY
  MAY ( objectSid $ sambaSID $ ipaNTSecurityIdentifier ) )
)";

// Padded base64, needed because LDIF carries the binary objectSid after a double colon. Each group
// of three bytes gives four characters. A leftover of two bytes gives three characters and one =,
// and a leftover of one byte gives two characters and ==.
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; 0 means
// socket or bind failed. The port is released on close so slapd can bind it.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

SlapdServer::SlapdServer(Options options) : options_(options) {}

SlapdServer::~SlapdServer() { Stop(); }

std::string SlapdServer::AccountDn(const std::string& cn) {
  return "cn=" + cn + ",ou=people," + kSuffix;
}

std::string SlapdServer::Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
std::string SlapdServer::TlsUri() const { return "ldaps://127.0.0.1:" + std::to_string(tlsPort_); }
std::string SlapdServer::CaFile() const { return dir_ / "server.crt"; }

bool SlapdServer::Run(const std::string& command) {
  // Both streams are appended to setup.log, so on failure error_ holds the output of every command
  // run so far, not only the failing one.
  const int status = std::system((command + " >>'" + (dir_ / "setup.log") + "' 2>&1").c_str());
  if (status != 0) {
    error_ = "failed: " + command + "\n" + ReadFile(dir_ / "setup.log").value_or("");
    return false;
  }
  return true;
}

bool SlapdServer::Start(const std::vector<DirectoryAccount>& accounts) {
  std::filesystem::create_directories(dir_ / "db");
  WriteFile(dir_ / "qvtest.schema", kSchema);

  std::string conf = "include /etc/ldap/schema/core.schema\n"
                     "include " + (dir_ / "qvtest.schema") + "\n"
                     "pidfile " + (dir_ / "slapd.pid") + "\n"
                     "argsfile " + (dir_ / "slapd.args") + "\n"
                     "modulepath /usr/lib/ldap\n"
                     "moduleload back_mdb\n";
  if (options_.tls) {
    if (!Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
             " -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
             " -keyout '" + (dir_ / "server.key") + "' -out '" + (dir_ / "server.crt") + "'")) {
      return false;
    }
    conf += "TLSCertificateFile " + (dir_ / "server.crt") + "\n" +
            "TLSCertificateKeyFile " + (dir_ / "server.key") + "\n";
  }
  // The reader DN is the rootdn with its rootpw, so it can bind without an entry of its own; every
  // client may read everything.
  conf += "database mdb\n"
          "maxsize 16777216\n"
          "suffix \"" + std::string(kSuffix) + "\"\n"
          "rootdn \"" + std::string(kReaderDn) + "\"\n"
          "rootpw " + std::string(kReaderPassword) + "\n"
          "directory " + (dir_ / "db") + "\n"
          "access to * by * read\n";
  WriteFile(dir_ / "slapd.conf", conf);

  // The suffix and ou=people entries come before the accounts that sit under them, and a blank
  // line separates LDIF entries.
  std::string ldif = "dn: " + std::string(kSuffix) + "\nobjectClass: dcObject\nobjectClass: organization\n"
                     "dc: corp\no: corp\n\n"
                     "dn: ou=people," + std::string(kSuffix) + "\nobjectClass: organizationalUnit\nou: people\n";
  for (const DirectoryAccount& a : accounts) {
    ldif += "\ndn: " + AccountDn(a.cn) + "\nobjectClass: person\nobjectClass: qvAccount\ncn: " + a.cn +
            "\nsn: " + a.cn + "\n";
    if (!a.objectSid.empty()) ldif += "objectSid:: " + Base64(a.objectSid) + "\n";
    if (!a.sambaSid.empty()) ldif += "sambaSID: " + a.sambaSid + "\n";
    if (!a.ipaSid.empty()) ldif += "ipaNTSecurityIdentifier: " + a.ipaSid + "\n";
  }
  WriteFile(dir_ / "data.ldif", ldif);
  if (!Run("slapadd -q -f '" + (dir_ / "slapd.conf") + "' -l '" + (dir_ / "data.ldif") + "'")) return false;

  port_ = options_.port != 0 ? options_.port : FreeLoopbackPort();
  tlsPort_ = options_.tls ? FreeLoopbackPort() : 0;
  std::string listen = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
  if (options_.tls) listen += " ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/";
  const std::string confPath = dir_ / "slapd.conf";
  const std::string logPath = dir_ / "slapd.log";

  // The parent's pid is taken before fork so the child can tell, after setting the death signal,
  // whether the parent already died in between.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // Dies with the test process, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // If the log cannot be opened, slapd keeps the streams inherited from the test.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    // -d 0 keeps slapd in the foreground, so the forked pid stays the server's pid and waitpid can
    // see it exit.
    execl("/usr/sbin/slapd", "slapd", "-f", confPath.c_str(), "-h", listen.c_str(), "-d", "0",
          static_cast<char*>(nullptr));
    // This is reached only when exec fails. _exit skips the test process's atexit handlers and
    // stream flushing in the child.
    _exit(127);
  }
  // Polls every 20 ms for up to 15 seconds. An early exit is reaped here and reported with slapd's
  // log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "slapd exited:\n" + ReadFile(logPath).value_or("");
      return false;
    }
    // With TLS, both listeners must accept before the server counts as started.
    if (CanConnect(port_) && (!options_.tls || CanConnect(tlsPort_))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "slapd did not listen:\n" + ReadFile(logPath).value_or("");
  // A server that never listened is killed so it does not outlive the failed Start.
  Stop();
  return false;
}

// True when every thread of `pid` is stopped (state "T" in its stat line).
static bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string stat = ReadFile(task.path().string() + "/stat").value_or("");
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain ')'. T means stopped, and t means stopped by tracing.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
    any = true;
  }
  // A missing or empty task list, as when the process is gone, counts as not stopped.
  return any;
}

void SlapdServer::Freeze() {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  // The signal stops the threads one by one; a thread still running could
  // answer one more request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!AllThreadsStopped(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SlapdServer::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void SlapdServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the killed child is reaped before pid_ is
  // cleared.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Clearing pid_ makes a second Stop, such as the destructor's after an explicit Stop, do
  // nothing.
  pid_ = -1;
}

}  // namespace qvtest
