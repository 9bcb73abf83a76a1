// tests/support/xlsx_reader.cpp
//
// Unzips the workbook with libzip and walks its XML parts with libxml2's
// tree API. Only what the tests check is read; everything else is ignored.
#include "support/xlsx_reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace dovrel {

namespace {

// Gets the uncompressed size from zip_stat, allocates exactly that and reads it in one call; a
// short read throws. An absent optional part returns an empty string, which callers treat the same
// as an empty part.
std::string read_entry(zip_t* zip, const std::string& name, bool required) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip, name.c_str(), 0, &st) != 0) {
        if (required) throw std::runtime_error("xlsx: missing part " + name);
        return {};
    }
    zip_file_t* f = zip_fopen(zip, name.c_str(), 0);
    if (!f) throw std::runtime_error("xlsx: cannot open part " + name);
    std::string data(static_cast<std::size_t>(st.size), '\0');
    // A zero-size part skips zip_fread, and `got` 0 then equals the size.
    zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    if (got < 0 || static_cast<std::size_t>(got) != data.size())
        throw std::runtime_error("xlsx: cannot read part " + name);
    return data;
}

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// NONET stops libxml2 from fetching external resources, and HUGE lifts its size limits for large
// sheets. Node pointers taken from the document are valid only while the returned DocPtr lives.
DocPtr parse(const std::string& xml, const std::string& name) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), name.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) throw std::runtime_error("xlsx: malformed XML in " + name);
    return DocPtr(doc, &xmlFreeDoc);
}

// Compares the local name only, so "x:t" and "t" both match "t".
bool is(const xmlNode* n, const char* local) {
    return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Accepts null and returns null, so lookups chain: child(child(root, "a"), "b") yields null when
// "a" is absent.
const xmlNode* child(const xmlNode* n, const char* local) {
    if (!n) return nullptr;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (is(c, local)) return c;
    return nullptr;
}

std::vector<const xmlNode*> children(const xmlNode* n, const char* local) {
    std::vector<const xmlNode*> out;
    if (!n) return out;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (is(c, local)) out.push_back(c);
    return out;
}

// Attribute by local name, whatever its namespace (r:id and friends).
std::string attr(const xmlNode* n, const char* local) {
    // A missing attribute and an empty one both give "". The first attribute with the local name
    // wins, whatever its prefix.
    if (!n) return {};
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (std::strcmp(reinterpret_cast<const char*>(a->name), local) != 0) continue;
        // With inLine 1, entity references in the value are replaced by their text.
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        std::string s = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        return s;
    }
    return {};
}

