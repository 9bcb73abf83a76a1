// reports/report_table.cpp
//
// The column-stored table. Every column vector holds exactly row_count()
// cells; the operations below keep that invariant.
#include "reports/report_table.h"

#include <stdexcept>

namespace dovrel {

ReportTable::ReportTable(std::vector<std::string> column_names) {
    for (auto& name : column_names) add_column(name);
}

int ReportTable::column_index(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<int>(it->second);
}

std::size_t ReportTable::add_column(const std::string& name) {
    if (index_.count(name)) throw std::invalid_argument("repeated column name: " + name);
    index_.emplace(name, names_.size());
    names_.push_back(name);
    columns_.emplace_back(rows_);
    return names_.size() - 1;
}

void ReportTable::append_record(const Record& record) {
    for (auto& column : columns_) column.emplace_back();
    ++rows_;
    for (const auto& [name, value] : record) {
        auto it = index_.find(name);
        std::size_t col = it != index_.end() ? it->second : add_column(name);
        columns_[col].back() = value;
    }
}

void ReportTable::append_record(Record&& record) {
    for (auto& column : columns_) column.emplace_back();
    ++rows_;
    for (auto& [name, value] : record) {
        auto it = index_.find(name);
        std::size_t col = it != index_.end() ? it->second : add_column(name);
        columns_[col].back() = std::move(value);
    }
}

void ReportTable::append_row(std::vector<Cell> row) {
    if (row.size() != names_.size())
        throw std::invalid_argument("row of " + std::to_string(row.size()) + " cells for " +
                                    std::to_string(names_.size()) + " columns");
    for (std::size_t c = 0; c < row.size(); ++c) columns_[c].push_back(std::move(row[c]));
    ++rows_;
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

std::vector<Cell> ReportTable::row(std::size_t index) const {
    std::vector<Cell> out;
    out.reserve(columns_.size());
    for (const auto& column : columns_) out.push_back(column.at(index));
    return out;
}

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
    if (columns_.empty())
        for (bool f : flags) kept += f;
    rows_ = kept;
}

void ReportTable::reorder_rows(const std::vector<std::size_t>& order) {
    if (order.size() != rows_) throw std::invalid_argument("reorder_rows: one index per row expected");
    for (auto& column : columns_) {
        std::vector<Cell> moved;
        moved.reserve(rows_);
        for (std::size_t i : order) moved.push_back(std::move(column.at(i)));
        column = std::move(moved);
    }
}

void ReportTable::replace_columns(std::vector<std::vector<Cell>> columns) {
    if (columns.size() != names_.size())
        throw std::invalid_argument("replace_columns: one vector per column expected");
    std::size_t rows = columns.empty() ? 0 : columns.front().size();
    for (const auto& column : columns)
        if (column.size() != rows) throw std::invalid_argument("replace_columns: columns of unequal length");
    columns_ = std::move(columns);
    rows_ = rows;
}

}  // namespace dovrel
