// cli/sat_input.cpp
#include "cli/sat_input.h"

#include <algorithm>
#include <csignal>

#include "download/solicitud.h"

namespace dovrel::cli {

namespace {

// Process-wide: on_interrupt writes it and sat_cancel_flag() hands it out; nothing in this file
// sets it back to false.
std::atomic<bool> g_cancel{false};

void on_interrupt(int) {
    g_cancel = true;
    // The handler puts the default action back, which is how a second Ctrl+C ends the process
    // instead of raising the flag again.
    std::signal(SIGINT, SIG_DFL);
}

bool one_of(const std::string& value, const std::vector<std::string>& choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

}  // namespace

// Options match exactly, flags before with_value. A repeated option keeps its last value, and
// parsing goes on after a problem, so error holds only the last one. A value is taken as is, even
// one starting with "--": "--desde --hasta" stores "--hasta" as the value of --desde. A bare "--"
// is an unknown option, while "-x" or "-" goes to pos.
SatArgs parse_sat_args(int argc, char** argv, int from, const std::vector<std::string>& with_value,
                       const std::vector<std::string>& flags) {
    SatArgs a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            if (one_of(s, flags)) {
                a.opts[s] = "1";
            } else if (one_of(s, with_value)) {
                if (i + 1 >= argc) a.error = "falta el valor de " + s;
                else a.opts[s] = argv[++i];
            } else {
                a.error = "opción desconocida: " + s;
            }
        } else {
            a.pos.push_back(s);
        }
    }
    return a;
}

std::string consulta_problem(const std::string& consulta) {
    return one_of(consulta, {"Emitidos", "Recibidos"}) ? std::string() : "--consulta: Emitidos o Recibidos";
}

std::string comprobante_problem(const std::string& comprobante) {
    return one_of(comprobante, {"Todos", "Ingreso", "Egreso", "Pago", "Nómina", "Traslado"})
               ? std::string()
               : "--comprobante: Todos, Ingreso, Egreso, Pago, Nómina o Traslado";
}

// The checks stop at the first that fails: unparsable dates, then a reversed period, then one out
// of range. desde equal to hasta passes, and desde and hasta are filled in even when a check
// fails.
SatPeriod read_sat_period(const std::string& desde, const std::string& hasta, QDate hoy) {
    SatPeriod p;
    p.desde = QDate::fromString(QString::fromStdString(desde), "yyyy-MM-dd");
    p.hasta = QDate::fromString(QString::fromStdString(hasta), "yyyy-MM-dd");
    if (!p.desde.isValid() || !p.hasta.isValid()) p.usage = "fechas en la forma AAAA-MM-DD";
    else if (p.desde > p.hasta) p.failure = "La fecha inicial no puede ser mayor a la fecha final.";
    else if (p.desde < fecha_minima(hoy) || p.hasta > hoy)
        p.failure = "El SAT solo acepta periodos desde el " + fecha_minima(hoy).toString("dd/MM/yyyy").toStdString() +
                    " hasta hoy.";
    return p;
}

std::atomic<bool>& sat_cancel_flag() { return g_cancel; }

void catch_interrupt() { std::signal(SIGINT, on_interrupt); }

}  // namespace dovrel::cli
