/*
 * Hashes passwords with libcrypt, checks them against stored hashes and reads the file that holds
 * those hashes. The hash text carries its own method, cost and salt, so checking needs nothing but
 * the password and that text. Both hashing paths wipe libcrypt's work area before they return.
 */
#include "common/Password.h"

#include <crypt.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace quorvel::server {

std::string HashPassword(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The prefix chooses yescrypt, count 0 its default cost, and the null pointer lets libcrypt
    // fetch the random bytes itself.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
        throw std::runtime_error("cannot make a salt for yescrypt");
    }
    // make_unique zeroes the structure, as crypt_r needs before its first use; its size is better
    // kept off the stack.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), salt, data.get());
    if (hash == nullptr || hash[0] == '*') throw std::runtime_error("cannot hash the password");
    // hash points into data, so it is copied before the wipe.
    std::string out = hash;
    explicit_bzero(data.get(), sizeof(crypt_data));
    return out;
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();
    const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
    // libcrypt may report failure by a text beginning with '*' instead of null; that must not
    // count as a hash.
    bool same = computed != nullptr && computed[0] != '*';
    if (same) {
        const std::string_view a(computed);
        // Differences are gathered without an early exit, so the time does not show where the
        // first one lies.
        unsigned char differ = a.size() != hash.size();
        for (std::size_t i = 0; i < a.size() && i < hash.size(); ++i) {
            differ |= static_cast<unsigned char>(a[i] ^ hash[i]);
        }
        same = differ == 0;
    }
    explicit_bzero(data.get(), sizeof(crypt_data));
    return same;
}

std::map<std::string, std::string> ReadUsers(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read the users file " + path);
    std::map<std::string, std::string> users;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        // Skipped lines count too, so that faults name the line an editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto fault = [&](const std::string& what) {
            return std::runtime_error(path + " line " + std::to_string(number) + ": " + what);
        };
        // Splits at the first colon, so a user name cannot hold one.
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) throw fault("not user:hash");
        const std::string hash = line.substr(colon + 1);
        const bool known = hash.rfind("$y$", 0) == 0 || hash.rfind("$2b$", 0) == 0 ||
                           hash.rfind("$2y$", 0) == 0 || hash.rfind("$2a$", 0) == 0;
        if (!known) {
            throw fault(
                "the hash is neither yescrypt ($y$) nor bcrypt ($2b$); make the line "
                "with quorvel-server passwd");
        }
        // When a user appears twice, the later line wins.
        users[line.substr(0, colon)] = hash;
    }
    if (users.empty()) throw std::runtime_error("the users file " + path + " names no user");
    return users;
}

}  // namespace quorvel::server
