#include "cli/commands.h"

#include <algorithm>

namespace dovrel::cli {

std::vector<Command>& registry() {
    static std::vector<Command> commands;
    return commands;
}

// Registrations run in an order no source file controls; the list is kept
// sorted so the help reads the same on every build.
Registration::Registration(Command command) {
    auto& commands = registry();
    const auto at = std::lower_bound(commands.begin(), commands.end(), command.name,
                                     [](const Command& c, const std::string& name) { return c.name < name; });
    commands.insert(at, std::move(command));
}

const Command* find_command(const std::string& name) {
    for (const auto& c : registry())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace dovrel::cli
