// refdata/tipo_cambio.cpp
//
// Banco de México's page is laid out with tables inside tables; the rates are
// in the second table that holds any text. Its cells may each hold the values
// of several days (one block per column), so a cell is a list of values and a
// page row spreads into as many table rows.
#include "refdata/tipo_cambio.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/log_line.h"
#include "net/https_client.h"
#include "net/settings.h"
#include "refdata/text_values.h"

namespace dovrel {

namespace {

// The output's columns. tipo_cambio_from_html also requires the rate table's widest row to have
// exactly this many cells.
const std::vector<std::string> kColumns = {"Fecha", "Determinación", "Publicación DOF",
                                           "Para solventar obligaciones"};

// The deleter frees the parsed document on every exit from tipo_cambio_from_html, thrown errors
// included.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

bool is_element(const xmlNode* n, const char* name) {
    // HTML tag names may be written in any case, so the match ignores case.
    return n->type == XML_ELEMENT_NODE &&
           xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string attribute(const xmlNode* n, const char* name) {
    // xmlGetProp returns a copy that must be released with xmlFree. A missing attribute reads as
    // an empty string.
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// A browser hides these; their text (templates, alternate layouts) is not data.
bool hidden(const xmlNode* n) {
    if (n->type != XML_ELEMENT_NODE) return false;
    std::string style;
    // Blanks are removed and letters lowered so "Display: None" matches "display:none".
    for (char c : attribute(n, "style"))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            style += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return style.find("display:none") != std::string::npos;
}

// Elements that break a line in a browser: values on separate lines must not
// run together.
bool breaks_line(const xmlNode* n) {
    for (const char* name : {"br", "p", "div", "li", "tr", "td", "th", "table"})
        if (is_element(n, name)) return true;
    return false;
}

void append_text(const xmlNode* n, std::string& out) {
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) out += reinterpret_cast<const char*>(c->content);
        } else if (c->type == XML_ELEMENT_NODE && !hidden(c) && !is_element(c, "script") &&
                   !is_element(c, "style")) {
            bool gap = breaks_line(c);
            // The added blanks keep "19.07<br>19.08" as two words, not "19.0719.08".
            if (gap) out += ' ';
            append_text(c, out);
            if (gap) out += ' ';
        }
    }
}

// Splits at blanks (ASCII white space and the no-break space U+00A0).
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            flush();
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            flush();
            ++i;
        } else {
            cur += static_cast<char>(c);
        }
    }
    flush();
    return out;
}

std::string text_of(const xmlNode* n) {
    std::string raw;
    append_text(n, raw);
    return raw;
}

void collect_tables(const xmlNode* n, std::vector<const xmlNode*>& out) {
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || hidden(c)) continue;
        // Tables holding only blanks are not counted, so tables[1] in tipo_cambio_from_html is the
        // second table with text. A table is pushed before the tables nested in it, because the
        // recursion continues below it.
        if (is_element(c, "table") && !words(text_of(c)).empty()) out.push_back(c);
        collect_tables(c, out);
    }
}

void collect_rows(const xmlNode* table, std::vector<const xmlNode*>& out) {
    for (const xmlNode* c = table->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || hidden(c)) continue;
        // Only tr and row groups are entered, so rows of a table nested inside a cell are not
        // taken as this table's rows.
        if (is_element(c, "tr"))
            out.push_back(c);
        else if (is_element(c, "thead") || is_element(c, "tbody") || is_element(c, "tfoot"))
            collect_rows(c, out);
    }
}

int span(const xmlNode* cell, const char* name) {
    std::string v = attribute(cell, name);
    int n = 1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A missing, non-numeric or non-positive span counts as 1, and values are capped at 100 to
    // bound the grid's size.
    if (ec != std::errc() || n < 1) return 1;
    return std::min(n, 100);
}

// The table as a grid of cell texts; a spanning cell repeats its text in
// every position it covers, as it reads on screen.
std::vector<std::vector<std::string>> grid(const xmlNode* table) {
    std::vector<const xmlNode*> rows;
    collect_rows(table, rows);
    std::vector<std::vector<std::string>> out;
    // Entry i holds how many more rows the cell above column i still covers, and that cell's text.
    std::vector<std::pair<int, std::string>> carried;  // per column: rows left, text
    for (const xmlNode* tr : rows) {
        std::vector<std::string> row;
        auto take_carried = [&] {
            // Positions still covered from above are filled before the next cell is placed. A
            // rowspan=2 cell in column 0 stores {1, text}; in the next row this loop writes text
            // into column 0 and drops the count to 0, so that row's first td lands in column 1.
            while (row.size() < carried.size() && carried[row.size()].first > 0) {
                carried[row.size()].first--;
                row.push_back(carried[row.size()].second);
            }
        };
        for (const xmlNode* c = tr->children; c; c = c->next) {
            if (!(is_element(c, "td") || is_element(c, "th")) || hidden(c)) continue;
            take_carried();
            std::string text = text_of(c);
            int rowspan = span(c, "rowspan");
            for (int k = span(c, "colspan"); k > 0; --k) {
                if (carried.size() <= row.size()) carried.resize(row.size() + 1);
                // Every position a colspan covers carries the same rowspan. A rowspan of 1 stores
                // 0, which is never carried.
                carried[row.size()] = {rowspan - 1, text};
                row.push_back(text);
            }
        }
        take_carried();
        out.push_back(std::move(row));
    }
    return out;
}

