/*
 * Builds the help texts from the command registry, plus the error output every command shares.
 * general_help lists each registered command and "help" in aligned columns. command_help and
 * usage_error both start from usage_lines; usage_error also prints the message before it and a
 * pointer to the full help after it. Both usage_error overloads return kExitError. wants_help and
 * require_folder are small checks that commands run before their work.
 */
#include "cli/usage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli/commands.h"

namespace dovrel::cli {

std::string general_help() {
    // Starting at the length of "help" keeps the trailing help line aligned too. With a longest
    // name "texto" the width is 5: "texto" gets two spaces before its summary and "help" gets
    // three.
    std::size_t width = std::strlen("help");
    for (const auto& c : registry()) width = std::max(width, c.name.size());
    auto line = [width](const std::string& name, const std::string& summary) {
        return "  " + name + std::string(width - name.size() + 2, ' ') + summary + "\n";
    };
    std::string text =
        "Uso: dovrel-cli COMANDO [opciones]\n"
        "     dovrel-cli help COMANDO   (o dovrel-cli COMANDO --help)\n"
        "\n"
        "Comandos:\n";
    for (const auto& c : registry()) text += line(c.name, c.summary);
    text += line("help", "muestra esta ayuda, o la de un comando");
    text +=
        "\n"
        "Opciones:\n"
        "  --help, -h   muestra esta ayuda\n"
        "  --version    muestra la versión\n"
        "\n"
        "Salida: 0 correcto, 1 error, 2 nada que hacer (la ayuda de cada comando dice\n"
        "cuándo), 130 cancelado (Ctrl+C).\n";
    return text;
}

namespace {

// "Uso: " and the synopsis, its further forms aligned under the first.
std::string usage_lines(const Command& command) {
    std::string text = "Uso: ";
    // The five spaces after each break match the width of "Uso: ".
    for (char c : command.synopsis) text += c == '\n' ? std::string("\n     ") : std::string(1, c);
    return text + "\n";
}

}  // namespace

std::string command_help(const Command& command) { return usage_lines(command) + "\n" + command.details; }

void print_error(const std::string& message) { std::cerr << "dovrel-cli: " << message << std::endl; }

int usage_error(const Command& command, const std::string& message) {
    print_error(message);
    std::cerr << usage_lines(command) << "Escriba «dovrel-cli help " << command.name << "» para ver la ayuda completa." << std::endl;
    return kExitError;
}

int usage_error(const std::string& command_name, const std::string& message) {
    if (const Command* command = find_command(command_name)) return usage_error(*command, message);
    print_error(message);
    return kExitError;
}

bool wants_help(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) {
        // "--" ends the scan, so a file called "-h" given after it is not a help request.
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

bool require_folder(const std::string& path) {
    std::error_code ec;
    // With ec, filesystem errors do not throw; they make both checks false, so an unreadable path
    // is reported as missing.
    if (std::filesystem::is_directory(path, ec)) return true;
    if (std::filesystem::exists(path, ec))
        print_error("No es una carpeta: " + path);
    else
        print_error("No existe la carpeta: " + path);
    return false;
}

}  // namespace dovrel::cli
