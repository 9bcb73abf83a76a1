// The program's entry point: the start-up sequence lives in app/startup_qt.
#include "app/startup_qt.h"

int main(int argc, char** argv) { return dovrel::run_program(argc, argv); }
