// Commands of dovrel-cli beyond "excel" and "impuestos" register themselves
// here from their own source file, so each lives apart from the others:
//
//   namespace { const dovrel::cli::Registration reg{"pdf", kPdfUsage, run_pdf}; }
//
// The function receives argc/argv with argv[0] the program and argv[1] the
// command's name, and returns the process exit status (0 correct, 1 error,
// 2 nothing to do, 130 cancelled). The usage text is appended to --help.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dovrel::cli {

using CommandFn = std::function<int(int argc, char** argv)>;

struct Command {
    std::string name;
    std::string usage;
    CommandFn run;
};

std::vector<Command>& registry();

struct Registration {
    Registration(std::string name, std::string usage, CommandFn run) {
        registry().push_back({std::move(name), std::move(usage), std::move(run)});
    }
};

const Command* find_command(const std::string& name);

// Shared with the built-in commands: the locale for log stamps and the .env
// file beside the program, both set up before a registered command runs.
void prepare_environment();

}  // namespace dovrel::cli
