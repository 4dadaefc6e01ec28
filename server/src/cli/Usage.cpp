/*
 * Gives CLI11's parse errors and the server's own usage errors one look and one exit status, with
 * the same hint after each message.
 */
#include "cli/Usage.h"

#include <iostream>

namespace quorvel::server::cli {

namespace {
constexpr const char* kHint = "Run with --help for more information.";
}

void SetUsageStyle(CLI::App& app) {
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string("quorvel-server: ") + error.what() + "\n" + kHint + "\n";
    });
}

int ExitForParseError(const CLI::App& app, const CLI::ParseError& error) {
    // CLI11's exit prints the help, version or error text itself; only its status is replaced.
    const int status = app.exit(error);
    // --help and --version end with 0; every other parse error is a usage error.
    return status == 0 ? 0 : kUsageStatus;
}

int ExitForUsageError(const UsageError& error) { return ExitForUsageText(error.what()); }

int ExitForUsageText(const std::string& text) {
    std::cerr << "quorvel-server: " << text << '\n' << kHint << '\n';
    return kUsageStatus;
}

}  // namespace quorvel::server::cli
