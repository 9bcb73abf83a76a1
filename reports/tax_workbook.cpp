// reports/tax_workbook.cpp
//
// Monthly federal tax figures of one RFC on the cash basis: invoices paid in
// one payment ("PUE") count in their own month, invoices paid in instalments
// count through their payment receipts ("REP") in the month of each payment.
// Every step works on copies; the caller's tables stay as built.
#include "reports/tax_workbook.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "base/decimal.h"
#include "base/log_line.h"
#include "base/text.h"
#include "reports/csv_tables.h"
#include "reports/workbook.h"

namespace dovrel {

const std::vector<std::string> fill_na_gobal = {"Subtotal",     "IVA trasladado", "IEPS trasladado",
                                                "ISR retenido", "IVA retenido",   "IEPS retenido",
                                                "Tipo de cambio"};
const std::vector<std::string> fill_na_payment = {"IVA traslado",  "IEPS traslado",
                                                  "ISR retencion", "IVA retencion",
                                                  "IEPS retencion", "Tipo de cambio"};

namespace {

// Payments and invoices from this month on are taxed on the cash basis
// (earlier months are shown in the detail sheets only).
constexpr std::int64_t kThresholdMonth = 202303;

const std::string kAnoMes = "Año Mes";
const std::string kEstado = "Estado";
const std::string kMetodo = "Método de pago";
const std::string kRegimenEmisor = "Régimen fiscal de emisor";
const std::string kTipoCambio = "Tipo de cambio";
// The only text among the payroll amounts: the fiscal year(s) of a
// compensated favourable balance.
const std::string kCsafAno = "CSAF Año";

using Names = std::vector<std::string>;

bool is_blank(const Cell& c) { return c.is_null() || (c.is_text() && c.text().empty()); }

bool equals_text(const Cell& c, std::string_view text) { return c.is_text() && c.text() == text; }

std::string cell_text(const Cell& c) {
    if (c.is_null()) return "(vacía)";
    return c.is_text() ? std::string(c.text()) : c.debug_string();
}

// The amount of a cell; nothing for an empty one. An amount column whose
// conversion left text behind still sums the texts that are numbers; any
// other value cannot be added into a tax figure.
std::optional<double> amount(const Cell& c, const std::string& column) {
    if (is_blank(c)) return std::nullopt;
    if (c.is_number()) return c.number();
    if (c.is_integer()) return static_cast<double>(c.integer());
    if (c.is_text())
        if (auto v = parse_decimal(c.text())) return v;
    throw std::runtime_error("La columna \"" + column + "\" tiene un valor que no es un número: " +
                             cell_text(c));
}

// "Año Mes" of a date: year × 100 + month.
Cell year_month(const Cell& c, const std::string& column) {
    if (c.is_datetime()) return Cell(std::int64_t{c.datetime().year} * 100 + c.datetime().month);
    if (c.is_date()) return Cell(std::int64_t{c.date().year} * 100 + c.date().month);
    if (c.is_text()) {
        // A column left as text by a mixed date form still holds ISO dates.
        const std::string_view t = c.text();
        auto digits = [&](std::size_t from, std::size_t n) {
            for (std::size_t i = from; i < from + n; ++i)
                if (t[i] < '0' || t[i] > '9') return false;
            return true;
        };
        if (t.size() >= 10 && digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' &&
            digits(8, 2)) {
            int year = std::stoi(std::string(t.substr(0, 4)));
            int month = std::stoi(std::string(t.substr(5, 2)));
            if (month >= 1 && month <= 12) return Cell(std::int64_t{year} * 100 + month);
        }
    }
    throw std::runtime_error("No se puede obtener \"" + kAnoMes + "\" de la columna \"" + column +
                             "\": " + cell_text(c));
}

std::int64_t year_month_value(const Cell& c) { return c.is_integer() ? c.integer() : 0; }

// Index of a column, or nullopt when the table lacks it.
std::optional<std::size_t> find(const ReportTable& t, const std::string& name) {
    int i = t.column_index(name);
    if (i < 0) return std::nullopt;
    return static_cast<std::size_t>(i);
}

const Cell& null_cell() {
    static const Cell null;
    return null;
}

// The cell of a named column; null when the table lacks the column.
const Cell& get(const ReportTable& t, std::size_t row, const std::optional<std::size_t>& col) {
    return col ? t.cell(row, *col) : null_cell();
}

std::size_t ensure_column(ReportTable& t, const std::string& name) {
    if (auto i = find(t, name)) return *i;
    return t.add_column(name);
}

template <class Keep>
ReportTable filter(const ReportTable& t, Keep keep) {
    ReportTable out = t;
    std::vector<bool> flags(t.row_count());
    for (std::size_t r = 0; r < t.row_count(); ++r) flags[r] = keep(r);
    out.keep_rows(flags);
    return out;
}

void drop_blank(ReportTable& t, const std::string& column) {
    auto col = find(t, column);
    std::vector<bool> flags(t.row_count());
    for (std::size_t r = 0; r < t.row_count(); ++r) flags[r] = !is_blank(get(t, r, col));
    t.keep_rows(flags);
}

void add_year_month(ReportTable& t, const std::string& date_column) {
    auto dates = find(t, date_column);
    std::vector<Cell> values(t.row_count());
    for (std::size_t r = 0; r < t.row_count(); ++r)
        values[r] = year_month(get(t, r, dates), date_column);
    t.column(ensure_column(t, kAnoMes)) = std::move(values);
}

// Left join by "UUID": every row of t keeps its place and gains the named
// general columns. A row without UUID matches nothing (an unstamped CFDI
// must not borrow the data of another unstamped one).
void attach_general(ReportTable& t, const ReportTable& general, const Names& columns) {
    std::unordered_map<std::string, std::size_t> by_uuid;
    if (auto uuid = find(general, "UUID"))
        for (std::size_t r = 0; r < general.row_count(); ++r) {
            const Cell& c = general.cell(r, *uuid);
            if (c.is_text() && !c.text().empty()) by_uuid.emplace(c.text(), r);
        }
    auto uuid = find(t, "UUID");
    for (const auto& name : columns) {
        auto source = find(general, name);
        std::vector<Cell> values(t.row_count());
        for (std::size_t r = 0; r < t.row_count(); ++r) {
            const Cell& key = get(t, r, uuid);
            if (!source || !key.is_text()) continue;
            auto it = by_uuid.find(std::string(key.text()));
            if (it != by_uuid.end()) values[r] = general.cell(it->second, *source);
        }
        t.column(ensure_column(t, name)) = std::move(values);
    }
}

// Empty exchange rates are 1: the CFDI carries no rate for pesos.
void fill_rate(ReportTable& t) {
    auto rate = find(t, kTipoCambio);
    if (!rate) return;
    for (auto& c : t.column(*rate))
        if (is_blank(c)) c = Cell(1.0);
}

// "{column} (MXN)": the amount times the row's rate unless the row's currency
// is "MXN". A payment's related-document taxes are stated in the document's
// currency; when that differs from the payment's, they are first carried
// into the payment's currency by the document's equivalence (units of the
// document's currency per unit of the payment's), so that a dollar invoice
// paid in pesos is not counted as if its dollars were pesos.
void add_peso_amounts(ReportTable& t, const Names& columns, bool payment = false) {
    auto currency = find(t, "Moneda");
    auto rate = find(t, kTipoCambio);
    auto document_currency = payment ? find(t, "Moneda de documento") : std::nullopt;
    auto equivalence = payment ? find(t, "Equivalencia de documento") : std::nullopt;
    for (const auto& name : columns) {
        auto source = find(t, name);
        std::vector<Cell> values(t.row_count());
        for (std::size_t r = 0; r < t.row_count(); ++r) {
            auto value = amount(get(t, r, source), name);
            if (!value) continue;
            const Cell& doc_currency = get(t, r, document_currency);
            if (doc_currency.is_text() && !doc_currency.text().empty() &&
                !equals_text(get(t, r, currency), doc_currency.text())) {
                auto factor = amount(get(t, r, equivalence), "Equivalencia de documento");
                if (factor && *factor > 0) *value /= *factor;
            }
            if (!equals_text(get(t, r, currency), "MXN")) {
                auto factor = amount(get(t, r, rate), kTipoCambio);
                *value *= factor ? *factor : 1.0;
            }
            values[r] = Cell(*value);
        }
        t.column(ensure_column(t, name + " (MXN)")) = std::move(values);
    }
}

int type_rank(const Cell& c) {
    if (c.is_number() || c.is_integer()) return 0;
    if (c.is_text()) return 1;
    if (c.is_datetime()) return 2;
    if (c.is_date()) return 3;
    if (c.is_bool()) return 4;
    return 5;
}

double as_double(const Cell& c) { return c.is_number() ? c.number() : static_cast<double>(c.integer()); }

bool cell_less(const Cell& a, const Cell& b) {
    int ra = type_rank(a), rb = type_rank(b);
    if (ra != rb) return ra < rb;
    switch (ra) {
        case 0: return as_double(a) < as_double(b);
        case 1: return a.text() < b.text();
        case 2: return a.datetime() < b.datetime();
        case 3: return a.date() < b.date();
        case 4: return a.boolean() < b.boolean();
        default: return false;
    }
}

struct KeyLess {
    bool operator()(const std::vector<Cell>& a, const std::vector<Cell>& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), cell_less);
    }
};