std::string content(const xmlNode* n) {
    if (!n) return {};
    // The concatenated text of the node and all its descendants.
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// Text of a string item: plain <t> or the runs of rich text, phonetic runs excluded.
std::string string_item_text(const xmlNode* si) {
    // Example: <si><r><t>Ab</t></r><r><t>c</t></r><rPh>...</rPh></si> gives "Abc"; rPh is neither
    // "t" nor "r", so it is skipped.
    std::string out;
    for (const xmlNode* c = si->children; c; c = c->next) {
        if (is(c, "t")) out += content(c);
        else if (is(c, "r")) out += content(child(c, "t"));
    }
    return out;
}

std::string color_of(const xmlNode* color) {
    // "FFff0000" becomes "#FF0000", and a six-digit value is only upper-cased. Theme or indexed
    // colours have no rgb and give "".
    std::string rgb = attr(color, "rgb");
    if (rgb.empty()) return {};
    if (rgb.size() == 8) rgb = rgb.substr(2);  // drop the alpha channel
    for (char& ch : rgb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "#" + rgb;
}

std::string builtin_format(int id) {
    // Ids outside this table come back as "builtin <id>", so a test can still tell them apart.
    static const std::map<int, std::string> builtin = {
        {0, "General"},  {1, "0"},        {2, "0.00"},          {3, "#,##0"},     {4, "#,##0.00"},
        {9, "0%"},       {10, "0.00%"},   {14, "m/d/yy"},       {15, "d-mmm-yy"}, {16, "d-mmm"},
        {17, "mmm-yy"},  {18, "h:mm AM/PM"}, {19, "h:mm:ss AM/PM"}, {20, "h:mm"}, {21, "h:mm:ss"},
        {22, "m/d/yy h:mm"}, {49, "@"}};
    auto it = builtin.find(id);
    return it == builtin.end() ? "builtin " + std::to_string(id) : it->second;
}

std::string resolve_target(const std::string& target) {
    // Targets are relative to xl/ unless they start with '/': "worksheets/sheet1.xml" gives
    // "xl/worksheets/sheet1.xml", "/xl/worksheets/sheet2.xml" gives "xl/worksheets/sheet2.xml".
    if (!target.empty() && target[0] == '/') return target.substr(1);
    return "xl/" + target;
}

}  // namespace

// Letters count in base 26 with no zero digit. Example: "AB12" gives col 1*26+2 = 28 and row 12,
// returned zero-based as {11, 27}. Lower-case letters, a reference with no letters ("12"), no
// digits ("A") or row 0 ("A0") throws.
std::pair<int, int> xlsx_cell_position(const std::string& ref) {
    std::size_t i = 0;
    int col = 0;
    while (i < ref.size() && std::isupper(static_cast<unsigned char>(ref[i]))) {
        col = col * 26 + (ref[i] - 'A' + 1);
        ++i;
    }
    if (i == 0 || i == ref.size()) throw std::invalid_argument("bad cell reference: " + ref);
    int row = 0;
    for (; i < ref.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(ref[i])))
            throw std::invalid_argument("bad cell reference: " + ref);
        row = row * 10 + (ref[i] - '0');
    }
    if (row == 0) throw std::invalid_argument("bad cell reference: " + ref);
    return {row - 1, col - 1};
}

