// dovrel-cli sat sincronizar: the planning of a period into requests SAT
// accepts, and whole runs of the command against the loopback stand-in of
// SAT in its period mode (splitting, resume after kill -9, dedupe, pending
// requests, two runs at once, the reconciliation workbook).
#include <gtest/gtest.h>

#include <QDate>

#include <map>
#include <string>
#include <vector>

#include "download/sincronizacion.h"

using dovrel::Plan;
using dovrel::Tramo;

namespace {

QDate d(const char* iso) { return QDate::fromString(iso, "yyyy-MM-dd"); }

}  // namespace

namespace dovrel {
void PrintTo(const Tramo& t, std::ostream* os) {
    *os << t.desde.toString("yyyy-MM-dd").toStdString() << ".." << t.hasta.toString("yyyy-MM-dd").toStdString();
}
}  // namespace dovrel

// Every planned stretch is within the cap, the stretches are in order and
// apart, and together they hold every CFDI of the period: a day the plan
// drops is a day whose CFDI are never asked for.
TEST(PlanTramos, StretchesCoverEveryCfdiWithinTheCap) {
    struct Caso {
        const char* nombre;
        Tramo periodo;
        std::map<QDate, std::int64_t> por_dia;
        std::int64_t cap;
        std::vector<Tramo> esperados;  // empty: only the properties are checked
        std::vector<Tramo> excedidos;
    };
    std::map<QDate, std::int64_t> enero;  // 5 a day
    for (QDate x = d("2024-01-01"); x <= d("2024-01-31"); x = x.addDays(1)) enero[x] = 5;
    std::map<QDate, std::int64_t> anio;  // 2,000 a month, uneven days
    for (QDate x = d("2024-01-01"); x <= d("2024-12-31"); x = x.addDays(1)) anio[x] = 40 + x.day() % 30;
    const std::vector<Caso> casos = {
        {"under the cap: one request", {d("2024-01-01"), d("2024-01-31")}, enero, 155,
         {{d("2024-01-01"), d("2024-01-31")}}, {}},
        {"one over: halves, the first the shorter", {d("2024-01-01"), d("2024-01-31")}, enero, 154,
         {{d("2024-01-01"), d("2024-01-15")}, {d("2024-01-16"), d("2024-01-31")}}, {}},
        {"empty stretches are not asked for", {d("2024-01-01"), d("2024-01-31")},
         {{d("2024-01-01"), 3}, {d("2024-01-31"), 3}}, 4,
         {{d("2024-01-01"), d("2024-01-15")}, {d("2024-01-16"), d("2024-01-31")}}, {}},
        {"an empty half is left out", {d("2024-01-01"), d("2024-01-31")},
         {{d("2024-01-20"), 3}, {d("2024-01-31"), 3}}, 4,
         {{d("2024-01-16"), d("2024-01-23")}, {d("2024-01-24"), d("2024-01-31")}}, {}},
        {"a day over the cap is reported, not looped", {d("2024-01-01"), d("2024-01-04")},
         {{d("2024-01-02"), 9}, {d("2024-01-04"), 1}}, 5,
         {{d("2024-01-03"), d("2024-01-04")}}, {{d("2024-01-02"), d("2024-01-02")}}},
        {"nothing at all", {d("2024-01-01"), d("2024-01-31")}, {}, 10, {}, {}},
        {"counts outside the period are ignored", {d("2024-02-01"), d("2024-02-29")}, enero, 1, {}, {}},
        {"a year with a small cap", {d("2024-01-01"), d("2024-12-31")}, anio, 1000, {}, {}},
        {"a single day", {d("2024-03-05"), d("2024-03-05")}, anio, 1000,
         {{d("2024-03-05"), d("2024-03-05")}}, {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        const Plan plan = dovrel::plan_tramos(c.periodo, c.por_dia, c.cap);
        if (!c.esperados.empty() || c.por_dia.empty()) EXPECT_EQ(plan.tramos, c.esperados);
        EXPECT_EQ(plan.excedidos, c.excedidos);
        std::int64_t cubiertos = 0, total = 0;
        for (const auto& [dia, n] : c.por_dia)
            if (dia >= c.periodo.desde && dia <= c.periodo.hasta) total += n;
        QDate previo = c.periodo.desde.addDays(-1);
        for (const auto& t : plan.tramos) {
            EXPECT_GT(t.desde, previo);
            EXPECT_LE(t.desde, t.hasta);
            EXPECT_LE(t.hasta, c.periodo.hasta);
            previo = t.hasta;
            std::int64_t n = 0;
            for (const auto& [dia, k] : c.por_dia)
                if (dia >= t.desde && dia <= t.hasta) n += k;
            EXPECT_LE(n, c.cap);
            EXPECT_GT(n, 0);
            cubiertos += n;
        }
        for (const auto& t : plan.excedidos)
            for (const auto& [dia, k] : c.por_dia)
                if (dia == t.desde) cubiertos += k;
        EXPECT_EQ(cubiertos, total);
    }
}

TEST(PlanTramos, HalvesAreWholeDaysAndMeet) {
    for (const auto& [desde, hasta] : std::vector<std::pair<const char*, const char*>>{
             {"2024-01-01", "2024-01-02"}, {"2024-01-01", "2024-01-31"}, {"2024-02-01", "2024-02-29"},
             {"2023-12-31", "2024-01-01"}, {"2024-01-01", "2024-12-31"}}) {
        const Tramo t{d(desde), d(hasta)};
        const auto [a, b] = dovrel::split_tramo(t);
        EXPECT_EQ(a.desde, t.desde) << desde;
        EXPECT_EQ(b.hasta, t.hasta) << desde;
        EXPECT_EQ(a.hasta.addDays(1), b.desde) << desde;
        EXPECT_LE(a.dias(), b.dias()) << desde;
        EXPECT_LE(b.dias() - a.dias(), 1) << desde;
    }
}
