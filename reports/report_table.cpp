// reports/report_table.cpp
//
// The column-stored table. Every column vector holds exactly row_count()
// cells; the operations below keep that invariant.
#include "reports/report_table.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace dovrel {

// Stores a report as one cell vector per column, with a name index, a row count, and an optional
// per-row count in narrowed_ that is either empty or holds one entry per row. Every operation that
// changes rows pads, compacts or reorders narrowed_ along with the columns. FoldedTable wraps such
// a table and maps each stored row onto counts_[r] sheet rows, deciding per column whether a cell
// repeats, appears once, or is taken from a list element. Its cell() resolves one sheet cell on
// demand, and expand(), called on an rvalue, rewrites the table into plain sheet rows, freeing
// each source column as it goes.
ReportTable::ReportTable(std::vector<std::string> column_names) {
    for (auto& name : column_names) add_column(name);
}

int ReportTable::column_index(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<int>(it->second);
}

// A new column starts with rows_ null cells, so it has the same length as the others. A duplicate
// name throws before anything changes.
std::size_t ReportTable::add_column(const std::string& name) {
    if (index_.count(name)) throw std::invalid_argument("repeated column name: " + name);
    index_.emplace(name, names_.size());
    names_.push_back(name);
    columns_.emplace_back(rows_);
    return names_.size() - 1;
}

// rows_ is raised before any fields are placed, so a column added here for an unknown name already
// has the new row, and its back() is that row's cell. A name repeated within the record keeps the
// last value.
void ReportTable::append_record(const Record& record) {
    for (auto& column : columns_) column.emplace_back();
    ++rows_;
    if (!narrowed_.empty()) narrowed_.push_back(0);
    for (const auto& [name, value] : record) {
        auto it = index_.find(name);
        std::size_t col = it != index_.end() ? it->second : add_column(name);
        columns_[col].back() = value;
    }
}

// Same as the copying overload, but each value is moved out, leaving the record's cells
// moved-from.
void ReportTable::append_record(Record&& record) {
    for (auto& column : columns_) column.emplace_back();
    ++rows_;
    if (!narrowed_.empty()) narrowed_.push_back(0);
    for (auto& [name, value] : record) {
        auto it = index_.find(name);
        std::size_t col = it != index_.end() ? it->second : add_column(name);
        columns_[col].back() = std::move(value);
    }
}

// Reserves rows whose cells are filled in later, one by one. A table with no columns still counts
// these rows.
void ReportTable::append_null_rows(std::size_t count) {
    for (auto& column : columns_) column.resize(column.size() + count);
    rows_ += count;
    if (!narrowed_.empty()) narrowed_.resize(narrowed_.size() + count, 0);
}

// Positional: cell c goes to column c, in the order the columns were created.
void ReportTable::append_row(std::vector<Cell> row) {
    if (row.size() != names_.size())
        throw std::invalid_argument("row of " + std::to_string(row.size()) + " cells for " +
                                    std::to_string(names_.size()) + " columns");
    for (std::size_t c = 0; c < row.size(); ++c) columns_[c].push_back(std::move(row[c]));
    ++rows_;
    if (!narrowed_.empty()) narrowed_.push_back(0);
}

const std::vector<Cell>& ReportTable::column(const std::string& name) const {
    int i = column_index(name);
    if (i < 0) throw std::out_of_range("no column named " + name);
    return columns_[static_cast<std::size_t>(i)];
}

std::vector<Cell>& ReportTable::column(const std::string& name) {
    int i = column_index(name);
    if (i < 0) throw std::out_of_range("no column named " + name);
    return columns_[static_cast<std::size_t>(i)];
}

// Copies each cell; at() throws std::out_of_range for an index past the last row.
std::vector<Cell> ReportTable::row(std::size_t index) const {
    std::vector<Cell> out;
    out.reserve(columns_.size());
    for (const auto& column : columns_) out.push_back(column.at(index));
    return out;
}

// Compacts each column in place, moving kept cells forward in order. Example: flags {1,0,1} moves
// row 2 to row 1 and leaves two rows.
void ReportTable::keep_rows(const std::vector<bool>& flags) {
    if (flags.size() != rows_) throw std::invalid_argument("keep_rows: one flag per row expected");
    std::size_t kept = 0;
    for (auto& column : columns_) {
        std::size_t out = 0;
        for (std::size_t r = 0; r < rows_; ++r)
            if (flags[r]) {
                if (out != r) column[out] = std::move(column[r]);
                ++out;
            }
        column.resize(out);
        kept = out;
    }
    // With no columns, kept is counted from the flags so that rows_ still drops.
    if (columns_.empty())
        for (bool f : flags) kept += f;
    if (!narrowed_.empty()) {
        std::size_t out = 0;
        for (std::size_t r = 0; r < rows_; ++r)
            if (flags[r]) narrowed_[out++] = narrowed_[r];
        narrowed_.resize(out);
    }
    rows_ = kept;
}

