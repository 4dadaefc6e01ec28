/*
 * Checks a configuration file ahead of CLI11 and later traces a refused value back to its line.
 * Check walks argv on its own to find the path and to note which options were given there, then
 * records the line number of each key. Locate uses those records, so it has to run after Check;
 * before that it returns messages unchanged.
 */
#include "cli/ConfigFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace quorvel::server::cli {

namespace {

// Dropping '\r' as well lets files with CRLF line ends pass.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "--config FILE:LINE: WHAT".
UsageError ConfigLineError(const std::string& where, const std::string& what) {
    return UsageError("--config", where, what);
}

}  // namespace

CLI::Option* ConfigFile::Add(CLI::App& app) {
    return app
        .set_config("--config", "",
                    "Read options from FILE, one \"key = value\" line each (the option's "
                    "name without --, e.g. listen = 0.0.0.0:5000); the command line wins")
        ->type_name("FILE");
}

void ConfigFile::Check(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") break;
        if (argument.rfind("--", 0) != 0) continue;
        // Without '=' find gives npos and the whole argument is the name; "--listen=x" gives
        // "--listen".
        const std::string name = argument.substr(0, argument.find('='));
        onCommandLine_.push_back(name);
        if (name == "--config") {
            if (argument.size() > name.size()) {
                path_ = argument.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                // Steps over the file name, so that it is not itself examined as an option.
                path_ = argv[++i];
            }
        }
    }
    if (path_.empty()) return;
    std::ifstream in(path_);
    if (!in) return;  // CLI11 reports a file it cannot read
    std::string line;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        const std::string where = path_ + ":" + std::to_string(number);
        if (text[0] == '[') {
            throw ConfigLineError(where, "sections are not used: every key stands alone");
        }
        // Only the first '=' splits the line, so a value may contain more: "db = a=b" gives key
        // "db" and value "a=b".
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            throw ConfigLineError(where, "'" + text + "' is not a \"key = value\" line");
        }
        const std::string key = Trim(text.substr(0, equals));
        const CLI::Option* option = app.get_option_no_throw("--" + key);
        // config, help and version are refused as keys even where app has options of those names.
        if (key.empty() || key == "config" || key == "help" || key == "version" || !option) {
            throw ConfigLineError(where, "unknown key '" + key + "'");
        }
        if (Trim(text.substr(equals + 1)).empty()) {
            throw ConfigLineError(where, "key '" + key + "' has no value");
        }
        lines_[key] = number;
    }
}

std::string ConfigFile::Locate(const std::string& message) const {
    // The longest key first: --mqtt-ca before --mqtt.
    std::vector<std::string> keys;
    for (const auto& entry : lines_) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& key : keys) {
        const std::string option = "--" + key;
        const auto at = message.find(option);
        if (at == std::string::npos) continue;
        // Accepts the name only where it ends: "--mqtt" found inside "--mqtt-ca" is followed by
        // '-', so it is no match for the key mqtt.
        const auto after = at + option.size();
        if (after < message.size() &&
            (std::isalnum(static_cast<unsigned char>(message[after])) || message[after] == '-')) {
            continue;
        }
        // The command line wins over the file, so the refused value came from there and the file's
        // line must not be blamed.
        if (std::find(onCommandLine_.begin(), onCommandLine_.end(), option) !=
            onCommandLine_.end()) {
            return message;
        }
        return "--config " + path_ + ":" + std::to_string(lines_.at(key)) + ": key " + key + ": " +
               message;
    }
    return message;
}

}  // namespace quorvel::server::cli
