// What every subcommand of quorvel-server shares: usage errors and how they end the program.
#pragma once

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::server::cli {

// A value on the command line that cannot be used; the program ends with status 2.
class UsageError : public std::runtime_error {
  public:
    // "OPTION VALUE: FAULT", e.g. "--listen 1.2.3.4:99999: port must be 0..65535".
    UsageError(std::string_view option, std::string_view value, std::string_view fault)
        : std::runtime_error(std::string(option) + " " + std::string(value) + ": " +
                             std::string(fault)) {}
};

// Exit status of every usage error, CLI11's own included.
constexpr int kUsageStatus = 2;

// The same look for CLI11's errors and ours: "quorvel-server: WHAT" and a hint.
void SetUsageStyle(CLI::App& app);

// Reports a parse error of CLI11 (or --help, --version) and returns the exit status.
int ExitForParseError(const CLI::App& app, const CLI::ParseError& error);

// Reports one of ours and returns the exit status.
int ExitForUsageError(const UsageError& error);
// The same for a text of its own ("quorvel-server: TEXT" and the hint).
int ExitForUsageText(const std::string& text);

}  // namespace quorvel::server::cli
