// reports/column_conversion.cpp
#include "reports/column_conversion.h"

#include <string_view>

#include "base/decimal.h"
#include "base/text.h"

namespace dovrel {

namespace {

// Reads exactly len digits from pos into out, failing on a short string or any non-digit; for
// example "0312" read from 0 with length 4 gives 312.
bool read_fixed(std::string_view s, std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
        if (k >= s.size() || s[k] < '0' || s[k] > '9') return false;
        out = out * 10 + (s[k] - '0');
    }
    return true;
}

// The caller must pass a month from 1 to 12; February has 29 days in years divisible by 4, except
// centuries not divisible by 400.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// 1: date YYYY-MM-DD, 2: date-time YYYY-MM-DDTHH:MM:SS, 0: neither.
int parse_iso(std::string_view s, DateTime& out) {
    // Only the two exact lengths are accepted, so time zones, fractions of a second and other
    // separators all fail.
    if (s.size() != 10 && s.size() != 19) return 0;
    if (s[4] != '-' || s[7] != '-') return 0;
    DateTime t;
    if (!read_fixed(s, 0, 4, t.year) || !read_fixed(s, 5, 2, t.month) || !read_fixed(s, 8, 2, t.day)) return 0;
    // The month is checked before days_in_month runs, so that lookup never indexes out of range.
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return 0;
    if (s.size() == 19) {
        if (s[10] != 'T' || s[13] != ':' || s[16] != ':') return 0;
        if (!read_fixed(s, 11, 2, t.hour) || !read_fixed(s, 14, 2, t.minute) || !read_fixed(s, 17, 2, t.second))
            return 0;
        if (t.hour > 23 || t.minute > 59 || t.second > 59) return 0;
    }
    // out is written only on success.
    out = t;
    return s.size() == 10 ? 1 : 2;
}

}  // namespace

// On false no cell has been changed; on true every cell is of the target kind or null.
bool convert_cells(const std::vector<Cell*>& cells, const std::string& kind) {
    // First whether every cell converts, then the conversion: a column is
    // converted whole or left as it is, and never copied on the way.
    if (kind == "numeric") {
        for (const Cell* cell : cells) {
            if (cell->is_null() || cell->is_number() || cell->is_integer()) continue;
            if (!cell->is_text()) return false;
            std::string_view text = trim(cell->text());
            // Whitespace-only text counts as empty and later becomes null.
            if (!text.empty() && !parse_decimal(text)) return false;
        }
        for (Cell* cell : cells) {
            if (cell->is_integer()) {
                *cell = Cell(static_cast<double>(cell->integer()));
            } else if (cell->is_text()) {
                std::string_view text = trim(cell->text());
                if (text.empty()) *cell = Cell();
                else if (const auto value = parse_decimal(text)) *cell = Cell(*value);
            }
        }
        return true;
    }
    // Any kind other than "numeric" takes this path.
    int form = 0;  // the one form every non-empty text of the column must share
    DateTime t;
    for (const Cell* cell : cells) {
        if (cell->is_null() || cell->is_datetime() || cell->is_date()) continue;
        if (!cell->is_text()) return false;
        std::string_view text = trim(cell->text());
        if (text.empty()) continue;
        const int f = parse_iso(text, t);
        // A column holding both a YYYY-MM-DD text and a YYYY-MM-DDTHH:MM:SS text is left alone.
        if (f == 0 || (form != 0 && f != form)) return false;
        form = f;
    }
    for (Cell* cell : cells) {
        // A cell that is already a date becomes a date-time, with its time fields left to
        // DateTime's defaults.
        if (cell->is_date()) {
            const Date d = cell->date();
            *cell = Cell(DateTime{d.year, d.month, d.day});
        } else if (cell->is_text()) {
            std::string_view text = trim(cell->text());
            if (text.empty()) *cell = Cell();
            else if (parse_iso(text, t) != 0) *cell = Cell(t);
        }
    }
    return true;
}

// Works on a copy and returns the input unchanged when the column cannot be converted.
std::vector<Cell> custom_conversion(const std::vector<Cell>& column, const std::string& kind) {
    std::vector<Cell> out = column;
    std::vector<Cell*> cells;
    cells.reserve(out.size());
    for (Cell& cell : out) cells.push_back(&cell);
    if (!convert_cells(cells, kind)) return column;
    return out;
}

}  // namespace dovrel
