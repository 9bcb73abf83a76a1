// reports/report_table.h
//
// A table with named columns in a fixed order, stored by column, and the
// build of the ten report tables of one run from the per-file results.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfdi/cell.h"

namespace dovrel {

class ReportTable {
public:
    ReportTable() = default;
    explicit ReportTable(std::vector<std::string> column_names);

    std::size_t column_count() const { return names_.size(); }
    std::size_t row_count() const { return rows_; }
    //! No rows or no columns.
    bool empty() const { return row_count() == 0 || column_count() == 0; }

    const std::vector<std::string>& column_names() const { return names_; }
    //! Index of a column, or -1.
    int column_index(const std::string& name) const;
    bool has_column(const std::string& name) const { return column_index(name) >= 0; }

    //! Adds a column at the end (filled with nulls); returns its index.
    std::size_t add_column(const std::string& name);
    //! Appends a row; a record's missing columns stay null, new names become new columns.
    //! (The column vectors must keep row_count() cells each; callers that edit a
    //! column in place change cells, never its length.)
    void append_record(const Record& record);
    //! Same, taking the record's cells.
    void append_record(Record&& record);
    //! Appends count rows of nulls.
    void append_null_rows(std::size_t count);
    //! Appends a row given in column order.
    void append_row(std::vector<Cell> row);

    const std::vector<Cell>& column(std::size_t index) const { return columns_[index]; }
    std::vector<Cell>& column(std::size_t index) { return columns_[index]; }
    const std::vector<Cell>& column(const std::string& name) const;
    std::vector<Cell>& column(const std::string& name);
    const Cell& cell(std::size_t row, std::size_t col) const { return columns_[col][row]; }
    Cell& cell(std::size_t row, std::size_t col) { return columns_[col][row]; }
    std::vector<Cell> row(std::size_t index) const;

    //! Keeps the rows whose flag is set, in order (flags has one entry per row).
    void keep_rows(const std::vector<bool>& flags);
    //! Reorders the rows: new row i is old row order[i].
    void reorder_rows(const std::vector<std::size_t>& order);
    //! Replaces every column's cells at once (one vector per column, all of one
    //! length); the names stay. Throws std::invalid_argument on a shape mismatch.
    void replace_columns(std::vector<std::vector<Cell>> columns);

    //! The sheet rows of each row whose line-item lists were narrowed while it
    //! was unpacked (see RecordStore::unpack), 0 for a row left as it was;
    //! empty when no row was. keep_rows and reorder_rows keep it in step with
    //! the rows; rows appended later count 0.
    const std::vector<std::uint32_t>& narrowed_counts() const { return narrowed_; }
    void set_narrowed_counts(std::vector<std::uint32_t> counts);

private:
    std::vector<std::string> names_;
    std::vector<std::vector<Cell>> columns_;
    std::size_t rows_ = 0;
    std::vector<std::uint32_t> narrowed_;
    // Payroll tables reach hundreds of columns, gathered from thousands of
    // records: a name lookup must not be a linear scan.
    std::unordered_map<std::string, std::size_t> index_;
};

//! How a column's cell of a stored row spreads over that row's sheet rows.
enum class Spread : unsigned char {
    repeat,  //!< the cell on every sheet row
    listed,  //!< a list, one element per sheet row (one level) or per group (two levels)
    nested,  //!< a list with one element per group, each a list with one element per sheet row of the group
    first,   //!< the cell on the first sheet row only, null on the others
};

//! A table whose stored rows each stand for one or more sheet rows: in the
//! listed columns a list cell holds one element per sheet row (an empty list
//! stands for one null); every other cell, there or in other columns,
//! repeats on each. Line items stay
//! folded this way until they are written, so that a run never holds them
//! expanded; a plain table is a folded one without listed columns.
//!
//! In the two-level form (payments: documents within payments within a
//! CFDI) the sheet rows of a stored row fall into consecutive groups: a
//! listed cell holds one element per group, a nested cell one list per group
//! with one element per sheet row of the group. An element that is not a list
//! repeats over its group, and an empty list stands for one null, as a cell
//! expanded twice gives them.
//!
//! Every accessor is read-only and may be called from several threads at once.
class FoldedTable {
public:
    FoldedTable() = default;
    //! A plain table: one sheet row per stored row.
    FoldedTable(ReportTable table);  // NOLINT: implicit on purpose
    //! Folded by the columns flagged in listed (one flag per column), with
    //! counts[r] sheet rows for stored row r (each at least one, and the
    //! length of every non-empty list of that row in a listed column; one
    //! where such a row has an empty list).
    FoldedTable(ReportTable table, std::vector<bool> listed, std::vector<std::size_t> counts);
    //! Folded in two levels: spread has one entry per column; stored row r
    //! has groups[r] groups (at least one), whose sizes in sheet rows (each at
    //! least one) follow one another, row after row, in group_rows. The lists
    //! must fit these sizes.
    FoldedTable(ReportTable table, std::vector<Spread> spread, const std::vector<std::size_t>& groups,
                const std::vector<std::size_t>& group_rows);

