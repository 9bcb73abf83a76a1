/*
 * Opens the FIEL credential for the command line: the password comes from an environment variable
 * or from the terminal with echo turned off, the certificate and key files are read as raw bytes,
 * and all three go to Fiel::crear. Each failure prints its reason on standard error and returns
 * nothing. Once the files are tried, the password buffer is overwritten with zero bytes on every
 * exit.
 */
#include "cli/fiel_input.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "base/log_line.h"
#include "cli/usage.h"

namespace dovrel::cli {

namespace {

std::string read_bytes(const std::string& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    // The message carries the path, so the user learns which of the two files could not be read.
    if (path.empty() || !in) throw std::runtime_error("no se pudo leer " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> read_password() {
    if (const char* env = std::getenv("DOVREL_FIEL_PASSWORD")) return std::string(env);
    // With no terminal there is nobody to prompt, so a piped run without the variable gets nullopt
    // and open_fiel reports the missing password.
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    std::cerr << "Contraseña de la FIEL: " << std::flush;
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    // Only the ECHO bit is cleared, so the line is still ended by Enter; the saved settings are
    // put back before returning.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::string line;
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The Enter key was not echoed, so the prompt line is ended here.
    std::cerr << std::endl;
    return line;
}

}  // namespace

std::optional<Fiel> open_fiel(const std::string& cer, const std::string& key) {
    auto pass = read_password();
    if (!pass) {
        print_error("Falta la contraseña de la FIEL: defina DOVREL_FIEL_PASSWORD o ejecute en una terminal.");
        return std::nullopt;
    }
    // getline already drops the final line feed; this mainly strips line feeds that the
    // environment variable carries.
    pass->erase(std::remove(pass->begin(), pass->end(), '\n'), pass->end());
    std::string cer_bytes, key_bytes;
    try {
        cer_bytes = read_bytes(cer);
        key_bytes = read_bytes(key);
    } catch (const std::exception& e) {
        // A missing file is not a wrong password: say which file.
        pass->assign(pass->size(), '\0');
        print_error(e.what());
        return std::nullopt;
    }
    try {
        Fiel f = Fiel::crear(cer_bytes, key_bytes, *pass);
        pass->assign(pass->size(), '\0');
        return f;
    } catch (const std::exception& e) {
        pass->assign(pass->size(), '\0');
        log_line("Los datos de acceso son incorrectos.");
        print_error(std::string("Los datos de acceso son incorrectos. ") + e.what());
        return std::nullopt;
    }
}

}  // namespace dovrel::cli
