// A private PostgreSQL 15 cluster for tests that compare our answers with a
// second peer: initdb in a temporary folder, a server that listens only on
// 127.0.0.1 at a free port with its unix sockets in that folder, reached
// through libpq, and stopped (and its folder removed) by the test. Only the
// cluster this object started is ever stopped.
//
// Tests using it carry the CTest label "pg" and skip with a message when
// the PostgreSQL binaries are absent:
//
//   if (!TPgCluster::Available()) GTEST_SKIP() << TPgCluster::MissingMessage();
//   TPgCluster pg;
//   auto rows = pg.Query("SELECT 1 = ALL (SELECT NULL::int)");
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

class TPgCluster {
 public:
  using TRow = std::vector<std::optional<std::string>>;  // text values, nullopt for NULL

  // The folder with initdb, pg_ctl and postgres of version 15; empty when
  // they are not installed.
  static std::filesystem::path BinFolder();
  static bool Available() { return !BinFolder().empty(); }
  static std::string MissingMessage();

  // Makes and starts the cluster; raises std::runtime_error (with the
  // server's log) when it cannot.
  TPgCluster();
  // Stops the server and removes the folder.
  ~TPgCluster();
  TPgCluster(const TPgCluster&) = delete;
  TPgCluster& operator=(const TPgCluster&) = delete;

  int Port() const { return fPort; }
  // The postmaster's process id while it runs.
  pid_t ServerPid() const { return fServerPid; }
  const std::filesystem::path& Folder() const { return fFolder; }
  // libpq's connection string of the cluster's database "postgres".
  std::string ConnectionInfo() const;

  // Runs aSql (one or more statements) on a connection of its own; the
  // rows of the last result. A failure raises std::runtime_error with the
  // server's message.
  std::vector<TRow> Query(const std::string& aSql) const;

  // Stops the server (fast shutdown) and waits for it; runs once.
  void Stop();

 private:
  void Start();
  // Runs a PostgreSQL program; as root under the cluster's own user, since
  // PostgreSQL refuses to run as root. The exit status.
  int RunTool(const std::vector<std::string>& aArguments) const;
  std::string ReadLog() const;

  std::filesystem::path fFolder;
  std::string fUser;  // the operating-system user the server runs as ("" : ours)
  int fPort = 0;
  pid_t fServerPid = 0;
  bool fRunning = false;
};

// Is the process aPid still there (not a zombie we could reap)?
bool ProcessExists(pid_t aPid);

}  // namespace quill::test
