// The commands of dovrel-cli register themselves here from their own source
// file, so each lives apart from the others:
//
//   namespace { const dovrel::cli::Registration reg{{"pdf", kSummary, kSynopsis, kDetails, run_pdf}}; }
//
// The function receives argc/argv with argv[0] the program and argv[1] the
// command's name, and returns the process exit status (cli/usage.h). The
// texts make the command's line of the general help and its own help.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dovrel::cli {

using CommandFn = std::function<int(int argc, char** argv)>;

struct Command {
    std::string name;
    std::string summary;   //!< one line of the general help, no line break
    std::string synopsis;  //!< follows "Uso: "; a line per form, each "dovrel-cli ..."
    std::string details;   //!< what the command does, its options and its exit status
    CommandFn run;
};

//! Every registered command, by name.
std::vector<Command>& registry();

struct Registration {
    explicit Registration(Command command);
};

const Command* find_command(const std::string& name);

// Shared by every command: the locale for log stamps and the .env file
// beside the program, both set up before a command runs.
void prepare_environment();

}  // namespace dovrel::cli
