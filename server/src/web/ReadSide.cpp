#include "web/ReadSide.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "store/OpenStore.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "store/PgStore.h"
#endif

namespace quorvel::server::web {

namespace {

// SQLite: a read-only connection per request, which WAL lets run beside the writer.
class SqliteReadSide final : public ReadSide {
  public:
    explicit SqliteReadSide(std::string path) : path_(std::move(path)) {}
    std::vector<MessageRow> Messages(const MessageQuery& query, bool& truncated) override {
        return ReadOnlyDatabase(path_).Messages(query, truncated);
    }
    std::vector<LastSeen> LastMessages() override { return ReadOnlyDatabase(path_).LastMessages(); }
    std::vector<InvalidCount> InvalidSince(const std::string& since) override {
        return ReadOnlyDatabase(path_).InvalidSince(since);
    }
    std::vector<Activity> ReceivedSince(const std::string& since,
                                        const std::string& recent) override {
        return ReadOnlyDatabase(path_).ReceivedSince(since, recent);
    }
    bool Shared() const override { return false; }

  private:
    std::string path_;
};

#ifdef QUORVEL_HAVE_POSTGRESQL
// PostgreSQL: at most `size` read connections of the store's, made when first needed and kept;
// a request waits for a free one. A connection that failed is made again at its next use.
class PgReadSide final : public ReadSide {
  public:
    PgReadSide(std::string uri, std::size_t size) : uri_(std::move(uri)), size_(size) {}

    std::vector<MessageRow> Messages(const MessageQuery& query, bool& truncated) override {
        RowFilter filter;
        filter.device = query.device;
        filter.since = query.since;
        filter.until = query.until;
        filter.kind = query.kind;
        filter.label = query.label;
        std::vector<MessageRow> rows;
        Use([&](PgStore& store) {
            rows.clear();
            store.ReadNewest(filter, query.valid, static_cast<std::size_t>(query.limit) + 1,
                             [&](const MessageRow& row) { rows.push_back(row); });
        });
        truncated = rows.size() > static_cast<std::size_t>(query.limit);
        if (truncated) rows.pop_back();
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

    std::vector<LastSeen> LastMessages() override {
        std::vector<LastSeen> out;
        for (const auto& t : Select("SELECT device, COALESCE(channel, -1), " +
                                        Time("max(received_at)") + " FROM messages GROUP BY 1, 2",
                                    {})) {
            out.push_back({*t[0], std::stoi(*t[1]), FromPgTime(t[2].value_or(""))});
        }
        return out;
    }

    std::vector<InvalidCount> InvalidSince(const std::string& since) override {
        std::vector<InvalidCount> out;
        for (const auto& t :
             Select("SELECT device, COALESCE(channel, -1), to_char(date_trunc('minute', "
                    "received_at AT TIME ZONE 'UTC'), 'YYYY-MM-DD\"T\"HH24:MI'), count(*) "
                    "FROM messages WHERE received_at >= $1::timestamptz AND NOT valid "
                    "GROUP BY 1, 2, 3",
                    {Bound(since)})) {
            out.push_back({*t[0], std::stoi(*t[1]), *t[2], std::stoll(*t[3])});
        }
        return out;
    }

    std::vector<Activity> ReceivedSince(const std::string& since,
                                        const std::string& recent) override {
        std::vector<Activity> out;
        for (const auto& t :
             Select("SELECT device, COALESCE(channel, -1), count(*) FILTER (WHERE received_at >= "
                    "$2::timestamptz), " +
                        Time("max(received_at)") +
                        " FROM messages WHERE received_at >= $1::timestamptz GROUP BY 1, 2",
                    {Bound(since), Bound(recent)})) {
            out.push_back(
                {*t[0], std::stoi(*t[1]), std::stoll(*t[2]), FromPgTime(t[3].value_or(""))});
        }
        return out;
    }

    bool Shared() const override { return true; }

  private:
    static std::string Time(const std::string& column) {
        return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"BC')";
    }
    static std::string Bound(std::string text) {
        if (!text.empty() && text.back() != 'Z') text += 'Z';
        return ToPgTime(text);
    }

    std::vector<PgStore::Tuple> Select(const std::string& sql,
                                       const std::vector<std::optional<std::string>>& params) {
        std::vector<PgStore::Tuple> out;
        Use([&](PgStore& store) { out = store.Select(sql.c_str(), params); });
        return out;
    }

    // Runs read on a connection of the pool, once more on a new one when it was lost.
    template <typename Read>
    void Use(Read read) {
        std::unique_ptr<PgStore> store = Take();
        try {
            read(*store);
        } catch (const StorageError&) {
            // A connection lost (a restart of PostgreSQL) is made again by the next call.
            Give(std::move(store));
            store = Take();
            read(*store);
        } catch (...) {
            Give(std::move(store));
            throw;
        }
        Give(std::move(store));
    }

    std::unique_ptr<PgStore> Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return !idle_.empty() || made_ < size_; });
        if (!idle_.empty()) {
            auto store = std::move(idle_.back());
            idle_.pop_back();
            return store;
        }
        ++made_;
        lock.unlock();
        try {
            return std::make_unique<PgStore>(uri_, MessageStore::Mode::kRead);
        } catch (...) {
            lock.lock();
            --made_;
            freed_.notify_one();
            throw;
        }
    }

    void Give(std::unique_ptr<PgStore> store) {
        if (!store) return;
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(store));
        freed_.notify_one();
    }

    std::string uri_;
    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgStore>> idle_;
    std::size_t made_ = 0;
};
#endif

}  // namespace

std::unique_ptr<ReadSide> OpenReadSide(const std::string& database, std::size_t connections) {
    if (IsPostgresUri(database)) {
#ifdef QUORVEL_HAVE_POSTGRESQL
        return std::make_unique<PgReadSide>(database, connections);
#else
        (void)connections;
        throw std::runtime_error("this quorvel-server was built without PostgreSQL (libpq)");
#endif
    }
    return std::make_unique<SqliteReadSide>(database);
}

}  // namespace quorvel::server::web
