// refdata/efo.cpp
//
// The file starts with a legend cell ("Información actualizada al ...") and
// the list's title, each padded with commas to the width of the table; the
// header follows. Its column count has changed over the years, so it is
// taken from the header, never assumed.
#include "refdata/efo.h"

#include <set>
#include <stdexcept>

#include "net/https_client.h"
#include "net/settings.h"
#include "reports/text_files.h"

namespace dovrel {

namespace {

constexpr std::size_t kLegendLines = 2;

// RFC 4180 records: fields split at commas; a field that starts with a quote
// runs to the closing quote, may hold commas and line breaks, and writes a
// quote as two. Records end at LF or CR LF outside quotes.
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}

    //! The next record's fields; false at the end of the text.
    bool next(std::vector<std::string>& fields) {
        fields.clear();
        if (pos_ >= text_.size()) return false;
        ++record_;
        for (;;) {
            std::string field;
            if (pos_ < text_.size() && text_[pos_] == '"') {
                ++pos_;
                for (;;) {
                    std::size_t quote = text_.find('"', pos_);
                    if (quote == std::string_view::npos)
                        throw std::runtime_error("un campo entre comillas no se cierra (registro " +
                                                 std::to_string(record_) + ")");
                    field.append(text_, pos_, quote - pos_);
                    pos_ = quote + 1;
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        field += '"';
                        ++pos_;
                        continue;
                    }
                    break;
                }
                // Text after the closing quote belongs to the same field.
                std::size_t end = text_.find_first_of(",\r\n", pos_);
                if (end == std::string_view::npos) end = text_.size();
                field.append(text_, pos_, end - pos_);
                pos_ = end;
            } else {
                std::size_t end = text_.find_first_of(",\r\n", pos_);
                if (end == std::string_view::npos) end = text_.size();
                field.assign(text_, pos_, end - pos_);
                pos_ = end;
            }
            fields.push_back(std::move(field));
            if (pos_ >= text_.size()) return true;
            char c = text_[pos_];
            if (c == ',') {
                ++pos_;
                continue;
            }
            // End of record: LF, CR LF, or a lone CR.
            ++pos_;
            if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
            return true;
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t record_ = 0;
};

bool all_empty(const std::vector<std::string>& fields) {
    for (const auto& f : fields)
        if (!f.empty()) return false;
    return true;
}

}  // namespace

ReportTable listado_69b_from_csv(std::string_view bytes) {
    std::string text = latin1_to_utf8(bytes, true);
    CsvReader reader(text);
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < kLegendLines; ++i)
        if (!reader.next(fields)) throw std::runtime_error("el listado no tiene encabezado");
    std::vector<std::string> header;
    if (!reader.next(header)) throw std::runtime_error("el listado no tiene encabezado");
    // A comma closing the line adds no column.
    if (header.size() > 1 && header.back().empty()) header.pop_back();
    std::set<std::string> names;
    for (const auto& name : header)
        if (name.empty() || !names.insert(name).second)
            throw std::runtime_error("el encabezado del listado tiene nombres vacíos o repetidos");
    // A page of another kind (an error page served as the file) has no RFC column.
    if (!names.count("RFC")) throw std::runtime_error("el encabezado del listado no tiene la columna RFC");

    const std::size_t width = header.size();
    std::vector<std::vector<std::string>> columns(width);
    while (reader.next(fields)) {
        if (all_empty(fields)) continue;  // a blank line
        while (fields.size() > width && fields.back().empty()) fields.pop_back();
        if (fields.size() > width)
            throw std::runtime_error("un registro del listado tiene más valores que el encabezado");
        for (std::size_t c = 0; c < width; ++c) columns[c].push_back(c < fields.size() ? std::move(fields[c]) : std::string());
    }
    // SAT's list is never empty: no record means a cut download.
    if (columns.front().empty()) throw std::runtime_error("el listado no tiene registros");

    ColumnTyping typing;
    typing.whole_with_empties_as_double = true;
    std::vector<std::vector<Cell>> typed;
    typed.reserve(width);
    for (auto& column : columns) {
        std::vector<std::string_view> views(column.begin(), column.end());
        typed.push_back(type_column(views, typing));
        std::vector<std::string>().swap(column);
    }
    ReportTable table(std::move(header));
    table.replace_columns(std::move(typed));
    return table;
}

RefdataDownload listado_69b() {
    RefdataDownload d;
    try {
        HttpsClient client(settings::get_seconds("efo_timeout_s"));
        HttpResponse response = client.get(settings::get("efo_website"));
        // An error page is never read as the list.
        if (response.status != 200)
            throw std::runtime_error("el servidor respondió " + std::to_string(response.status) + " " +
                                     response.reason);
        d.table = listado_69b_from_csv(response.body);
    } catch (const std::exception& e) {
        d.failure = RefdataFailure::other;
        d.detail = e.what();
        d.table = ReportTable();
    }
    return d;
}

}  // namespace dovrel
