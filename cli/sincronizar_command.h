// cli/sincronizar_command.h
//
// `dovrel-cli sat sincronizar`, dispatched from `dovrel-cli sat`
// (cli/sat_command.cpp), whose help carries these texts.
#pragma once

namespace dovrel::cli {

extern const char* const kSincronizarSynopsis;
extern const char* const kSincronizarDetails;
extern const char* const kSincronizarExit;

//! argv[2] is "sincronizar"; returns the exit status.
int run_sincronizar(int argc, char** argv);

}  // namespace dovrel::cli
