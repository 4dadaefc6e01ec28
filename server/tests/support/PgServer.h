// A PostgreSQL 15 server of a test's own: initdb into a fresh folder, listening only on a Unix
// socket in that folder, run as an unprivileged user when the tests run as root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::server::testing {

class PgServer {
  public:
    struct Options {
        bool durable = false;  // fsync as in production; off by default, for speed
    };

    // Creates the cluster and starts it; throws std::runtime_error with the server's log.
    explicit PgServer(Options options);
    PgServer() : PgServer(Options{}) {}
    // Stops the server (immediate) and removes the folder.
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // One server for a whole test program, started at its first use.
    static PgServer& Shared();

    // libpq URI of a database on this server ("postgres" is always there).
    std::string Uri(const std::string& database = "postgres") const;
    // Creates a new, empty database and returns its URI.
    std::string NewDatabase();
    // Runs SQL on a database; throws with the server's message on failure.
    void Exec(const std::string& uri, const std::string& sql) const;
    // The first column of the first row of a query's answer.
    std::string Query(const std::string& uri, const std::string& sql) const;

    // pg_ctl stop -m fast (open connections are closed by the server) and start again.
    void Stop();
    void Start();

    const std::string& Folder() const { return folder_; }
    std::string Log() const;

  private:
    // Runs a PostgreSQL program as the server's user; returns its exit status.
    int Run(const std::string& program, const std::vector<std::string>& arguments) const;

    Options options_;
    std::string folder_;
    uid_t uid_;
    gid_t gid_;
    bool running_ = false;
    int databases_ = 0;
};

}  // namespace quorvel::server::testing
