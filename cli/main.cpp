// dovrel-cli: the program's pipelines from a terminal, without windows.
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* kUsage =
    "Uso: dovrel-cli COMANDO [opciones]\n"
    "\n"
    "Opciones:\n"
    "  --version   muestra la versión\n"
    "  --help      muestra esta ayuda\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::cout << kUsage;
        return argc < 2 ? 1 : 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::cout << DOVREL_VERSION << "\n";
        return 0;
    }
    std::cerr << "Comando desconocido: " << argv[1] << "\n" << kUsage;
    return 1;
}
