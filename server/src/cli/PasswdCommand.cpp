/*
 * Reads a password, hashes it and prints the user's line. Prompts and errors go to standard error,
 * so standard output carries only that line and can be redirected to a file. On a terminal the
 * password is read twice and compared; piped input is read once.
 */
#include "cli/PasswdCommand.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/Usage.h"
#include "common/Password.h"

namespace quorvel::server::cli {

namespace {

// One line of standard input; on a terminal without echo, after a prompt on standard error.
bool ReadSecretLine(const char* prompt, std::string& out) {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios before{};
    if (terminal) {
        std::fputs(prompt, stderr);
        tcgetattr(STDIN_FILENO, &before);
        // Only ECHO is cleared, so editing keys such as backspace still work. The old settings are
        // kept for restoring after the read, and TCSAFLUSH drops input typed before the switch.
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, out));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        // The user's Enter was not echoed, so the line is ended here.
        std::fputs("\n", stderr);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return read;
}

}  // namespace

CLI::App* AddPasswdCommand(CLI::App& app, PasswdOptions& options) {
    CLI::App* command = app.add_subcommand(
        "passwd",
        "Print a line for --http-users (USER:HASH, yescrypt) for a password read from the "
        "terminal without echo, or from the first line of standard input");
    command->add_option("user", options.user, "The user's name (no ':')")
        ->required()
        ->type_name("USER");
    return command;
}

int RunPasswd(const PasswdOptions& options) {
    // ':' separates name and hash in the printed line, so a name holding one would split in the
    // wrong place.
    if (options.user.find(':') != std::string::npos || options.user.empty()) {
        throw UsageError("passwd", options.user, "a user's name cannot be empty nor hold ':'");
    }
    std::string password;
    if (!ReadSecretLine("password: ", password) || password.empty()) {
        std::cerr << "quorvel-server passwd: no password given\n";
        return 1;
    }
    if (isatty(STDIN_FILENO) == 1) {
        std::string again;
        const bool read = ReadSecretLine("again: ", again);
        const bool same = read && again == password;
        // Unlike a plain memset, explicit_bzero is not optimized away when the buffer is not read
        // again.
        explicit_bzero(again.data(), again.size());
        if (!same) {
            explicit_bzero(password.data(), password.size());
            std::cerr << "quorvel-server passwd: the two passwords differ\n";
            return 1;
        }
    }
    try {
        const std::string hash = HashPassword(password);
        explicit_bzero(password.data(), password.size());
        std::cout << options.user << ':' << hash << '\n';
    } catch (const std::exception& e) {
        explicit_bzero(password.data(), password.size());
        std::cerr << "quorvel-server passwd: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace quorvel::server::cli