    const ReportTable& table() const { return table_; }
    //! Sheet rows of stored row r.
    std::size_t count(std::size_t r) const { return counts_.empty() ? 1 : counts_[r]; }
    //! Sheet rows in all.
    std::size_t sheet_rows() const { return sheet_rows_; }
    //! The cell of the element-th sheet row of stored row r, column c.
    const Cell& cell(std::size_t r, std::size_t element, std::size_t c) const;
    //! The expanded table.
    ReportTable expand() &&;

private:
    ReportTable table_;
    std::vector<Spread> spread_;  // empty: a plain table
    std::vector<std::size_t> counts_;
    // Two levels only. The groups of stored row r are group_start_[first_group_[r]]
    // up to (not including) group_start_[first_group_[r + 1]]: the first sheet row
    // of each within its stored row. A few bytes per stored row and per group.
    std::vector<std::uint32_t> first_group_;
    std::vector<std::uint32_t> group_start_;
    std::size_t sheet_rows_ = 0;
};

//! The ten tables of one run, in sheet order.
struct ReportTables {
    ReportTable global, concepto, pago, nomina, retencion, despensa, combustible,
        estado_combustible, donataria, error;
};

//! One report of the standard workbook: its sheet key and its table.
struct ReportSheet {
    const char* key;
    ReportTable ReportTables::*table;
};

//! The ten reports in sheet order.
inline constexpr ReportSheet report_sheets[] = {
    {"global", &ReportTables::global},
    {"concepto", &ReportTables::concepto},
    {"pago", &ReportTables::pago},
    {"nómina", &ReportTables::nomina},
    {"retención", &ReportTables::retencion},
    {"despensa", &ReportTables::despensa},
    {"combustible", &ReportTables::combustible},
    {"estado combustible", &ReportTables::estado_combustible},
    {"donataria", &ReportTables::donataria},
    {"error", &ReportTables::error},
};
inline constexpr std::size_t report_sheet_count = std::size(report_sheets);

//! Builds the ten tables from the per-file results (completion order).
//! Returns nullopt when there is nothing to report. Throws std::runtime_error
//! when a row's list cells have unequal lengths during an expansion.
std::optional<ReportTables> build_report_tables(const std::vector<ParsedInvoice>& results);
//! Same, taking the results: each one is released as soon as its records are
//! gathered, so the results and the tables are not held in full together.
std::optional<ReportTables> build_report_tables(std::vector<ParsedInvoice>&& results);

// The same build in steps, for a caller that gathers while files are still
// being read and finishes tables while others are being written:
// gather_report_records for every result in order, then has_report, then
// finish_report_table once for each table to be used.

//! Appends one file's records to the tables (records of unreported sections
//! are skipped); the invoice's cells are taken.
void gather_report_records(ParsedInvoice&& invoice, ReportTables& tables);
void gather_report_records(const ParsedInvoice& invoice, ReportTables& tables);
//! Whether the gathered records make a report (a general, line-item,
//! payment, payroll or withholding record); otherwise there is nothing to write.
bool has_report(const ReportTables& tables);
//! Finishes the table at index sheet of report_sheets: drops repeated UUIDs,
//! expands list cells into rows, converts, flips signs and sorts. Tables are
//! independent: each may be finished on its own thread, in any order.
//! Throws std::runtime_error as build_report_tables does.
void finish_report_table(ReportTables& tables, std::size_t sheet);
//! Same, taking the table out of tables and leaving line items and payments
//! folded: the expanded table is the same as finish_report_table's.
FoldedTable finish_folded_report_table(ReportTables& tables, std::size_t sheet);

}  // namespace dovrel
