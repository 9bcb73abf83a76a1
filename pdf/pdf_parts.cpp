// pdf/pdf_parts.cpp
#include "pdf/pdf_parts.h"

#include <charconv>

namespace dovrel::pdf_parts {

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// A linear search comparing exact strings.
bool contains(const std::vector<std::string>& list, const std::string& s) {
    for (const auto& x : list)
        if (x == s) return true;
    return false;
}

// Text is returned as read and integers in decimal. Doubles use to_chars' shortest round-trip
// form, bools print as "True" or "False", and any other kind, null included, gives an empty
// string.
std::string cell_text(const Cell& c) {
    if (c.is_text()) return std::string(c.text());
    if (c.is_integer()) return std::to_string(c.integer());
    if (c.is_number()) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, c.number());
        return std::string(buf, r.ptr);
    }
    if (c.is_bool()) return c.boolean() ? "True" : "False";
    return {};
}

namespace {
// A single static null cell; entry and item return references to it, so those references stay
// valid for the whole program.
const Cell kNull;
}  // namespace

const Cell& entry(const Record* record, std::string_view name) {
    if (!record) return kNull;
    const Cell* c = record->find(name);
    return c ? *c : kNull;
}

// A non-list cell or an index past the end gives the null cell, so callers can index freely
// without bounds checks.
const Cell& item(const Cell& list, std::size_t i) {
    if (!list.is_list() || i >= list.list().size()) return kNull;
    return list.list()[i];
}

// A non-list cell has length 0, so loops over it do not run.
std::size_t length(const Cell& list) { return list.is_list() ? list.list().size() : 0; }

// The next search starts after the inserted text, so a replacement containing `from` is not
// replaced again. Example: removing "-" from "-1,234.00" gives "1,234.00".
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Breaks go only between lines, none after the last; an empty vector gives an empty RichText.
RichText join_lines(const std::vector<RichText>& lines) {
    RichText out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.line_break();
        out.append(lines[i]);
    }
    return out;
}

// The label is taken as markup and the value as plain text, so markup-like characters in the value
// are not interpreted.
RichText labelled(std::string_view label_markup, std::string_view value) {
    RichText t;
    t.markup(label_markup);
    t.plain(value);
    return t;
}

Paragraph para(RichText text, const ParagraphStyle& style) { return Paragraph{std::move(text), style}; }

// The row holds one cell per width, in the same order.
Table table(std::vector<double> widths, std::vector<pdf::CellContent> row) {
    Table t;
    t.widths = std::move(widths);
    t.rows.push_back(std::move(row));
    return t;
}

}  // namespace dovrel::pdf_parts