// Example: 1900-03-01 is 61 days after 1899-12-30 (2 to reach January 1, plus 31 and 28), giving
// 61. A time of 12:00:00 adds 0.5.
double xlsx_serial(int year, int month, int day, int hour, int minute, int second) {
    // Days from 1899-12-30 (which absorbs the 1900 leap-year quirk for dates after February 1900).
    auto days_from_civil = [](int y, int m, int d) {
        // Counts years from March, so the leap day falls at the end of a year and month lengths
        // follow the 153/5 pattern below.
        y -= m <= 2;
        const int era = (y >= 0 ? y : y - 399) / 400;
        const int yoe = y - era * 400;
        const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    const long days = days_from_civil(year, month, day) - days_from_civil(1899, 12, 30);
    return static_cast<double>(days) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

// Null for a cell that was not in the sheet's data; blank styled cells are stored and so are
// found.
const XlsxCell* XlsxSheet::at(int row, int col) const {
    auto it = cells.find({row, col});
    return it == cells.end() ? nullptr : &it->second;
}

// Throws invalid_argument for a malformed reference, just as xlsx_cell_position does.
const XlsxCell* XlsxSheet::at(const std::string& ref) const {
    auto [row, col] = xlsx_cell_position(ref);
    return at(row, col);
}

std::vector<std::string> XlsxBook::sheet_names() const {
    std::vector<std::string> names;
    for (const auto& s : sheets) names.push_back(s.name);
    return names;
}

// Returns the first sheet with this name, or throws out_of_range.
const XlsxSheet& XlsxBook::sheet(const std::string& name) const {
    for (const auto& s : sheets)
        if (s.name == name) return s;
    throw std::out_of_range("no sheet named " + name);
}

// `style` indexes cellXfs in file order. A cell without an "s" attribute parses as 0 and gets
// formats[0]. A negative or out-of-range index gets a static default, so the returned reference
// stays valid.
const XlsxFormat& XlsxBook::format_of(const XlsxCell& cell) const {
    static const XlsxFormat general;
    if (cell.style < 0 || static_cast<std::size_t>(cell.style) >= formats.size()) return general;
    return formats[static_cast<std::size_t>(cell.style)];
}

XlsxBook read_xlsx(const std::string& path) {
    int err = 0;
    zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!raw) throw std::runtime_error("xlsx: cannot open " + path);
    // zip_discard closes the archive without writing anything back.
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(raw, &zip_discard);

    XlsxBook book;

    // Shared strings.
    std::vector<std::string> shared;
    // Shared strings are read before the sheets because "s" cells index them. Without this part
    // the list stays empty, and any "s" cell then throws.
    if (std::string xml = read_entry(zip.get(), "xl/sharedStrings.xml", false); !xml.empty()) {
        auto doc = parse(xml, "sharedStrings.xml");
        for (const xmlNode* si : children(xmlDocGetRootElement(doc.get()), "si"))
            shared.push_back(string_item_text(si));
    }

    // Styles: resolve every cellXfs entry into its properties.
    if (std::string xml = read_entry(zip.get(), "xl/styles.xml", false); !xml.empty()) {
        auto doc = parse(xml, "styles.xml");
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        std::map<int, std::string> numfmts;
        for (const xmlNode* n : children(child(root, "numFmts"), "numFmt"))
            numfmts[std::atoi(attr(n, "numFmtId").c_str())] = attr(n, "formatCode");
        std::vector<const xmlNode*> fonts = children(child(root, "fonts"), "font");
        std::vector<const xmlNode*> fills = children(child(root, "fills"), "fill");
        std::vector<const xmlNode*> borders = children(child(root, "borders"), "border");
        for (const xmlNode* xf : children(child(root, "cellXfs"), "xf")) {
            XlsxFormat f;
            // A missing numFmtId parses as 0, which is "General". A custom numFmt with the same id
            // overrides the built-in one.
            int num_id = std::atoi(attr(xf, "numFmtId").c_str());
            auto it = numfmts.find(num_id);
            f.num_format = it != numfmts.end() ? it->second : builtin_format(num_id);
            std::size_t font_id = static_cast<std::size_t>(std::atoi(attr(xf, "fontId").c_str()));
            // An index past the list, including a missing attribute on an empty list, leaves the
            // format's defaults in place.
            if (font_id < fonts.size()) {
                f.font_color = color_of(child(fonts[font_id], "color"));
                f.bold = child(fonts[font_id], "b") != nullptr;
            }
            std::size_t fill_id = static_cast<std::size_t>(std::atoi(attr(xf, "fillId").c_str()));
            if (fill_id < fills.size()) {
                const xmlNode* pattern = child(fills[fill_id], "patternFill");
                f.fill_pattern = attr(pattern, "patternType");
                f.fill_color = color_of(child(pattern, "fgColor"));
            }
            std::size_t border_id = static_cast<std::size_t>(std::atoi(attr(xf, "borderId").c_str()));
            if (border_id < borders.size()) {
                f.border_left = attr(child(borders[border_id], "left"), "style");
                f.border_right = attr(child(borders[border_id], "right"), "style");
                f.border_top = attr(child(borders[border_id], "top"), "style");
                f.border_bottom = attr(child(borders[border_id], "bottom"), "style");
            }
            if (const xmlNode* al = child(xf, "alignment")) {
                std::string wrap = attr(al, "wrapText");
                f.wrap = wrap == "1" || wrap == "true";
                f.horizontal = attr(al, "horizontal");
                f.vertical = attr(al, "vertical");
            }
            book.formats.push_back(std::move(f));
        }
    }

    // Author.
    if (std::string xml = read_entry(zip.get(), "docProps/core.xml", false); !xml.empty()) {
        auto doc = parse(xml, "core.xml");
        // Matched by local name, so dc:creator is found despite its namespace.
        book.author = content(child(xmlDocGetRootElement(doc.get()), "creator"));
    }

    // Sheets in workbook order, through the workbook's relationships.
    std::map<std::string, std::string> targets;
    {
        // Maps relationship ids to part paths, because workbook.xml names each sheet only by its
        // r:id.
        auto doc = parse(read_entry(zip.get(), "xl/_rels/workbook.xml.rels", true), "workbook.xml.rels");
        for (const xmlNode* r : children(xmlDocGetRootElement(doc.get()), "Relationship"))
            targets[attr(r, "Id")] = resolve_target(attr(r, "Target"));
    }
    auto wb = parse(read_entry(zip.get(), "xl/workbook.xml", true), "workbook.xml");
    for (const xmlNode* s : children(child(xmlDocGetRootElement(wb.get()), "sheets"), "sheet")) {
        XlsxSheet sheet;
        sheet.name = attr(s, "name");
        // r:id is found by its local name "id"; sheetId has a different local name and is not
        // confused with it.
        auto target = targets.find(attr(s, "id"));
        if (target == targets.end()) throw std::runtime_error("xlsx: sheet without part: " + sheet.name);
        auto doc = parse(read_entry(zip.get(), target->second, true), target->second);
        const xmlNode* root = xmlDocGetRootElement(doc.get());

        // Only the first sheetView's pane is read.
        const xmlNode* pane = child(child(child(root, "sheetViews"), "sheetView"), "pane");
        if (pane) {
            sheet.frozen = attr(pane, "state") == "frozen";
            sheet.pane_top_left = attr(pane, "topLeftCell");
            sheet.x_split = std::atoi(attr(pane, "xSplit").c_str());
            sheet.y_split = std::atoi(attr(pane, "ySplit").c_str());
        }

        for (const xmlNode* col : children(child(root, "cols"), "col")) {
            // min and max are 1-based and inclusive: min 2, max 4, width 12.5 set zero-based
            // columns 1 to 3. A missing min parses as 0, and the k > 0 test then skips the whole
            // element.
            const int first = std::atoi(attr(col, "min").c_str()), last = std::atoi(attr(col, "max").c_str());
            for (int k = first; k <= last && k > 0; ++k)
                sheet.column_widths[k - 1] = std::strtod(attr(col, "width").c_str(), nullptr);
        }
        if (const xmlNode* filter = child(root, "autoFilter")) sheet.autofilter = attr(filter, "ref");

        for (const xmlNode* row : children(child(root, "sheetData"), "row")) {
            if (const std::string ht = attr(row, "ht"); !ht.empty())
                sheet.row_heights[std::atoi(attr(row, "r").c_str()) - 1] = std::strtod(ht.c_str(), nullptr);
            for (const xmlNode* c : children(row, "c")) {
                // A cell without an "r" attribute gives an empty reference, and xlsx_cell_position
                // throws for it.
                auto [r, col] = xlsx_cell_position(attr(c, "r"));
                XlsxCell cell;
                cell.style = std::atoi(attr(c, "s").c_str());
                const std::string t = attr(c, "t");
                const xmlNode* v = child(c, "v");
                // For shared strings, the value holds an index into the list read above.
                if (t == "s") {
                    cell.type = XlsxCellType::shared_string;
                    std::size_t idx = static_cast<std::size_t>(std::atoi(content(v).c_str()));
                    if (idx >= shared.size()) throw std::runtime_error("xlsx: bad shared string index");
                    cell.text = shared[idx];
                } else if (t == "inlineStr") {
                    cell.type = XlsxCellType::inline_string;
                    if (const xmlNode* is_node = child(c, "is")) cell.text = string_item_text(is_node);
                } else if (t == "str") {
                    cell.type = XlsxCellType::formula_string;
                    cell.text = content(v);
                } else if (t == "b") {
                    cell.type = XlsxCellType::boolean;
                    cell.text = content(v);
                    // The value is "0" or "1", kept both as text and as a number.
                    cell.number = std::atof(cell.text.c_str());
                } else if (t == "e") {
                    cell.type = XlsxCellType::error;
                    cell.text = content(v);
                } else if (v) {
                    cell.type = XlsxCellType::number;
                    cell.text = content(v);
                    cell.number = std::strtod(cell.text.c_str(), nullptr);
                }  // else: a styled blank cell
                // The extents are zero-based and include blank styled cells.
                sheet.max_row = std::max(sheet.max_row, r);
                sheet.max_col = std::max(sheet.max_col, col);
                // A repeated reference replaces the earlier cell.
                sheet.cells[{r, col}] = std::move(cell);
            }
        }
        book.sheets.push_back(std::move(sheet));
    }
    return book;
}

}  // namespace dovrel
