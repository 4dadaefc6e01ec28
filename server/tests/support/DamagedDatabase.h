// A message database that breaks in the middle of a read.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "store/SqliteStore.h"

namespace quorvel::server::testing {

// 4000 rows like sample with the table's pages in order and one leaf in the later part
// overwritten: a read finds the damage only after it has read rows.
inline void MakeDamagedDatabase(const std::string& path, MessageRow sample) {
    {
        SqliteStore store(path);
        std::vector<MessageRow> rows;
        for (int i = 0; i < 4000; ++i) {
            sample.raw = std::string(200, static_cast<char>('a' + i % 26));
            rows.push_back(sample);
        }
        store.Insert(rows);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            db,
            "DROP INDEX IF EXISTS messages_by_device_time; DROP INDEX IF EXISTS messages_by_time; "
            "PRAGMA journal_mode=DELETE; VACUUM",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff pages = file.tellg() / 4096;
    file.seekp((pages * 3 / 4) * 4096);
    const std::string garbage(4096, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

}  // namespace quorvel::server::testing
