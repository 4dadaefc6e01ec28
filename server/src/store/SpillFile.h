// Messages the database could not take, kept as JSON Lines in a file of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/MessageRow.h"

namespace quorvel::server {

// A file PREFIX.spill-YYYYmmddTHHMMSSZ.jsonl (with -2, -3, ... before .jsonl when that name is
// taken: an earlier spill is never overwritten), created at the first write. Each row is one
// line in the export's JSON Lines form, with "id": null since the database never numbered it.
//
// A full disk usually holds the database and the spill file alike, so space for the spill can be
// kept in advance: Reserve() allocates PREFIX.spill-reserve, and the first write removes it just
// before it creates the spill file.
class SpillFile {
  public:
    explicit SpillFile(std::string prefix, std::uintmax_t reserveBytes = 0)
        : prefix_(std::move(prefix)), reserveBytes_(reserveBytes) {}
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends the rows and syncs them to the disk. Returns how many are in the file whole;
    // when that is fewer than all, the rest are not in it and Error() says why.
    std::size_t Write(const std::vector<MessageRow>& rows);

    // Makes sure the reserve file holds reserveBytes (kept from an earlier run when it is
    // there); returns why not, or "" when it does or no reserve was asked for.
    std::string Reserve();

    const std::string& Path() const { return path_; }  // empty until created
    const std::string& Error() const { return error_; }

  private:
    bool Open();

    std::string prefix_;
    std::uintmax_t reserveBytes_;
    std::string path_;
    std::string error_;
    int fd_ = -1;
};

}  // namespace quorvel::server
