#include "cli/commands.h"

namespace dovrel::cli {

std::vector<Command>& registry() {
    static std::vector<Command> commands;
    return commands;
}

const Command* find_command(const std::string& name) {
    for (const auto& c : registry())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace dovrel::cli
