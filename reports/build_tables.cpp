// reports/build_tables.cpp
//
// The ten report tables of one run: gather each section's records, drop
// CFDIs met more than once, expand list cells into rows, show per-document
// amounts once per CFDI, convert, flip signs and sort. Every step works on
// whole columns of the table.
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "cfdi/parsing_xml.h"
#include "cfdi/report_columns.h"
#include "reports/report_table.h"
#include "reports/workbook.h"

namespace dovrel {

namespace {

// The eleven complement totals of a payment record (its 12th to 22nd columns).
const std::vector<std::string> payment_totals = {
    "Total pagos", "Total base IVA exento", "Total base IVA 0% traslado", "Total IVA 0% traslado",
    "Total base IVA 8% traslado", "Total IVA 8% traslado", "Total base IVA 16% traslado",
    "Total IVA 16% traslado", "Total retenciones ISR", "Total retenciones IVA",
    "Total retenciones IEPS"};

// Fixed columns of a payroll record before its amount columns.
constexpr std::size_t payroll_fixed_columns = 40;
// First column of the withholding record converted to numbers (the 20th).
constexpr std::size_t withholding_first_numeric = 19;
// First list column of the pantry-voucher and fuel records (the 16th).
constexpr std::size_t complement_first_list = 15;

// The table of a section key, or nullptr for sections that are not reported ("pdf").
ReportTable* table_for(ReportTables& t, std::string_view key) {
    if (key == "global") return &t.global;
    if (key == "concepto") return &t.concepto;
    if (key == "pago") return &t.pago;
    if (key == "nomina") return &t.nomina;
    if (key == "retencion") return &t.retencion;
    if (key == "despensa") return &t.despensa;
    if (key == "combustible") return &t.combustible;
    if (key == "estado combustible") return &t.estado_combustible;
    if (key == "donataria") return &t.donataria;
    if (key == "error") return &t.error;
    return nullptr;
}

// Each table sees its records in result order, which is all the column order
// depends on.
template <class Invoice>
void gather_one(Invoice&& invoice, ReportTables& t) {
    for (auto& [key, record] : invoice)
        if (ReportTable* table = table_for(t, key)) {
            if constexpr (std::is_const_v<std::remove_reference_t<Invoice>>) table->append_record(record);
            else table->append_record(std::move(record));
        }
}

// The UUID as a key: null and empty text are one value.
std::string uuid_key(const Cell& cell) {
    if (cell.is_null()) return {};
    if (cell.is_text()) return std::string(cell.text());
    return cell.debug_string();
}

void drop_repeated_uuids(ReportTable& table) {
    int col = table.column_index("UUID");
    if (col < 0 || table.empty()) return;
    const auto& uuids = table.column(static_cast<std::size_t>(col));
    std::unordered_set<std::string> seen;
    std::vector<bool> keep(table.row_count());
    bool dropped = false;
    for (std::size_t r = 0; r < uuids.size(); ++r) {
        keep[r] = seen.insert(uuid_key(uuids[r])).second;
        dropped |= !keep[r];
    }
    if (dropped) table.keep_rows(keep);
}

std::vector<std::size_t> indices_of(const ReportTable& table, const std::vector<std::string>& names) {
    std::vector<std::size_t> out;
    for (const auto& name : names)
        if (int i = table.column_index(name); i >= 0) out.push_back(static_cast<std::size_t>(i));
    return out;
}

std::vector<std::size_t> indices_from(const ReportTable& table, std::size_t first) {
    std::vector<std::size_t> out;
    for (std::size_t c = first; c < table.column_count(); ++c) out.push_back(c);
    return out;
}

std::size_t element_count(const Cell& cell) {
    return cell.is_list() && !cell.list().empty() ? cell.list().size() : 1;
}

// The row named in a failure: its file, or its number in the table being
// expanded (row, which for a second expansion counts the rows of the first).
std::string document_of(const ReportTable& table, std::size_t stored_row, std::size_t row) {
    int col = table.column_index("Documento");
    if (col < 0) return "fila " + std::to_string(row + 1);
    const Cell& cell = table.cell(stored_row, static_cast<std::size_t>(col));
    return cell.is_text() ? std::string(cell.text()) : cell.debug_string();
}

[[noreturn]] void unequal_lists(const ReportTable& table, const std::string& key, const std::string& document,
                                std::size_t first_col, std::size_t col, std::size_t n, std::size_t m) {
    const auto& names = table.column_names();
    throw std::runtime_error("No se pudo separar en filas la tabla \"" + key + "\": en " + document +
                             " las columnas \"" + names[first_col] + "\" y \"" + names[col] + "\" tienen " +
                             std::to_string(n) + " y " + std::to_string(m) + " elementos.");
}

// The sheet rows of each row when its lists in `columns` are spread over
// rows: a cell without a list, or with an empty list, counts as one element;
// unequal counts within a row are a failure of the build.
std::vector<std::size_t> element_counts(const ReportTable& table, const std::string& key,
                                        const std::vector<std::size_t>& columns) {
    const std::size_t rows = table.row_count();
    std::vector<std::size_t> counts(rows, 1);
    // A row narrowed while unpacked had lists of one length in every one of
    // these columns; some of them now hold the one value they repeated.
    const std::vector<std::uint32_t>& narrowed = table.narrowed_counts();
    for (std::size_t r = 0; r < rows; ++r) {
        if (!narrowed.empty() && narrowed[r] > 0) {
            counts[r] = narrowed[r];
            continue;
        }
        std::size_t n = element_count(table.cell(r, columns.front()));
        for (std::size_t c : columns) {
            std::size_t m = element_count(table.cell(r, c));
            if (m != n) unequal_lists(table, key, document_of(table, r, r), columns.front(), c, n, m);
        }
        counts[r] = n;
    }
    return counts;
}

FoldedTable fold(ReportTable&& table, const std::string& key, const std::vector<std::size_t>& columns) {
    std::vector<std::size_t> counts = element_counts(table, key, columns);
    std::vector<bool> listed(table.column_count(), false);
    for (std::size_t c : columns) listed[c] = true;
    return FoldedTable(std::move(table), std::move(listed), std::move(counts));
}

// Every row becomes one row per element of its lists in `columns`; other
// cells repeat.
void expand(ReportTable& table, const std::string& key, const std::vector<std::size_t>& columns) {
    if (table.empty() || columns.empty()) return;
    table = fold(std::move(table), key, columns).expand();
}

// Empties the named cells on every row whose UUID appeared on an earlier row.
void blank_repeats(ReportTable& table, const std::vector<std::string>& names) {
    int uuid_col = table.column_index("UUID");
    if (uuid_col < 0 || table.empty()) return;
    const std::vector<std::size_t> columns = indices_of(table, names);
    const auto& uuids = table.column(static_cast<std::size_t>(uuid_col));
    std::unordered_set<std::string> seen;
    for (std::size_t r = 0; r < table.row_count(); ++r)
        if (!seen.insert(uuid_key(uuids[r])).second)
            for (std::size_t c : columns) table.cell(r, c) = Cell();
}

void convert(ReportTable& table, const std::vector<std::size_t>& columns, const std::string& kind) {
    std::vector<Cell*> cells;
    for (std::size_t c : columns) {
        cells.clear();
        for (Cell& cell : table.column(c)) cells.push_back(&cell);
        convert_cells(cells, kind);
    }
}

void convert(ReportTable& table, const std::vector<std::string>& names, const std::string& kind) {
    convert(table, indices_of(table, names), kind);
}

void negate_cell(Cell& cell) {
    if (cell.is_number()) {
        double v = cell.number();
        cell = Cell(v == 0 ? 0.0 : -v);  // no "-0" in the sheet
    } else if (cell.is_integer()) {
        cell = Cell(-cell.integer());
    }
}

void negate(ReportTable& table, const std::vector<std::string>& names) {
    for (std::size_t c : indices_of(table, names))
        for (Cell& cell : table.column(c)) negate_cell(cell);
}

// Rows of credit notes: "Tipo" is "E" (CFDI 3.3 and 4.0) or "egreso" (3.2).
std::vector<bool> credit_note_rows(const ReportTable& table) {
    std::vector<bool> rows(table.row_count(), false);
    int col = table.column_index("Tipo");
    if (col < 0) return rows;
    const auto& tipos = table.column(static_cast<std::size_t>(col));
    for (std::size_t r = 0; r < rows.size(); ++r)
        rows[r] = tipos[r].is_text() && (tipos[r].text() == "E" || tipos[r].text() == "egreso");
    return rows;
}

void negate_rows(ReportTable& table, const std::vector<std::string>& names, const std::vector<bool>& rows) {
    for (std::size_t c : indices_of(table, names)) {
        auto& column = table.column(c);
        for (std::size_t r = 0; r < column.size(); ++r)
            if (rows[r]) negate_cell(column[r]);
    }
}

bool is_empty_value(const Cell& cell) { return cell.is_null() || (cell.is_text() && cell.text().empty()); }

// Kinds sort apart (numbers, date-times, dates, yes/no, texts); within a kind by value.
int compare_cells(const Cell& a, const Cell& b) {
    const bool ea = is_empty_value(a), eb = is_empty_value(b);
    if (ea || eb) return ea == eb ? 0 : (ea ? 1 : -1);  // empty values last
    auto rank = [](const Cell& c) {
        if (c.is_number() || c.is_integer()) return 0;
        if (c.is_datetime()) return 1;
        if (c.is_date()) return 2;
        if (c.is_bool()) return 3;
        if (c.is_text()) return 4;
        return 5;
    };
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0: {
            double x = a.is_number() ? a.number() : static_cast<double>(a.integer());
            double y = b.is_number() ? b.number() : static_cast<double>(b.integer());
            return x < y ? -1 : (y < x ? 1 : 0);
        }
        case 1: return a.datetime() < b.datetime() ? -1 : (b.datetime() < a.datetime() ? 1 : 0);
        case 2: return a.date() < b.date() ? -1 : (b.date() < a.date() ? 1 : 0);
        case 3: return static_cast<int>(a.boolean()) - static_cast<int>(b.boolean());
        case 4: {
            int c = a.text().compare(b.text());
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        default: {
            int c = a.debug_string().compare(b.debug_string());
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
}

// Stable in every case, so equal rows keep their order (expanded rows of one
// CFDI stay in document order).
void sort_by(ReportTable& table, const std::vector<std::string>& names) {
    const std::vector<std::size_t> keys = indices_of(table, names);
    if (keys.empty() || table.row_count() < 2) return;
    std::vector<std::size_t> order(table.row_count());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        for (std::size_t c : keys) {
            int cmp = compare_cells(table.cell(x, c), table.cell(y, c));
            if (cmp != 0) return cmp < 0;
        }
        return false;
    });
    if (!std::is_sorted(order.begin(), order.end())) table.reorder_rows(order);
}

void build_global(ReportTable& t) {
    convert(t, global_numeric, "numeric");
    negate(t, global_negative);
    convert(t, std::vector<std::string>{"Fecha"}, "date");
    std::vector<std::string> flipped(global_numeric.begin() + 1, global_numeric.end());  // not "Tipo de cambio"
    negate_rows(t, flipped, credit_note_rows(t));
    sort_by(t, {"Fecha"});
}

void build_concepto(ReportTable& t) {
    expand(t, "concepto", indices_of(t, concept_explode));
    convert(t, concept_numeric, "numeric");
    convert(t, std::vector<std::string>{"Fecha"}, "date");
    negate(t, concept_negative);
    negate_rows(t, concept_numeric, credit_note_rows(t));
    sort_by(t, {"Fecha", "UUID"});
}

// Each value of a folded column once: a list element of a listed column (an
// element's elements in a nested one), or the cell itself (which repeats on
// every sheet row of its row, or stands on the first).
template <class F>
void for_each_value(ReportTable& t, const std::vector<Spread>& spread, std::size_t r, std::size_t c, F&& f) {
    Cell& cell = t.cell(r, c);
    if (spread[c] == Spread::repeat || spread[c] == Spread::first || !cell.is_list()) {
        f(cell);
        return;
    }
    for (Cell& element : cell.list())
        if (spread[c] == Spread::nested && element.is_list())
            for (Cell& value : element.list()) f(value);
        else
            f(element);
}

void convert_values(ReportTable& t, const std::vector<Spread>& spread, const std::vector<std::size_t>& columns,
                    const std::string& kind) {
    for (std::size_t c : columns) {
        std::vector<Cell*> values;
        values.reserve(t.row_count());
        for (std::size_t r = 0; r < t.row_count(); ++r)
            for_each_value(t, spread, r, c, [&](Cell& v) { values.push_back(&v); });
        convert_cells(values, kind);
    }
}

// A list whose elements are all one value that is not a list stands for that
// value on each of its sheet rows, as a cell that is not a list does: kept
// as the value, it takes no list. Most line-item and payment columns are
// such lists (empty texts, one tax rate, one unit, one currency), and at a
// hundred thousand CFDI their lists are most of a table's memory. Nested
// lists are narrowed inside out. Done last, once values no longer change.
void narrow_uniform_lists(Cell& cell, bool nested) {
    if (!cell.is_list()) return;
    CellList& list = cell.list();
    if (nested)
        for (Cell& element : list) narrow_uniform_lists(element, false);
    if (list.empty() || list.front().is_list()) return;
    for (std::size_t i = 1; i < list.size(); ++i)
        if (!(list[i] == list.front())) return;
    Cell value = std::move(list.front());
    cell = std::move(value);
}

void narrow_uniform_lists(ReportTable& t, const std::vector<Spread>& spread) {
    for (std::size_t c = 0; c < t.column_count(); ++c)
        if (spread[c] == Spread::listed || spread[c] == Spread::nested)
            for (Cell& cell : t.column(c)) narrow_uniform_lists(cell, spread[c] == Spread::nested);
}

// Line items stay folded: every step works on each value once, which gives
// what it gives on the expanded rows, since conversions decide on the set of
// a column's values, signs flip value by value, and the sort keys and "Tipo"
// repeat on every row of a CFDI (a stable sort of the CFDIs, expanded, is the
// stable sort of their rows).
FoldedTable fold_concepto(ReportTable&& t) {
    const std::vector<std::size_t> columns = indices_of(t, concept_explode);
    std::vector<Spread> spread(t.column_count(), Spread::repeat);
    for (std::size_t c : columns) spread[c] = Spread::listed;
    bool keys_listed = false;
    for (const char* name : {"Fecha", "UUID", "Tipo"})
        if (int i = t.column_index(name); i >= 0 && spread[static_cast<std::size_t>(i)] != Spread::repeat)
            keys_listed = true;
    if (t.empty()) return FoldedTable(std::move(t));
    if (columns.empty() || keys_listed) {
        build_concepto(t);
        return FoldedTable(std::move(t));
    }
    element_counts(t, "concepto", columns);  // fails before any change, as the expansion does
    convert_values(t, spread, indices_of(t, concept_numeric), "numeric");
    convert_values(t, spread, indices_of(t, {"Fecha"}), "date");
    for (std::size_t c : indices_of(t, concept_negative))
        for (std::size_t r = 0; r < t.row_count(); ++r) for_each_value(t, spread, r, c, negate_cell);
    const std::vector<bool> credit = credit_note_rows(t);
    for (std::size_t c : indices_of(t, concept_numeric))
        for (std::size_t r = 0; r < t.row_count(); ++r)
            if (credit[r]) for_each_value(t, spread, r, c, negate_cell);
    sort_by(t, {"Fecha", "UUID"});
    std::vector<std::size_t> counts = element_counts(t, "concepto", columns);
    narrow_uniform_lists(t, spread);
    std::vector<bool> listed(t.column_count(), false);
    for (std::size_t c : columns) listed[c] = true;
    return FoldedTable(std::move(t), std::move(listed), std::move(counts));
}

void build_pago(ReportTable& t) {
    expand(t, "pago", indices_of(t, payment_explode_1));
    expand(t, "pago", indices_of(t, payment_explode_2));
    blank_repeats(t, payment_totals);
    convert(t, payment_numeric, "numeric");
    convert(t, payment_date, "date");
    negate(t, payment_negative);
    sort_by(t, {"Fecha", "UUID"});
}

// A payment's share of a cell whose lists are spread first by payments: its
// element (an empty list stands for one null), or the cell itself.
const Cell& payment_element(const Cell& cell, std::size_t payment) {
    static const Cell null;
    if (!cell.is_list()) return cell;
    const CellList& list = cell.list();
    return list.empty() ? null : list[payment];
}

// Per stored row its payments (level1: every column spread by payments), and
// per payment its documents (level2: the columns spread again by documents),
// checked as the two expansions check them: every payment count of the table
// before any document count, row by row, failing with the same message.
struct PaymentGroups {
    std::vector<std::size_t> payments, documents;
};

PaymentGroups payment_groups(const ReportTable& t, const std::vector<std::size_t>& level1,
                             const std::vector<std::size_t>& level2) {
    PaymentGroups out;
    out.payments = element_counts(t, "pago", level1);
    std::size_t row = 0;  // the row once spread by payments
    for (std::size_t r = 0; r < t.row_count(); ++r)
        for (std::size_t p = 0; p < out.payments[r]; ++p, ++row) {
            const std::size_t n = element_count(payment_element(t.cell(r, level2.front()), p));
            for (std::size_t c : level2) {
                const std::size_t m = element_count(payment_element(t.cell(r, c), p));
                if (m != n) unequal_lists(t, "pago", document_of(t, r, row), level2.front(), c, n, m);
            }
            out.documents.push_back(n);
        }
    return out;
}

// Payments stay folded in two levels, each step working on each value once,
// as fold_concepto does. The complement totals stand on a CFDI's first sheet
// row only: blank_repeats keeps them on the first row of each UUID, and after
// drop_repeated_uuids every stored row has a UUID of its own (null and empty
// count as one, and only one such row is left), repeated on all its rows.
// Without a "UUID" column neither step does anything, so the totals repeat.
FoldedTable fold_pago(ReportTable&& t) {
    if (t.empty()) return FoldedTable(std::move(t));
    const std::vector<std::size_t> level1 = indices_of(t, payment_explode_1);
    const std::vector<std::size_t> level2 = indices_of(t, payment_explode_2);
    std::vector<Spread> spread(t.column_count(), Spread::repeat);
    for (std::size_t c : level1) spread[c] = Spread::listed;
    bool usual = !level1.empty() && !level2.empty();
    for (std::size_t c : level2) {
        usual = usual && spread[c] == Spread::listed;
        spread[c] = Spread::nested;
    }
    if (t.has_column("UUID"))
        for (std::size_t c : indices_of(t, payment_totals)) {
            usual = usual && spread[c] == Spread::repeat;
            spread[c] = Spread::first;
        }
    for (const char* name : {"Fecha", "UUID"})
        if (int i = t.column_index(name); i >= 0 && spread[static_cast<std::size_t>(i)] != Spread::repeat)
            usual = false;
    if (!usual) {
        build_pago(t);
        return FoldedTable(std::move(t));
    }
    payment_groups(t, level1, level2);  // fails before any change, as the expansions do
    convert_values(t, spread, indices_of(t, payment_numeric), "numeric");
    convert_values(t, spread, indices_of(t, payment_date), "date");
    for (std::size_t c : indices_of(t, payment_negative))
        for (std::size_t r = 0; r < t.row_count(); ++r) for_each_value(t, spread, r, c, negate_cell);
    sort_by(t, {"Fecha", "UUID"});
    const PaymentGroups groups = payment_groups(t, level1, level2);
    narrow_uniform_lists(t, spread);
    return FoldedTable(std::move(t), std::move(spread), groups.payments, groups.documents);
}

void build_nomina(ReportTable& t) {
    const std::vector<std::size_t> amounts = indices_from(t, payroll_fixed_columns);
    for (std::size_t c : amounts)
        for (Cell& cell : t.column(c))
            if (!cell.is_list()) cell = Cell(CellList{std::move(cell)});
    // Pad each row's amount lists to the longest of them. Most rows are even
    // already (a CFDI's lists have one element per complement); only the
    // others are lent to equalize_row, which works on one record.
    std::vector<std::string> amount_names;
    for (std::size_t c : amounts) amount_names.push_back(t.column_names()[c]);
    for (std::size_t r = 0; r < t.row_count() && !amounts.empty(); ++r) {
        std::size_t shortest = t.cell(r, amounts.front()).list().size(), longest = shortest;
        for (std::size_t c : amounts) {
            shortest = std::min(shortest, t.cell(r, c).list().size());
            longest = std::max(longest, t.cell(r, c).list().size());
        }
        if (shortest == longest) continue;
        Record row;
        row.reserve(amounts.size());
        for (std::size_t i = 0; i < amounts.size(); ++i) row.set(amount_names[i], std::move(t.cell(r, amounts[i])));
        equalize_row(row, amount_names);
        for (std::size_t i = 0; i < amounts.size(); ++i) t.cell(r, amounts[i]) = std::move(row.entry(i).second);
    }
    std::vector<std::size_t> columns = indices_of(t, payroll_explode);
    columns.insert(columns.end(), amounts.begin(), amounts.end());
    expand(t, "nomina", columns);
    blank_repeats(t, {"Total"});
    convert(t, payroll_numeric, "numeric");
    convert(t, payroll_date, "date");
    negate(t, {"Total de deducciones"});
    sort_by(t, {"Fecha", "UUID"});
}

void build_retencion(ReportTable& t) {
    convert(t, indices_from(t, withholding_first_numeric), "numeric");
    sort_by(t, {"Fecha"});
}

void build_despensa(ReportTable& t) {
    expand(t, "despensa", indices_from(t, complement_first_list));
    blank_repeats(t, {"Total"});
    convert(t, pantry_numeric, "numeric");
    convert(t, pantry_date, "date");
    sort_by(t, {"Fecha", "UUID"});
}

void build_fuel(ReportTable& t, const std::string& key, const std::vector<std::string>& numeric) {
    expand(t, key, indices_from(t, complement_first_list));
    blank_repeats(t, {"Subtotal", "Total"});
    convert(t, numeric, "numeric");
    convert(t, gas_date, "date");
    sort_by(t, {"Fecha", "UUID"});
}

}  // namespace

void gather_report_records(ParsedInvoice&& invoice, ReportTables& tables) {
    gather_one(invoice, tables);
    invoice = ParsedInvoice();
}

void gather_report_records(const ParsedInvoice& invoice, ReportTables& tables) { gather_one(invoice, tables); }

// Dropping repeated UUIDs keeps the first row of each, so it never empties a table.
bool has_report(const ReportTables& t) {
    return !(t.global.empty() && t.concepto.empty() && t.pago.empty() && t.nomina.empty() &&
             t.retencion.empty());
}

void finish_report_table(ReportTables& t, std::size_t sheet) {
    if (sheet >= report_sheet_count) throw std::out_of_range("no report table " + std::to_string(sheet));
    ReportTable& table = t.*report_sheets[sheet].table;
    if (&table == &t.error) return;  // error records stay as read
    drop_repeated_uuids(table);
    if (table.empty()) return;
    if (&table == &t.global) build_global(table);
    else if (&table == &t.concepto) table = fold_concepto(std::move(table)).expand();
    else if (&table == &t.pago) build_pago(table);
    else if (&table == &t.nomina) build_nomina(table);
    else if (&table == &t.retencion) build_retencion(table);
    else if (&table == &t.despensa) build_despensa(table);
    else if (&table == &t.combustible) build_fuel(table, "combustible", gas_numeric);
    else if (&table == &t.estado_combustible) build_fuel(table, "estado combustible", gas_statement_numeric);
}

FoldedTable finish_folded_report_table(ReportTables& t, std::size_t sheet) {
    if (sheet >= report_sheet_count) throw std::out_of_range("no report table " + std::to_string(sheet));
    ReportTable& table = t.*report_sheets[sheet].table;
    if (&table != &t.concepto && &table != &t.pago) {
        finish_report_table(t, sheet);
        return FoldedTable(std::move(table));
    }
    drop_repeated_uuids(table);
    return &table == &t.concepto ? fold_concepto(std::move(table)) : fold_pago(std::move(table));
}

namespace {

std::optional<ReportTables> finish_all(ReportTables&& t) {
    if (!has_report(t)) return std::nullopt;
    for (std::size_t i = 0; i < report_sheet_count; ++i) finish_report_table(t, i);
    return std::move(t);
}

}  // namespace

std::optional<ReportTables> build_report_tables(const std::vector<ParsedInvoice>& results) {
    ReportTables t;
    for (const ParsedInvoice& invoice : results) gather_report_records(invoice, t);
    return finish_all(std::move(t));
}

std::optional<ReportTables> build_report_tables(std::vector<ParsedInvoice>&& results) {
    ReportTables t;
    for (ParsedInvoice& invoice : results) gather_report_records(std::move(invoice), t);
    std::vector<ParsedInvoice>().swap(results);
    return finish_all(std::move(t));
}

}  // namespace dovrel
