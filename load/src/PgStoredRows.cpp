#include "PgStoredRows.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace quorvel::load {

namespace {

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
    PQclear(r);
    if (!fine) throw std::runtime_error("cannot read messages: " + Error(connection_.get()));
}

std::uint64_t PgStoredRows::ReadNew(OrderChecker& checker, std::int64_t visibleUs) {
    std::uint64_t count = 0;
    for (;;) {
        const std::string last = std::to_string(lastId_);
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
            lastId_ = std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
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
        count += std::uint64_t(rows);
        if (rows < 200000) return count;
    }
}

}  // namespace quorvel::load
