#pragma once
// A private slapd for tests: a temporary folder with its own configuration,
// a tiny schema for the SID attributes, an mdb database loaded with slapadd,
// listening on free loopback ports only. The server is killed when the object
// goes, and also when the test process dies (parent-death signal), so a
// crashed test leaves no server behind.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/frame/temp_folder.h"

namespace qvtest {

// One account of the test directory.
struct DirectoryAccount {
  std::string cn;              // the entry is cn=<cn>,ou=people,<suffix>
  std::string objectSid;       // binary form, may be empty
  std::string sambaSid;        // string form, may be empty
  std::string ipaSid;          // string form, may be empty
};

class SlapdServer {
 public:
  static constexpr const char* kSuffix = "dc=corp,dc=example";
  static constexpr const char* kReaderDn = "cn=reader,dc=corp,dc=example";
  static constexpr const char* kReaderPassword = "reader-Pw-42";

  struct Options {
    bool tls = false;  // also listen on ldaps:// with a fresh self-signed certificate
    int port = 0;      // the ldap:// port; 0: a free one
  };

  SlapdServer() : SlapdServer(Options{}) {}
  explicit SlapdServer(Options options);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Loads the accounts (before Start) and starts the server. False, with a
  // message in error(), when something failed.
  bool Start(const std::vector<DirectoryAccount>& accounts);
  // SIGSTOP / SIGCONT: a server that accepts connections but never answers.
  void Freeze();
  void Thaw();
  // Stops the server for good (the ports are then closed).
  void Stop();

  std::string Uri() const;      // ldap://127.0.0.1:<port>
  std::string TlsUri() const;   // ldaps://127.0.0.1:<tls port>
  std::string CaFile() const;   // the certificate to trust for TlsUri()
  const std::string& error() const { return error_; }
  TempFolder& folder() { return dir_; }

  static std::string AccountDn(const std::string& cn);

 private:
  bool Run(const std::string& command);

  Options options_;
  TempFolder dir_;
  pid_t pid_ = -1;
  int port_ = 0;  // ldap://
  int tlsPort_ = 0;
  std::string error_;
};

// A free TCP port on 127.0.0.1 (bound and released; the server takes it next).
int FreeLoopbackPort();

}  // namespace qvtest