// The distinct years of a group, ascending, joined with ", ". A cell may
// hold several years joined with " \n" (several compensations in one CFDI).
Cell join_years(const std::set<std::string>& years) {
    if (years.empty()) return Cell();
    std::string out;
    for (const auto& y : years) out += (out.empty() ? "" : ", ") + y;
    return Cell(out);
}

void collect_years(const Cell& c, std::set<std::string>& years) {
    if (is_blank(c)) return;
    std::string text;
    if (c.is_text()) {
        text = c.text();
    } else if (auto v = amount(c, kCsafAno)) {
        text = std::to_string(static_cast<long long>(std::llround(*v)));
    }
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t at = text.find('\n', from);
        std::string piece(trim(text.substr(from, at == std::string::npos ? std::string::npos : at - from)));
        if (!piece.empty()) years.insert(piece);
        if (at == std::string::npos) break;
        from = at + 1;
    }
}

// One row per group of equal grouping cells, in ascending group order, with
// the sums of the listed columns. Rows with an empty grouping cell belong to
// no group. A group without numbers sums to 0.
ReportTable group_sum(const ReportTable& t, const Names& keys, const Names& sums) {
    Names names = keys;
    names.insert(names.end(), sums.begin(), sums.end());
    ReportTable out(names);
    if (t.empty()) return out;

    std::vector<std::optional<std::size_t>> key_cols, sum_cols;
    for (const auto& k : keys) key_cols.push_back(find(t, k));
    for (const auto& s : sums) sum_cols.push_back(find(t, s));

    struct Group {
        std::vector<double> totals;
        std::vector<std::set<std::string>> years;
    };
    std::map<std::vector<Cell>, Group, KeyLess> groups;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        std::vector<Cell> key;
        bool blank = false;
        for (const auto& col : key_cols) {
            const Cell& c = get(t, r, col);
            if (is_blank(c)) {
                blank = true;
                break;
            }
            key.push_back(c);
        }
        if (blank) continue;
        auto [it, fresh] = groups.try_emplace(std::move(key));
        Group& g = it->second;
        if (fresh) {
            g.totals.assign(sums.size(), 0.0);
            g.years.resize(sums.size());
        }
        for (std::size_t s = 0; s < sums.size(); ++s) {
            const Cell& c = get(t, r, sum_cols[s]);
            if (sums[s] == kCsafAno)
                collect_years(c, g.years[s]);
            else if (auto v = amount(c, sums[s]))
                g.totals[s] += *v;
        }
    }
    for (auto& [key, g] : groups) {
        std::vector<Cell> row = key;
        for (std::size_t s = 0; s < sums.size(); ++s)
            row.push_back(sums[s] == kCsafAno ? join_years(g.years[s]) : Cell(g.totals[s]));
        out.append_row(std::move(row));
    }
    return out;
}

