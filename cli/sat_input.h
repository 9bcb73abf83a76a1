// cli/sat_input.h
//
// What the sat subcommands read from their command line alike: options,
// the kind of query and of CFDI, the period, and Ctrl+C.
#pragma once

#include <QDate>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace dovrel::cli {

struct SatArgs {
    std::map<std::string, std::string> opts;  //!< "--name" to its value ("1" for a flag)
    std::vector<std::string> pos;             //!< arguments that are no option
    std::string error;                        //!< a usage error, empty when none
};

//! Reads argv[from..argc): the options of with_value take the next
//! argument, those of flags none; any other "--" option is an error.
SatArgs parse_sat_args(int argc, char** argv, int from, const std::vector<std::string>& with_value,
                       const std::vector<std::string>& flags);

//! The usage error of a --consulta or --comprobante value, empty when it is
//! one the SAT takes.
std::string consulta_problem(const std::string& consulta);
std::string comprobante_problem(const std::string& comprobante);

//! A period of --desde and --hasta as SAT takes it. `usage` is a command
//! line error (dates not in the form AAAA-MM-DD); `failure` a period SAT
//! refuses (reversed, too old, in the future). Both empty: desde and hasta
//! hold it.
struct SatPeriod {
    QDate desde, hasta;
    std::string usage, failure;
};
SatPeriod read_sat_period(const std::string& desde, const std::string& hasta, QDate hoy);

//! Raised by the first Ctrl+C once catch_interrupt() ran; a second ends the
//! process as usual.
std::atomic<bool>& sat_cancel_flag();
void catch_interrupt();

}  // namespace dovrel::cli
