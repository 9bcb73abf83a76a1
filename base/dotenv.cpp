// base/dotenv.cpp
#include "base/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.h"

namespace dovrel {

DotenvResult load_dotenv(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file returns not_found with no error text.
    if (!std::filesystem::exists(status)) return {DotenvResult::not_found, {}};
    if (std::filesystem::is_directory(status)) return {DotenvResult::failed, "it is a folder"};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {DotenvResult::failed, std::string("cannot open it: ") + std::strerror(errno)};
    std::stringstream whole;
    whole << in.rdbuf();
    if (in.bad()) return {DotenvResult::failed, "cannot read it"};

    std::string line;
    bool first = true;
    while (std::getline(whole, line)) {
        // Windows editors start UTF-8 files with a byte-order mark, which would
        // otherwise become part of the first name.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        line = std::string(trim(line));
        if (line.empty() || line[0] == '#') continue;
        // The line is trimmed again after "export " is cut, so "export  NAME=x" still gives the
        // name NAME.
        if (line.rfind("export ", 0) == 0) line = std::string(trim(line.substr(7)));
        auto eq = line.find('=');
        // A line without '=' is skipped without any report.
        if (eq == std::string::npos) continue;
        std::string key(trim(line.substr(0, eq)));
        std::string value(trim(line.substr(eq + 1)));
        // The quotes must match: 'a" keeps both of its quote marks.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The 0 keeps a variable that is already set, so a name repeated in the file keeps its
        // first value.
        if (!key.empty()) setenv(key.c_str(), value.c_str(), 0);
    }
    return {DotenvResult::loaded, {}};
}

std::filesystem::path program_dir(const char* argv0) {
    std::error_code ec;
    // On Linux, /proc/self/exe resolves to the running program itself.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
    // A relative argv0 is resolved against the current folder.
    if (argv0 && *argv0) return std::filesystem::absolute(argv0, ec).parent_path();
    return std::filesystem::current_path(ec);
}

std::filesystem::path dotenv_path(const char* argv0) {
    const std::filesystem::path dotenv = program_dir(argv0) / ".env";
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(dotenv, ec);
    // If the path cannot be made absolute, it is returned as built.
    return ec ? dotenv : full;
}

}  // namespace dovrel