// Ascending "Año Mes"; rows of one month keep their order.
void sort_by_year_month(ReportTable& t) {
    auto col = find(t, kAnoMes);
    if (!col || t.empty()) return;
    std::vector<std::size_t> order(t.row_count());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto& months = t.column(*col);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return year_month_value(months[a]) < year_month_value(months[b]);
    });
    t.reorder_rows(order);
}

// Rows of a, then rows of b; columns matched by name.
ReportTable concat(const ReportTable& a, const ReportTable& b) {
    Names names = a.column_names();
    for (const auto& n : b.column_names())
        if (!a.has_column(n)) names.push_back(n);
    ReportTable out(names);
    for (const ReportTable* part : {&a, &b}) {
        std::vector<std::optional<std::size_t>> cols;
        for (const auto& n : names) cols.push_back(find(*part, n));
        for (std::size_t r = 0; r < part->row_count(); ++r) {
            std::vector<Cell> row;
            row.reserve(names.size());
            for (const auto& c : cols) row.push_back(get(*part, r, c));
            out.append_row(std::move(row));
        }
    }
    return out;
}

ReportTable rename_columns(const ReportTable& t) {
    Names names;
    std::vector<std::vector<Cell>> columns;
    for (std::size_t c = 0; c < t.column_count(); ++c) {
        names.push_back(tax_payment_column_name(t.column_names()[c]));
        columns.push_back(t.column(c));
    }
    ReportTable out(names);
    out.replace_columns(std::move(columns));
    return out;
}