// Day first: "13/01/2025", "13-01-2025", "13.01.2025"; a year written first
// ("2025-01-13") is read as year, month, day.
Cell to_date(const std::string& text) {
    const auto parts = text_values::digit_groups(text);
    if (parts.empty()) return {};
    // Groups are at most four digits, so std::stoi cannot overflow.
    if (parts[0].size() > 4 || parts[1].size() > 2 || parts[2].size() > 4) return {};
    auto num = [](std::string_view s) { return std::stoi(std::string(s)); };
    int y, m, d;
    // A four-digit first group means year first ("2025.01.13"). Otherwise the text must be day,
    // month, then a four-digit year, so "13/01/2025" gives d=13, m=1, y=2025 and two-digit years
    // are rejected.
    if (parts[0].size() == 4) {
        y = num(parts[0]), m = num(parts[1]), d = num(parts[2]);
        if (parts[2].size() > 2) return {};
    } else {
        if (parts[0].size() > 2 || parts[2].size() != 4) return {};
        d = num(parts[0]), m = num(parts[1]), y = num(parts[2]);
    }
    // Impossible dates such as 31/02/2025 become null.
    if (!text_values::valid_date(y, m, d)) return {};
    return Cell(Date{y, m, d});
}

Cell to_number(const std::string& text) { return text_values::to_number(text); }

std::string charset_of(const std::map<std::string, std::string>& headers) {
    // std::map matches keys exactly, so the header is found only when it is stored under the
    // lowercase name.
    auto it = headers.find("content-type");
    if (it == headers.end()) return {};
    std::string value = it->second;
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    // The charset is cut from the original value so its spelling is kept; 8 is the length of
    // "charset=". For text/html; charset="ISO-8859-1" the result is ISO-8859-1.
    std::string cs = value.substr(at + 8);
    cs = cs.substr(0, cs.find(';'));
    cs.erase(std::remove_if(cs.begin(), cs.end(), [](char c) { return c == '"' || c == '\'' || c == ' '; }),
             cs.end());
    return cs;
}

}  // namespace

ReportTable tipo_cambio_from_html(const std::string& html, const std::string& charset) {
    xmlInitParser();
    // An empty charset lets libxml2 detect the encoding itself. RECOVER accepts malformed markup,
    // and NONET prevents any network fetch while parsing.
    std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
        html.data(), static_cast<int>(html.size()), nullptr, charset.empty() ? nullptr : charset.c_str(),
        HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
    if (!doc) throw std::runtime_error("the exchange-rate page is not HTML");

    std::vector<const xmlNode*> tables;
    collect_tables(reinterpret_cast<const xmlNode*>(doc.get()), tables);
    if (tables.size() < 2) throw std::runtime_error("the exchange-rate page has no rate table");

    auto rows = grid(tables[1]);
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.size());
    // The width is taken from the widest row, since covered or missing cells may shorten others.
    if (width != kColumns.size()) throw std::runtime_error("the rate table does not have four columns");

    struct Out {
        Cell date;
        Cell rates[3];
    };
    std::vector<Out> out;
    // Row 0 holds the column titles.
    for (std::size_t r = 1; r < rows.size(); ++r) {
        std::vector<std::vector<std::string>> values;
        std::size_t blank = 0;
        for (const auto& cell : rows[r]) {
            values.push_back(words(cell));
            if (values.back().empty()) {
                // A blank cell still counts as one value, so a row with one blank rate and single
                // values elsewhere stays aligned.
                values.back().emplace_back();  // an empty cell is one empty value
                ++blank;
            }
        }
        // Spacer rows carry no data; a row of real values must fill all four cells.
        if (blank == values.size()) continue;
        if (values.size() != kColumns.size())
            throw std::runtime_error("a rate row does not have four cells");
        std::size_t n = values[0].size();
        for (const auto& v : values)
            if (v.size() != n) throw std::runtime_error("a rate row's cells hold different counts");
        // The k-th word of each cell forms one day's row. A date cell "13/01/2025 14/01/2025" with
        // two numbers in each rate cell yields two rows. Text that is no date or number becomes a
        // null cell, not an error.
        for (std::size_t k = 0; k < n; ++k)
            out.push_back({to_date(values[0][k]),
                           {to_number(values[1][k]), to_number(values[2][k]), to_number(values[3][k])}});
    }

    std::stable_sort(out.begin(), out.end(), [](const Out& a, const Out& b) {
        // Newest dates come first and null dates last. The stable sort keeps page order among
        // equal dates.
        if (a.date.is_null() || b.date.is_null()) return !a.date.is_null() && b.date.is_null();
        return a.date.date() > b.date.date();
    });

    ReportTable table(kColumns);
    for (auto& row : out)
        table.append_row({std::move(row.date), std::move(row.rates[0]), std::move(row.rates[1]),
                          std::move(row.rates[2])});
    return table;
}

ReportTable tipo_cambio() {
    try {
        HttpsClient client(settings::get_seconds("dof_timeout_s"));
        HttpResponse page = client.get(settings::get("tc_website"));
        return tipo_cambio_from_html(page.body, charset_of(page.headers));
    } catch (const std::exception&) {
        log_line("Sin internet.");
        return {};
    }
}

}  // namespace dovrel
