/*
 * Appends message rows as JSON lines to a spill file and reports how many are whole and synced to
 * the disk. Write creates the file at its first use, giving up the reserved space just before, and
 * keeps the descriptor open for later calls. After a failure it cuts the file back to the last
 * whole row, so what it returns and what the file holds agree. SpillFilesOf works without an
 * object and finds such files by name.
 */
#include "store/SpillFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>

#include "common/Log.h"
#include "common/RowFormat.h"

namespace quorvel::server {

SpillFile::~SpillFile() {
    if (fd_ >= 0) close(fd_);
}

std::string SpillFile::Reserve() {
    if (reserveBytes_ == 0) return "";
    const std::string path = prefix_ + ".spill-reserve";
    // Without O_TRUNC a reserve left by an earlier run keeps its blocks, and posix_fallocate adds
    // just what is lacking.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
    // posix_fallocate returns the error number and does not set errno, hence strerror(error)
    // below.
    const int error = posix_fallocate(fd, 0, static_cast<off_t>(reserveBytes_));
    close(fd);
    if (error != 0) {
        unlink(path.c_str());
        return "cannot reserve " + std::to_string(reserveBytes_ >> 20) + " MiB in " + path + ": " +
               std::strerror(error);
    }
    return "";
}

bool SpillFile::Open() {
    if (fd_ >= 0) return true;
    // Frees the space kept for this moment.
    if (reserveBytes_ > 0) unlink((prefix_ + ".spill-reserve").c_str());
    const std::string stem = prefix_ + ".spill-" + NowFileStamp();
    for (int n = 1; n <= 1000; ++n) {
        const std::string path = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".jsonl";
        // O_EXCL makes a taken name fail with EEXIST, which moves on to the next number. O_APPEND
        // puts each write at the current end, so after a cut by ftruncate the next one starts
        // right there.
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            path_ = path;
            return true;
        }
        if (errno != EEXIST) {
            error_ = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    error_ = "cannot create " + stem + ".jsonl: every name is taken";
    return false;
}

std::size_t SpillFile::Write(const std::vector<MessageRow>& rows) {
    if (rows.empty() || !Open()) return 0;
    const off_t start = lseek(fd_, 0, SEEK_END);
    std::string text;
    std::vector<std::size_t> ends;  // where each row's line ends in text
    ends.reserve(rows.size());
    for (const MessageRow& row : rows) {
        MessageRow unnumbered = row;
        unnumbered.id = 0;
        text += FormatJsonLine(unnumbered);
        ends.push_back(text.size());
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = "cannot write " + path_ + ": " + std::strerror(n < 0 ? errno : EIO);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == text.size() && fdatasync(fd_) != 0) {
        // Nothing of this call is sure to be on the disk.
        error_ = "cannot sync " + path_ + ": " + std::strerror(errno);
        done = 0;
    }
    // Counts the rows whose line was written completely. With ends 100, 250, 400 and done 300,
    // whole is 2 and the file is cut to start + 250. After a failed sync done is 0, so the whole
    // call is cut off.
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= done) ++whole;
    if (whole < rows.size()) {
        // Keep the file a sequence of whole lines: cut off a partly written one.
        const std::size_t keep = whole == 0 ? 0 : ends[whole - 1];
        if (start >= 0 && ftruncate(fd_, start + static_cast<off_t>(keep)) != 0) {
            error_ += "; and cannot cut it back: " + std::string(std::strerror(errno));
        } else if (start == 0 && keep == 0) {
            // Holding nothing, the file would only mislead: the next write tries anew.
            unlink(path_.c_str());
            close(fd_);
            fd_ = -1;
            path_.clear();
        }
    }
    return whole;
}

std::vector<std::string> SpillFilesOf(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path whole(prefix);
    const fs::path folder = whole.has_parent_path() ? whole.parent_path() : fs::path(".");
    const std::string name = whole.filename().string();
    // Matched against what follows the prefix's file name: for q.db it accepts
    // q.db.spill-20240305T130709Z-2.jsonl and q.db.reader-3.spill-20240305T130709Z.jsonl, but not
    // q.db.spill-reserve.
    const std::regex spill("\\.(reader-[0-9]+\\.)?spill-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\.jsonl");
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (file.size() > name.size() && file.compare(0, name.size(), name) == 0 &&
            std::regex_match(file.substr(name.size()), spill) && it->is_regular_file(error)) {
            found.push_back((folder / file).string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace quorvel::server
