// cfdi/cell.h
//
// The values that flow from the XML reader to the workbooks: one cell of a
// section record or of a report table, and the ordered maps that hold them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dovrel {

//! A calendar date and time of day, as CFDI writes them (no time zone).
struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    auto operator<=>(const DateTime&) const = default;
};

//! A calendar date without a time of day (the DOF exchange-rate table).
struct Date {
    int year = 0, month = 0, day = 0;
    auto operator<=>(const Date&) const = default;
};

class Cell;
using CellList = std::vector<Cell>;

//! One cell: null, text, number, whole number, yes/no, date-time, date, or a
//! list of cells (one per repeated item; lists of lists for payments).
class Cell {
public:
    using Value = std::variant<std::monostate, std::string, double, std::int64_t, bool,
                               DateTime, Date, CellList>;

    Cell() = default;
    Cell(std::nullptr_t) {}
    Cell(std::string s) : value_(std::move(s)) {}
    Cell(const char* s) : value_(std::string(s)) {}
    Cell(std::string_view s) : value_(std::string(s)) {}
    Cell(double d) : value_(d) {}
    Cell(int i) : value_(static_cast<std::int64_t>(i)) {}
    Cell(std::int64_t i) : value_(i) {}
    Cell(bool b) : value_(b) {}
    Cell(DateTime t) : value_(t) {}
    Cell(Date d) : value_(d) {}
    Cell(CellList l) : value_(std::move(l)) {}
    //! Text when present, null when absent (reading an absent attribute).
    static Cell text_or_null(const std::string* s) { return s ? Cell(*s) : Cell(); }

    bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
    bool is_text() const { return std::holds_alternative<std::string>(value_); }
    bool is_number() const { return std::holds_alternative<double>(value_); }
    bool is_integer() const { return std::holds_alternative<std::int64_t>(value_); }
    bool is_bool() const { return std::holds_alternative<bool>(value_); }
    bool is_datetime() const { return std::holds_alternative<DateTime>(value_); }
    bool is_date() const { return std::holds_alternative<Date>(value_); }
    bool is_list() const { return std::holds_alternative<CellList>(value_); }

    const std::string& text() const { return std::get<std::string>(value_); }
    double number() const { return std::get<double>(value_); }
    std::int64_t integer() const { return std::get<std::int64_t>(value_); }
    bool boolean() const { return std::get<bool>(value_); }
    const DateTime& datetime() const { return std::get<DateTime>(value_); }
    const Date& date() const { return std::get<Date>(value_); }
    const CellList& list() const { return std::get<CellList>(value_); }
    CellList& list() { return std::get<CellList>(value_); }

    const Value& value() const { return value_; }
    Value& value() { return value_; }

    bool operator==(const Cell&) const = default;

    //! A readable form for messages and test failures ("null", "[a, 1.5]").
    std::string debug_string() const;

private:
    Value value_;
};

//! A small insertion-ordered map. Records hold a few dozen columns, so a
//! linear search beats hashing and keeps the column order for free.
template <class V>
class OrderedMap {
public:
    using Entry = std::pair<std::string, V>;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<Entry> init) {
        for (const auto& e : init) set(e.first, e.second);
    }

    V* find(std::string_view key) {
        for (auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    const V* find(std::string_view key) const {
        for (const auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    //! Value for key; throws std::out_of_range when absent.
    const V& at(std::string_view key) const {
        if (const V* v = find(key)) return *v;
        throw std::out_of_range("missing key: " + std::string(key));
    }
    V& at(std::string_view key) {
        if (V* v = find(key)) return *v;
        throw std::out_of_range("missing key: " + std::string(key));
    }

    //! Inserts at the end, or replaces the value in place (order kept).
    V& set(std::string_view key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return *v;
        }
        entries_.emplace_back(std::string(key), std::move(value));
        return entries_.back().second;
    }
    //! Inserts at the end without looking for the key: only for a key known
    //! to be absent (a builder's fixed headings, each written once).
    V& append(std::string_view key, V value) {
        entries_.emplace_back(std::string(key), std::move(value));
        return entries_.back().second;
    }
    //! Value for key, inserting a default at the end when absent.
    V& operator[](std::string_view key) {
        if (V* v = find(key)) return *v;
        entries_.emplace_back(std::string(key), V{});
        return entries_.back().second;
    }
    bool erase(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == key) {
                entries_.erase(it);
                return true;
            }
        return false;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    //! Gives back the room reserved beyond the entries (records are kept
    //! until the workbook is written).
    void shrink_to_fit() { entries_.shrink_to_fit(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const Entry& entry(std::size_t i) const { return entries_[i]; }
    Entry& entry(std::size_t i) { return entries_[i]; }

    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<Entry> entries_;
};

//! One section of a read file: column heading to cell, in column order.
using Record = OrderedMap<Cell>;

//! The result of reading one file: section key ("global", "concepto", "pago",
//! "nomina", "pdf", "despensa", "combustible", "estado combustible",
//! "donataria", "retencion", or only "error") to its record.
using ParsedInvoice = OrderedMap<Record>;

}  // namespace dovrel
