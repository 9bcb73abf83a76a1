// cfdi/cell.h
//
// The values that flow from the XML reader to the workbooks: one cell of a
// section record or of a report table, and the ordered maps that hold them.
#pragma once

#include <cstdint>
#include <cstring>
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
//!
//! A cell takes 16 bytes: a large year's tables hold tens of millions of
//! them, and each byte of a cell is megabytes of fresh memory for a run.
//! Texts up to 14 bytes (RFCs, amounts, codes) stay inside the cell; longer
//! ones and lists are held on the heap, as are the date-times whose month,
//! day or time does not fit 16 bits, which no text gives. A text is
//! followed by a NUL, as std::string's is: writers hand it to C functions
//! without a copy.
class Cell {
public:
    enum class Kind : unsigned char { null, text, number, integer, boolean, datetime, date, list };

    Cell() noexcept { clear_bytes(); }
    Cell(std::nullptr_t) noexcept { clear_bytes(); }
    Cell(std::string_view s) { set_text(s); }
    Cell(const std::string& s) { set_text(s); }
    Cell(const char* s) { set_text(std::string_view(s)); }
    Cell(double d) noexcept { set_word(kNumber, d); }
    Cell(int i) noexcept : Cell(static_cast<std::int64_t>(i)) {}
    Cell(std::int64_t i) noexcept { set_word(kInteger, i); }
    Cell(bool b) noexcept { set_word(kBoolean, std::int64_t(b)); }
    Cell(DateTime t);
    Cell(Date d) noexcept {
        clear_bytes();
        store(0, d.year);
        store(4, d.month);
        store(8, d.day);
        tag_ = kDate;
    }
    Cell(CellList l);
    //! Text when present, null when absent (reading an absent attribute).
    static Cell text_or_null(const std::string* s) { return s ? Cell(*s) : Cell(); }

    Cell(const Cell& other);
    Cell(Cell&& other) noexcept {
        std::memcpy(static_cast<void*>(this), &other, sizeof(Cell));
        other.clear_bytes();
    }
    Cell& operator=(const Cell& other) {
        if (this != &other) {
            Cell copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Cell& operator=(Cell&& other) noexcept {
        if (this != &other) {
            if (owns_heap()) free_heap();
            std::memcpy(static_cast<void*>(this), &other, sizeof(Cell));
            other.clear_bytes();
        }
        return *this;
    }
    ~Cell() {
        if (owns_heap()) free_heap();
    }

    Kind kind() const {
        return tag_ == kSmallText ? Kind::text : tag_ == kWideDateTime ? Kind::datetime : static_cast<Kind>(tag_);
    }
    bool is_null() const { return tag_ == kNull; }
    bool is_text() const { return tag_ == kHeapText || tag_ == kSmallText; }
    bool is_number() const { return tag_ == kNumber; }
    bool is_integer() const { return tag_ == kInteger; }
    bool is_bool() const { return tag_ == kBoolean; }
    bool is_datetime() const { return tag_ == kDateTime || tag_ == kWideDateTime; }
    bool is_date() const { return tag_ == kDate; }
    bool is_list() const { return tag_ == kList; }

    //! The accessors throw std::bad_variant_access on a cell of another kind.
    std::string_view text() const {
        if (tag_ == kSmallText) return {raw_, kSmallCapacity - static_cast<unsigned char>(raw_[kSmallCapacity])};
        expect(kHeapText);
        return {load<const char*>(0), load<std::uint32_t>(8)};
    }
    double number() const {
        expect(kNumber);
        return load<double>(0);
    }
    std::int64_t integer() const {
        expect(kInteger);
        return load<std::int64_t>(0);
    }
    bool boolean() const {
        expect(kBoolean);
        return load<std::int64_t>(0) != 0;
    }
    DateTime datetime() const {
        if (tag_ == kWideDateTime) return *load<const DateTime*>(0);
        expect(kDateTime);
        return {load<std::int32_t>(0), load<std::int16_t>(4), load<std::int16_t>(6),
                load<std::int16_t>(8), load<std::int16_t>(10), load<std::int16_t>(12)};
    }
    Date date() const {
        expect(kDate);
        return {load<std::int32_t>(0), load<std::int32_t>(4), load<std::int32_t>(8)};
    }
    const CellList& list() const {
        expect(kList);
        return *load<CellList*>(0);
    }
    CellList& list() {
        expect(kList);
        return *load<CellList*>(0);
    }

    bool operator==(const Cell& other) const;

    //! A readable form for messages and test failures ("null", "[a, 1.5]").
    std::string debug_string() const;

private:
    enum : unsigned char {
        kNull = static_cast<unsigned char>(Kind::null),
        kHeapText = static_cast<unsigned char>(Kind::text),
        kNumber = static_cast<unsigned char>(Kind::number),
        kInteger = static_cast<unsigned char>(Kind::integer),
        kBoolean = static_cast<unsigned char>(Kind::boolean),
        kDateTime = static_cast<unsigned char>(Kind::datetime),
        kDate = static_cast<unsigned char>(Kind::date),
        kList = static_cast<unsigned char>(Kind::list),
        kSmallText,
        kWideDateTime,  // a date-time whose fields past the year do not fit 16 bits, on the heap
    };
    // The bytes before the tag: a small text's characters and, last, the
    // room left after them, which is 0 (its end) for a text that fills
    // them; or a heap text's address and then its length; or the value.
    static constexpr std::size_t kSmallCapacity = 14;
    template <class T>
    T load(std::size_t offset) const {
        T v;
        std::memcpy(&v, raw_ + offset, sizeof(T));
        return v;
    }
    template <class T>
    void store(std::size_t offset, T v) {
        std::memcpy(raw_ + offset, &v, sizeof(T));
    }
    template <class T>
    void set_word(unsigned char tag, T v) noexcept {
        clear_bytes();
        store(0, v);
        tag_ = tag;
    }

    void clear_bytes() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(Cell)); }
    void set_text(std::string_view s);
    bool owns_heap() const noexcept { return tag_ == kHeapText || tag_ == kList || tag_ == kWideDateTime; }
    void free_heap() noexcept;
    void expect(unsigned char tag) const {
        if (tag_ != tag) throw std::bad_variant_access();
    }

    alignas(8) char raw_[kSmallCapacity + 1];
    unsigned char tag_;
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