Names with(Names base, const Names& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

bool is_word_byte(unsigned char c) {
    // Bytes of multi-byte characters are letters for the purpose of a word.
    return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

std::string replace_word(const std::string& text, const std::string& word,
                         const std::string& replacement) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find(word, from);
        if (at == std::string::npos) break;
        std::size_t end = at + word.size();
        bool starts = at == 0 || !is_word_byte(static_cast<unsigned char>(text[at - 1]));
        bool ends = end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
        out.append(text, from, at - from);
        out += starts && ends ? replacement : word;
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// The columns a row needs readable to enter the computation: its date and
// its amounts (the payroll's "CSAF Año" holds years, not an amount).
struct NeededColumns {
    std::string date;
    std::optional<std::size_t> date_col;
    std::vector<std::pair<std::string, std::optional<std::size_t>>> amounts;

    NeededColumns(const ReportTable& t, const std::string& date_column, const Names& amount_columns)
        : date(date_column), date_col(find(t, date_column)) {
        for (const auto& name : amount_columns)
            if (name != kCsafAno) amounts.emplace_back(name, find(t, name));
    }
    // Why row r cannot enter the computation, or nothing when it can.
    std::optional<std::string> unreadable(const ReportTable& t, std::size_t r) const {
        try {
            year_month(get(t, r, date_col), date);
            for (const auto& [name, col] : amounts) amount(get(t, r, col), name);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }
};

std::string extension_of(const std::string& file) {
    std::string name = std::filesystem::path(file).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

std::string folder_of(const std::string& file) {
    std::string dir = std::filesystem::path(file).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

// One file's bad value must not cost the user the whole workbook: its rows
// leave the computation and go to the "Error" sheet, saying which column and
// value, like a file that could not be read.
void set_aside_unreadable(ReportTable& t, const std::string& date_column, const Names& amount_columns,
                          ReportTable& errors) {
    if (t.empty()) return;
    auto document = find(t, "Documento");
    const NeededColumns needed(t, date_column, amount_columns);
    std::vector<bool> keep(t.row_count(), true);
    bool any = false;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        auto why = needed.unreadable(t, r);
        if (!why) continue;
        keep[r] = false;
        any = true;
        const Cell& doc = get(t, r, document);
        const std::string file = doc.is_text() ? std::string(doc.text()) : std::string();
        log_line("No se incluye en el cálculo " + file + ": " + *why);
        if (errors.column_count() == 0) errors = ReportTable({"Documento", "Extensión", "Directorio", "Error"});
        std::vector<Cell> row(errors.column_count());
        auto put = [&](const std::string& name, Cell value) {
            if (auto i = find(errors, name)) row[*i] = std::move(value);
        };
        put("Documento", file);
        put("Extensión", extension_of(file));
        put("Directorio", folder_of(file));
        put("Error", *why);
        errors.append_row(std::move(row));
    }
    if (any) t.keep_rows(keep);
}

}  // namespace

std::string tax_payment_column_name(const std::string& name) {
    return replace_word(replace_word(name, "traslado", "trasladado"), "retencion", "retenido");
}

bool write_tax_workbook(const std::string& save_file, const std::string& rfc_text, bool cfdi_status,
                        const ReportTable& global_table, const ReportTable& pago_table,
                        const ReportTable& nomina_table, const ReportTable& error_table,
                        const std::function<bool()>& abandon, std::vector<TableSheets>* continued,
                        CsvTables* csv) {
    const std::string rfc(trim(rfc_text));
    const Names grouping = cfdi_status ? Names{kEstado, kAnoMes, kMetodo} : Names{kAnoMes, kMetodo};
    const Names monthly = cfdi_status ? Names{kEstado, kAnoMes} : Names{kAnoMes};
    const Names transferred_columns = {"IVA trasladado (MXN)", "IEPS trasladado (MXN)",
                                       "ISR retenido (MXN)", "IVA retenido (MXN)",
                                       "IEPS retenido (MXN)"};
    const Names withheld_columns = {"ISR retenido (MXN)", "IVA retenido (MXN)",
                                    "IEPS retenido (MXN)"};

    // Attach the general data that the payment and payroll rows lack.
    ReportTable pago = pago_table;
    ReportTable nomina = nomina_table;
    // The payroll amounts run from "Total de percepciones" to the table's own
    // last column, before anything is attached.
    Names payroll_amounts;
    if (!nomina.empty()) {
        auto first = find(nomina, "Total de percepciones");
        std::size_t from = first ? *first : std::min<std::size_t>(36, nomina.column_count());
        for (std::size_t c = from; c < nomina.column_count(); ++c)
            payroll_amounts.push_back(nomina.column_names()[c]);
    }
    ReportTable error = error_table;
    ReportTable general = global_table;
    set_aside_unreadable(general, "Fecha", fill_na_gobal, error);
    if (!pago.empty()) {
        drop_blank(pago, "Fecha de pago");
        set_aside_unreadable(pago, "Fecha de pago", with(Names(fill_na_payment.begin(), fill_na_payment.end()),
                                                        {"Equivalencia de documento"}), error);
    }
    if (!nomina.empty()) {
        drop_blank(nomina, "Fecha de pago");
        set_aside_unreadable(nomina, "Fecha de pago", payroll_amounts, error);
    }
    // A payment keeps the data of its invoice even when the invoice itself
    // was set aside.
    if (!pago.empty())
        attach_general(pago, global_table, cfdi_status ? Names{kRegimenEmisor, kEstado} : Names{kRegimenEmisor});
    if (!nomina.empty() && cfdi_status) attach_general(nomina, global_table, {kEstado});

    // Invoices.
    ReportTable issued_income, issued_pue, received_pue;
    ReportTable income_sum, issued_pue_sum, received_pue_sum, withheld_pue_sum;
    if (!general.empty()) {
        add_year_month(general, "Fecha");
        fill_rate(general);
        add_peso_amounts(general, Names(fill_na_gobal.begin(), fill_na_gobal.begin() + 6));
        auto issuer = find(general, "RFC de emisor");
        auto receiver = find(general, "RFC de receptor");
        auto type = find(general, "Tipo");
        auto method = find(general, kMetodo);
        auto pue = [&](std::size_t r, const std::optional<std::size_t>& party) {
            return equals_text(get(general, r, method), "PUE") &&
                   equals_text(get(general, r, party), rfc) &&
                   !equals_text(get(general, r, type), "N");
        };
        issued_income = filter(general, [&](std::size_t r) {
            return equals_text(get(general, r, issuer), rfc) && equals_text(get(general, r, type), "I");
        });
        issued_pue = filter(general, [&](std::size_t r) { return pue(r, issuer); });
        received_pue = filter(general, [&](std::size_t r) { return pue(r, receiver); });
        auto after_threshold = [&](const ReportTable& t) {
            auto m = find(t, kAnoMes);
            return filter(t, [&](std::size_t r) { return year_month_value(get(t, r, m)) > kThresholdMonth; });
        };
        ReportTable issued_cash = after_threshold(issued_pue);
        ReportTable received_cash = after_threshold(received_pue);
        issued_pue_sum = group_sum(issued_cash, grouping, transferred_columns);
        received_pue_sum = group_sum(received_cash, grouping, transferred_columns);
        income_sum = group_sum(issued_income, monthly, {"Subtotal (MXN)"});
        sort_by_year_month(income_sum);
        withheld_pue_sum = group_sum(received_cash, with(grouping, {kRegimenEmisor}), withheld_columns);
    }

    // Payment receipts.
    ReportTable issued_payments, received_payments;
    ReportTable issued_rep_sum, received_rep_sum, withheld_rep_sum;
    if (!pago.empty()) {
        drop_blank(pago, "Fecha de pago");
        add_year_month(pago, "Fecha de pago");
        auto month = find(pago, kAnoMes);
        pago = filter(pago, [&](std::size_t r) { return year_month_value(get(pago, r, month)) > kThresholdMonth; });
        fill_rate(pago);
        add_peso_amounts(pago, Names(fill_na_payment.begin(), fill_na_payment.begin() + 5), true);
        pago = rename_columns(pago);
        auto method = ensure_column(pago, kMetodo);
        for (auto& c : pago.column(method)) c = Cell("REP");
        auto issuer = find(pago, "RFC de emisor");
        auto receiver = find(pago, "RFC de receptor");
        issued_payments = filter(pago, [&](std::size_t r) { return equals_text(get(pago, r, issuer), rfc); });
        received_payments = filter(pago, [&](std::size_t r) { return equals_text(get(pago, r, receiver), rfc); });
        issued_rep_sum = group_sum(issued_payments, grouping, transferred_columns);
        received_rep_sum = group_sum(received_payments, grouping, transferred_columns);
        withheld_rep_sum = group_sum(received_payments, with(grouping, {kRegimenEmisor}), withheld_columns);
    }

    // Payroll.
    ReportTable issued_payroll, payroll_sum;
    if (!nomina.empty()) {
        drop_blank(nomina, "Fecha de pago");
        add_year_month(nomina, "Fecha de pago");
        auto issuer = find(nomina, "RFC de emisor");
        issued_payroll = filter(nomina, [&](std::size_t r) { return equals_text(get(nomina, r, issuer), rfc); });
        payroll_sum = group_sum(issued_payroll, with(monthly, {"Tipo de régimen"}), payroll_amounts);
        sort_by_year_month(payroll_sum);
    }

    ReportTable transferred = concat(issued_pue_sum, issued_rep_sum);
    ReportTable creditable = concat(received_pue_sum, received_rep_sum);
    ReportTable withheld = concat(withheld_pue_sum, withheld_rep_sum);
    sort_by_year_month(transferred);
    sort_by_year_month(creditable);
    sort_by_year_month(withheld);

    if (income_sum.empty() && transferred.empty() && creditable.empty() && withheld.empty() &&
        payroll_sum.empty())
        return false;

    std::optional<WorkbookWriter> writer;
    if (!save_file.empty() || !csv) {
        writer.emplace(save_file);
        writer->set_author("Dovrel CFDI");
    }
    const std::pair<const char*, const ReportTable*> sheets[] = {
        {"ingresos nominales", &income_sum},
        {"impuestos trasladados", &transferred},
        {"impuestos acreditables", &creditable},
        {"impuestos retenidos", &withheld},
        {"isr retenido nomina", &payroll_sum},
        {"emitidos Ingreso", &issued_income},
        {"emitidos PUE", &issued_pue},
        {"recibidos PUE", &received_pue},
        {"emitidos Pago", &issued_payments},
        {"recibidos Pago", &received_payments},
        {"Nómina", &issued_payroll},
        {"error", &error},
    };
    for (const auto& [key, table] : sheets) {
        if (csv) csv->write(key, *table);
        if (!writer || table->empty()) continue;
        TableSheets written = style_sheet(key, *table, *writer);
        if (continued && !written.continued.empty()) continued->push_back(std::move(written));
    }
    if (writer) writer->close(abandon);
    return true;
}

bool write_tax_workbook(const std::string& save_file, const std::string& rfc,
                        const ReportTable& global, const ReportTable& pago,
                        const ReportTable& nomina, const ReportTable& error) {
    return write_tax_workbook(save_file, rfc, global.has_column(kEstado), global, pago, nomina,
                              error, {});
}

}  // namespace dovrel