// order[i] names the old row that becomes row i, and each column is rebuilt by moving cells out in
// that order.
void ReportTable::reorder_rows(const std::vector<std::size_t>& order) {
    if (order.size() != rows_) throw std::invalid_argument("reorder_rows: one index per row expected");
    for (auto& column : columns_) {
        std::vector<Cell> moved;
        moved.reserve(rows_);
        for (std::size_t i : order) moved.push_back(std::move(column.at(i)));
        column = std::move(moved);
    }
    if (!narrowed_.empty()) {
        std::vector<std::uint32_t> moved;
        moved.reserve(rows_);
        for (std::size_t k : order) moved.push_back(narrowed_.at(k));
        narrowed_ = std::move(moved);
    }
}

// Names stay the same; only the cells are swapped. Narrowed counts are per row, so they survive
// only when the row count is unchanged.
void ReportTable::replace_columns(std::vector<std::vector<Cell>> columns) {
    if (columns.size() != names_.size())
        throw std::invalid_argument("replace_columns: one vector per column expected");
    std::size_t rows = columns.empty() ? 0 : columns.front().size();
    for (const auto& column : columns)
        if (column.size() != rows) throw std::invalid_argument("replace_columns: columns of unequal length");
    columns_ = std::move(columns);
    if (rows != rows_) narrowed_.clear();
    rows_ = rows;
}

// An empty vector turns narrowed counts off; otherwise there must be one count per row.
void ReportTable::set_narrowed_counts(std::vector<std::uint32_t> counts) {
    if (!counts.empty() && counts.size() != rows_)
        throw std::invalid_argument("set_narrowed_counts: one count per row expected");
    narrowed_ = std::move(counts);
}

FoldedTable::FoldedTable(ReportTable table) : table_(std::move(table)), sheet_rows_(table_.row_count()) {}

// A listed column takes element e of a row's list on sheet row e; every other column repeats its
// cell on each of the row's counts_[r] sheet rows.
FoldedTable::FoldedTable(ReportTable table, std::vector<bool> listed, std::vector<std::size_t> counts)
    : table_(std::move(table)), counts_(std::move(counts)) {
    if (listed.size() != table_.column_count() || counts_.size() != table_.row_count())
        throw std::invalid_argument("FoldedTable: one flag per column and one count per row expected");
    spread_.reserve(listed.size());
    for (bool l : listed) spread_.push_back(l ? Spread::listed : Spread::repeat);
    for (std::size_t n : counts_) sheet_rows_ += n;
}

// Two levels: groups[r] is how many groups row r has, and group_rows gives each group's sheet
// rows, listed consecutively across rows. first_group_[r] indexes group_start_, which holds each
// group's first sheet row within its row. The extra final entry lets row r's groups end at
// first_group_[r + 1]. Example: a row with 2 groups and group_rows {3, 2} gets group_start {0, 3}
// and a count of 5.
FoldedTable::FoldedTable(ReportTable table, std::vector<Spread> spread, const std::vector<std::size_t>& groups,
                         const std::vector<std::size_t>& group_rows)
    : table_(std::move(table)), spread_(std::move(spread)) {
    const std::size_t rows = table_.row_count();
    if (spread_.size() != table_.column_count() || groups.size() != rows)
        throw std::invalid_argument("FoldedTable: one spread per column and one group count per row expected");
    // Group indexes and offsets are stored as 32-bit values, which is the reason for this limit
    // and the one on n below.
    if (group_rows.size() > UINT32_MAX) throw std::invalid_argument("FoldedTable: too many groups");
    counts_.reserve(rows);
    first_group_.reserve(rows + 1);
    group_start_.reserve(group_rows.size());
    std::size_t k = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (groups[r] == 0 || groups[r] > group_rows.size() - k)
            throw std::invalid_argument("FoldedTable: every row needs groups, and a size for each");
        first_group_.push_back(static_cast<std::uint32_t>(k));
        std::size_t n = 0;
        for (const std::size_t end = k + groups[r]; k < end; ++k) {
            if (group_rows[k] == 0 || group_rows[k] > UINT32_MAX - n)
                throw std::invalid_argument("FoldedTable: a group spans one sheet row or more");
            group_start_.push_back(static_cast<std::uint32_t>(n));
            n += group_rows[k];
        }
        counts_.push_back(n);
        sheet_rows_ += n;
    }
    if (k != group_rows.size()) throw std::invalid_argument("FoldedTable: more group sizes than groups");
    first_group_.push_back(static_cast<std::uint32_t>(k));
}

