/*
 * Hands rows not yet seen from the messages table to an OrderChecker, in pages ordered by id, with
 * one statement that the constructor prepares and ReadNew runs. Between calls below_ and above_
 * hold the progress: a row is new when its id is greater than below_ and not in above_. Each call
 * starts again from below_, so a row committed late under a higher id is still found.
 */
#include "PgStoredRows.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace quorvel::load {

namespace {

// received_at comes back as whole microseconds since the epoch. The LIMIT must not fall below the
// 200000 that ReadNew tests, or a full page would pass for the last one.
constexpr const char* kQuery =
    "SELECT id, (extract(epoch FROM received_at) * 1000000)::bigint, peer, channel, kind, label, "
    "value, valid FROM messages WHERE id > $1::bigint ORDER BY id LIMIT 200000";

std::string Error(PGconn* c) {
    std::string text = PQerrorMessage(c);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

PgStoredRows::PgStoredRows(const std::string& uri) : connection_(PQconnectdb(uri.c_str())) {
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + uri + ": " + Error(connection_.get()));
    }
    PGresult* r = PQprepare(connection_.get(), "new_rows", kQuery, 1, nullptr);
    const bool fine = PQresultStatus(r) == PGRES_COMMAND_OK;
    // The error text lives in the connection, so Error can still read it after the result is
    // cleared.
    PQclear(r);
    if (!fine) throw std::runtime_error("cannot read messages: " + Error(connection_.get()));
}

std::uint64_t PgStoredRows::ReadNew(OrderChecker& checker, std::int64_t visibleUs) {
    std::uint64_t count = 0;
    for (std::int64_t after = below_;;) {
        const std::string last = std::to_string(after);
        const char* values[] = {last.c_str()};
        PGresult* r = PQexecPrepared(connection_.get(), "new_rows", 1, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            PQclear(r);
            throw std::runtime_error("reading messages: " + Error(connection_.get()));
        }
        const int rows = PQntuples(r);
        for (int i = 0; i < rows; ++i) {
            const auto text = [&](int column) {
                return std::string_view(PQgetvalue(r, i, column),
                                        std::size_t(PQgetlength(r, i, column)));
            };
            const std::int64_t id = std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
            // The page cursor moves over skipped rows too, else a full page of known ids would be
            // fetched again without end.
            after = id;
            if (id <= below_) continue;
            if (id == below_ + 1) {
                below_ = id;
            } else if (!above_.insert(id).second) {
                continue;
            }
            // With below_ at 5 and above_ holding 7 and 8, id 6 sets below_ to 6, then this loop
            // takes it to 8 and empties above_.
            while (!above_.empty() && *above_.begin() == below_ + 1) {
                ++below_;
                above_.erase(above_.begin());
            }
            ++count;
            StoredRow row;
            row.receivedUs = std::strtoll(PQgetvalue(r, i, 1), nullptr, 10);
            row.peer = text(2);
            if (!PQgetisnull(r, i, 3)) row.channel = std::atoi(PQgetvalue(r, i, 3));
            row.kind = text(4);
            if (!PQgetisnull(r, i, 5)) row.label = text(5);
            if (!PQgetisnull(r, i, 6)) row.value = std::strtoll(PQgetvalue(r, i, 6), nullptr, 10);
            row.valid = text(7) == "t";
            checker.Add(row, visibleUs);
        }
        PQclear(r);
        if (rows < 200000) break;
    }
    // An id that has not come in 10 s, while later ones have, belongs to no stored row.
    if (above_.empty()) {
        missingSinceUs_ = 0;
    } else if (missingSinceUs_ == 0) {
        missingSinceUs_ = visibleUs;
    } else if (visibleUs - missingSinceUs_ > 10'000'000) {
        // With below_ at 5 and above_ holding 8, 9 and 12, below_ becomes 9, 12 stays and the wait
        // starts anew.
        below_ = *above_.begin();
        above_.erase(above_.begin());
        while (!above_.empty() && *above_.begin() == below_ + 1) {
            ++below_;
            above_.erase(above_.begin());
        }
        missingSinceUs_ = above_.empty() ? 0 : visibleUs;
    }
    return count;
}

}  // namespace quorvel::load
