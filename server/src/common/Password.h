// Passwords of the web view's users: libcrypt hashes (yescrypt, or bcrypt) in "user:hash" lines.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvel::server {

// A new yescrypt hash of password (a fresh salt each time); throws std::runtime_error.
std::string HashPassword(const std::string& password);

// True when password hashes to hash, compared in constant time.
bool PasswordMatches(const std::string& password, const std::string& hash);

// The users of a file of "user:hash" lines (blank lines and lines that begin with '#' are
// skipped); the hash must be yescrypt ($y$) or bcrypt ($2b$, $2y$, $2a$). Throws
// std::runtime_error naming the file and line of anything else.
std::map<std::string, std::string> ReadUsers(const std::string& path);

}  // namespace quorvel::server