namespace {
// Shared by every reader: a constant, so safe from any thread.
const Cell null_cell;
}  // namespace

// element is the sheet row within stored row r and is below counts_[r].
const Cell& FoldedTable::cell(std::size_t r, std::size_t element, std::size_t c) const {
    const Cell& stored = table_.cell(r, c);
    if (spread_.empty()) return stored;
    const Spread spread = spread_[c];
    if (spread == Spread::repeat) return stored;
    if (spread == Spread::first) return element == 0 ? stored : null_cell;
    // A non-list cell, such as a narrowed value, stands for every sheet row of its row.
    if (!stored.is_list()) return stored;
    const CellList& list = stored.list();
    if (list.empty()) return null_cell;
    if (first_group_.empty()) return list[element];
    // Most payment CFDIs carry one payment: then there is nothing to search.
    const std::uint32_t* begin = group_start_.data() + first_group_[r];
    const std::uint32_t* end = group_start_.data() + first_group_[r + 1];
    // upper_bound over the group starts after the first finds the last group starting at or before
    // element. With starts {0, 3}, element 4 finds group 1 and element 2 finds group 0.
    const std::size_t g = end - begin > 1 ? static_cast<std::size_t>(std::upper_bound(begin + 1, end, element) - begin) - 1 : 0;
    const Cell& inner = list[g];
    if (spread == Spread::listed || !inner.is_list()) return inner;
    const CellList& elements = inner.list();
    // Within the group, the element is counted from the group's first sheet row: element 4 in a
    // group starting at 3 takes elements[1].
    return elements.empty() ? null_cell : elements[element - begin[g]];
}

// Consumes the FoldedTable; the returned table has one stored row per sheet row.
ReportTable FoldedTable::expand() && {
    if (!first_group_.empty()) {  // two levels: cell by cell, as they are written
        std::vector<std::vector<Cell>> columns(table_.column_count());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::vector<Cell>& dst = columns[c];
            dst.reserve(sheet_rows_);
            for (std::size_t r = 0; r < table_.row_count(); ++r)
                for (std::size_t e = 0; e < counts_[r]; ++e) dst.push_back(cell(r, e, c));
            std::vector<Cell>().swap(table_.column(c));  // column c is read no more
        }
        ReportTable out = std::move(table_);
        // replace_columns sets the row count to the sheet rows and drops narrowed counts when that
        // number changed.
        out.replace_columns(std::move(columns));
        return out;
    }
    ReportTable out = std::move(table_);
    if (spread_.empty()) return out;
    const std::size_t rows = out.row_count();
    const std::size_t cols = out.column_count();
    if (sheet_rows_ == rows) {  // one sheet row each: only unwrap the lists in place
        for (std::size_t c = 0; c < cols; ++c)
            if (spread_[c] == Spread::listed)
                for (Cell& cell : out.column(c))
                    if (cell.is_list()) cell = cell.list().empty() ? Cell() : Cell(std::move(cell.list().front()));
        return out;
    }
    // Otherwise each column is rebuilt. A listed list gives one sheet row per element, and an
    // empty list gives one null. Any other cell is copied counts_[r] - 1 times and then moved, so
    // a row with a count of 3 yields three equal cells.
    std::vector<std::vector<Cell>> columns(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        std::vector<Cell>& src = out.column(c);
        std::vector<Cell>& dst = columns[c];
        dst.reserve(sheet_rows_);
        for (std::size_t r = 0; r < rows; ++r) {
            Cell& cell = src[r];
            if (spread_[c] == Spread::listed && cell.is_list()) {
                CellList& list = cell.list();
                if (list.empty()) dst.emplace_back();
                else
                    for (Cell& element : list) dst.push_back(std::move(element));
            } else {
                for (std::size_t i = 1; i < counts_[r]; ++i) dst.push_back(cell);
                dst.push_back(std::move(cell));
            }
        }
        std::vector<Cell>().swap(src);  // release the old column at once: tables can be large
    }
    out.replace_columns(std::move(columns));
    return out;
}

}  // namespace dovrel
