#include "PgServer.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quorvel::server::testing {

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
constexpr const char* kUser = "quorvel";  // the cluster's superuser

struct Finisher {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct Clearer {
    void operator()(PGresult* r) const { PQclear(r); }
};

std::unique_ptr<PGconn, Finisher> ConnectOrThrow(const std::string& uri) {
    std::unique_ptr<PGconn, Finisher> c(PQconnectdb(uri.c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + uri + ": " + PQerrorMessage(c.get()));
    }
    return c;
}

}  // namespace

PgServer::PgServer(Options options) : options_(options), uid_(getuid()), gid_(getgid()) {
    // PostgreSQL refuses to run as root: then the folder and the server belong to nobody.
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) throw std::runtime_error("no user nobody to run PostgreSQL as");
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-pg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
        throw std::runtime_error("cannot hand " + folder_ + " to the server's user");
    }
    if (Run("initdb", {"-D", folder_ + "/data", "-U", kUser, "-A", "trust", "-E", "UTF8",
                       "--locale=C", "--no-sync"}) != 0) {
        throw std::runtime_error("initdb failed: " + Log());
    }
    Start();
}

PgServer::~PgServer() {
    if (running_) Run("pg_ctl", {"-D", folder_ + "/data", "-m", "immediate", "-w", "stop"});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

PgServer& PgServer::Shared() {
    static PgServer server;
    return server;
}

std::string PgServer::Uri(const std::string& database) const {
    return "postgresql://" + std::string(kUser) + "@/" + database + "?host=" + folder_;
}

std::string PgServer::NewDatabase() {
    const std::string name = "test_" + std::to_string(++databases_);
    Exec(Uri(), "CREATE DATABASE " + name);
    return Uri(name);
}

void PgServer::Exec(const std::string& uri, const std::string& sql) const {
    auto c = ConnectOrThrow(uri);
    std::unique_ptr<PGresult, Clearer> r(PQexec(c.get(), sql.c_str()));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    }
}

std::string PgServer::Query(const std::string& uri, const std::string& sql) const {
    auto c = ConnectOrThrow(uri);
    std::unique_ptr<PGresult, Clearer> r(PQexec(c.get(), sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    }
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

void PgServer::Stop() {
    if (Run("pg_ctl", {"-D", folder_ + "/data", "-m", "fast", "-w", "stop"}) != 0) {
        throw std::runtime_error("pg_ctl stop failed: " + Log());
    }
    running_ = false;
}

void PgServer::Start() {
    std::string settings = "-k " + folder_ + " -c listen_addresses=";
    if (!options_.durable) settings += " -F";
    if (Run("pg_ctl", {"-D", folder_ + "/data", "-l", folder_ + "/server.log", "-o", settings, "-w",
                       "start"}) != 0) {
        throw std::runtime_error("pg_ctl start failed: " + Log());
    }
    running_ = true;
}

std::string PgServer::Log() const {
    std::ostringstream text;
    for (const char* name : {"/tool.log", "/server.log"}) {
        std::ifstream file(folder_ + name);
        text << file.rdbuf();
    }
    return text.str();
}

int PgServer::Run(const std::string& program, const std::vector<std::string>& arguments) const {
    const std::string path = kBin + program;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log = folder_ + "/tool.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        const int none = open("/dev/null", O_RDONLY);
        if (none >= 0) dup2(none, 0);
        if (chdir(folder_.c_str()) != 0) _exit(126);
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(gid_, gid_, gid_) != 0 ||
                setresuid(uid_, uid_, uid_) != 0) {
                _exit(126);
            }
        }
        execv(path.c_str(), args.data());
        _exit(127);
    }
    close(out);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel::server::testing
