// The program's entry point: the start-up sequence lives in app/startup_qt.
#include "app/allocator_tuning.h"
#include "app/startup_qt.h"

int main(int argc, char** argv) {
    dovrel::apply_allocator_tuning(argv);
    return dovrel::run_program(argc, argv);
}
