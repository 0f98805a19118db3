#include "tests/support/PgCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quill::test {

namespace {

// A port on 127.0.0.1 where nothing listens right now (the kernel's pick).
int FreePort()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    throw std::runtime_error("no socket for a free port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool IsExecutable(const std::filesystem::path& aPath)
{
  return ::access(aPath.c_str(), X_OK) == 0;
}

}  // namespace

bool ProcessExists(pid_t aPid)
{
  if (aPid <= 0)
    return false;
  if (::kill(aPid, 0) != 0)
    return errno != ESRCH;
  // A zombie still answers kill; its state in /proc tells.
  std::ifstream stat("/proc/" + std::to_string(aPid) + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  return state != "Z";
}

std::filesystem::path TPgCluster::BinFolder()
{
  for (const char* folder : {"/usr/lib/postgresql/15/bin", "/usr/local/bin"}) {
    const std::filesystem::path path(folder);
    if (IsExecutable(path / "initdb") && IsExecutable(path / "pg_ctl") && IsExecutable(path / "postgres"))
      return path;
  }
  return {};
}

std::string TPgCluster::MissingMessage()
{
  return "PostgreSQL 15 is not installed (no initdb, pg_ctl and postgres in /usr/lib/postgresql/15/bin or /usr/local/bin): "
         "install Debian's postgresql-15 to run the tests of label pg";
}

TPgCluster::TPgCluster()
{
  if (!Available())
    throw std::runtime_error(MissingMessage());
  std::string pattern = (std::filesystem::temp_directory_path() / "quill-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a temporary folder for PostgreSQL");
  fFolder = pattern;
  if (::geteuid() == 0) {
    // PostgreSQL will not run as root: the cluster belongs to the system's
    // postgres user, or to nobody where there is none.
    for (const char* name : {"postgres", "nobody"}) {
      if (const passwd* user = ::getpwnam(name)) {
        fUser = name;
        if (::chown(fFolder.c_str(), user->pw_uid, user->pw_gid) != 0)
          throw std::runtime_error("cannot hand the cluster folder to " + fUser);
        break;
      }
    }
    if (fUser.empty())
      throw std::runtime_error("no user to run PostgreSQL as");
  }
  try {
    if (RunTool({"initdb", "-D", (fFolder / "data").string(), "-U", "quill", "--auth=trust", "--encoding=UTF8",
                 "--locale=C", "--no-sync"}) != 0)
      throw std::runtime_error("initdb failed:\n" + ReadLog());
    Start();
  } catch (...) {
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
    throw;
  }
}

void TPgCluster::Start()
{
  // The port is free when picked; another process may take it before the
  // server binds, so a failed start tries another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fPort = FreePort();
    const std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(fPort) +
                                " -c unix_socket_directories=" + fFolder.string() +
                                " -c fsync=off -c max_connections=20 -c shared_buffers=16MB";
    if (RunTool({"pg_ctl", "-D", (fFolder / "data").string(), "-l", (fFolder / "server.log").string(), "-w", "-t",
                 "60", "-o", options, "start"}) == 0) {
      std::ifstream pidFile(fFolder / "data" / "postmaster.pid");
      pidFile >> fServerPid;
      fRunning = true;
      return;
    }
  }
  throw std::runtime_error("PostgreSQL did not start:\n" + ReadLog());
}

TPgCluster::~TPgCluster()
{
  try {
    Stop();
  } catch (...) {
    // A destructor raises nothing; Stop has done what it could.
  }
  std::error_code error;
  std::filesystem::remove_all(fFolder, error);
}

void TPgCluster::Stop()
{
  if (!fRunning)
    return;
  fRunning = false;
  // pg_ctl returns when the server has removed its pid file, which it does
  // shortly before it ends: the process itself is waited for (a minute at
  // most, as pg_ctl waits, on a machine that may be loaded).
  auto gone = [this](std::chrono::seconds aLimit) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (ProcessExists(fServerPid)) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      ::usleep(10000);
    }
    return true;
  };
  const bool stopped = RunTool({"pg_ctl", "-D", (fFolder / "data").string(), "-m", "fast", "-w", "-t", "60", "stop"}) == 0;
  if (!stopped || !gone(std::chrono::seconds(60))) {
    if (ProcessExists(fServerPid))
      ::kill(fServerPid, SIGQUIT);  // ours alone: the pid of the cluster this object started
    gone(std::chrono::seconds(60));
  }
}

std::string TPgCluster::ConnectionInfo() const
{
  return "host=127.0.0.1 port=" + std::to_string(fPort) + " dbname=postgres user=quill connect_timeout=10";
}

std::vector<TPgCluster::TRow> TPgCluster::Query(const std::string& aSql) const
{
  PGconn* connection = PQconnectdb(ConnectionInfo().c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(connection);
    PQfinish(connection);
    throw std::runtime_error("cannot connect to PostgreSQL: " + message);
  }
  PGresult* result = PQexec(connection, aSql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(connection);
    throw std::runtime_error(message);
  }
  std::vector<TRow> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    TRow row;
    for (int c = 0; c < PQnfields(result); ++c) {
      if (PQgetisnull(result, r, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c))));
    }
    rows.push_back(std::move(row));
  }
  PQclear(result);
  PQfinish(connection);
  return rows;
}

int TPgCluster::RunTool(const std::vector<std::string>& aArguments) const
{
  std::vector<std::string> command;
  if (!fUser.empty())
    command = {"/usr/sbin/runuser", "-u", fUser, "--"};
  command.push_back((BinFolder() / aArguments[0]).string());
  command.insert(command.end(), aArguments.begin() + 1, aArguments.end());
  std::vector<char*> argv;
  for (std::string& argument : command)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string output = (fFolder / "tool.log").string();
  const pid_t child = ::fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    // The tool's output goes to the folder's tool log; it runs in its own
    // folder, so no relative path reaches the caller's.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    if (::chdir(fFolder.c_str()) != 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TPgCluster::ReadLog() const
{
  std::string text;
  for (const char* name : {"tool.log", "server.log"}) {
    std::ifstream in(fFolder / name);
    std::stringstream buffer;
    buffer << in.rdbuf();
    text += buffer.str();
  }
  return text;
}

}  // namespace quill::test
