// refdata/banxico.cpp
//
// The SIE service answers {"bmx": {"series": [{"idSerie", "titulo",
// "datos": [{"fecha": "dd/mm/yyyy", "dato": "text"}]}]}}. Values are text:
// a number with '.' decimals and ',' thousands separators, or "N/E" where
// there is no value; a series without observations in the range comes
// without "datos" at all.
#include "refdata/banxico.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "base/log_line.h"
#include "net/https_client.h"
#include "net/settings.h"
#include "refdata/text_values.h"
#include "reports/workbook.h"

namespace dovrel {

namespace {

// Members keep the order they come in: the columns of a series follow it.
using json = nlohmann::ordered_json;

constexpr const char* kSeriesPath = "/SieAPIRest/service/v1/series/";

std::string api_base() {
    std::string base = settings::get("banxico_api_url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string join_ids(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

// The service writes thousands separators in large values; they are no
// part of the number.
std::string without_commas(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return text;
}

Cell to_number(const std::string& raw) {
    std::string_view s = raw;
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return text_values::to_number(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// A scalar of the answer read as text: strings as they are, numbers in their
// JSON form (a service that sends a bare number must not lose it), null as
// nothing. Any other shape is no value of the service and ends the reading:
// an array or object would have to be written back out whole, which is no
// cell's content.
std::string as_text(const json& v, const char* what) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_number()) return v.dump();
    throw std::runtime_error(std::string("\"") + what + "\" no es texto ni número");
}

const json& series_of(const json& doc) {
    if (!doc.is_object() || !doc.contains("bmx") || !doc["bmx"].is_object())
        throw std::runtime_error("la respuesta no tiene el miembro \"bmx\"");
    const json& bmx = doc["bmx"];
    if (!bmx.contains("series") || !bmx["series"].is_array())
        throw std::runtime_error("la respuesta no tiene el miembro \"series\"");
    return bmx["series"];
}

// The deepest the service nests: {"bmx": {"series": [{"datos": [{"dato"}]}]}}
// is five levels. A body nested much deeper is no answer of the service; the
// bound keeps such a body from costing more than its reading.
constexpr int kMaxDepth = 32;

json parse_guarded(const std::string& body) {
    const json::parser_callback_t guard = [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDepth)
            throw std::runtime_error("la respuesta anida más de " + std::to_string(kMaxDepth) + " niveles");
        return true;
    };
    return json::parse(body, guard, false);
}

json parse_body(const std::string& body) {
    json doc = parse_guarded(body);
    if (doc.is_discarded()) throw std::runtime_error("la respuesta no es JSON");
    return doc;
}

// The service's own explanation of an error status ({"error": {"mensaje",
// "detalle"}}), when the body carries one.
std::string error_message(const std::string& body) {
    json doc;
    try {
        doc = parse_guarded(body);
    } catch (const std::exception&) {
        return {};
    }
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("error") || !doc["error"].is_object())
        return {};
    const json& e = doc["error"];
    if (e.contains("mensaje") && e["mensaje"].is_string()) return e["mensaje"].get<std::string>();
    return {};
}

// HTTP/2, which the service may negotiate, sends no reason phrase; the
// status line of the log then takes the standard one.
std::string standard_reason(long status) {
    switch (status) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

RefdataDownload status_failure(const HttpResponse& response) {
    RefdataDownload d;
    d.failure = RefdataFailure::status;
    d.status = response.status;
    d.reason = response.reason.empty() ? standard_reason(response.status) : response.reason;
    d.detail = error_message(response.body);
    return d;
}

RefdataDownload other_failure(const std::string& detail) {
    RefdataDownload d;
    d.failure = RefdataFailure::other;
    d.detail = detail;
    return d;
}

// A second series of the same title (the service never sends one, but a
// column name must stay unique) gets " (2)", " (3)", ...
std::string unique_column(const ReportTable& table, const std::string& name) {
    if (!table.has_column(name)) return name;
    for (int n = 2;; ++n) {
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (!table.has_column(candidate)) return candidate;
    }
}

}  // namespace

const std::vector<std::vector<std::string>>& otras_divisas_series() {
    static const std::vector<std::vector<std::string>> groups = {
        {"SF57746", "SF57748", "SF57750", "SF57752", "SF57754", "SF57758", "SF57760", "SF57762",
         "SF57764", "SF57766", "SF57770", "SF57772", "SF57774", "SF229266", "SF57776", "SF57780",
         "SF57782", "SF57784", "SF57786", "SF57788"},
        {"SF57790", "SF57792", "SF57794", "SF57796", "SF57804", "SF57806", "SF57808", "SF57810",
         "SF57814", "SF57816", "SF57818", "SF57822", "SF57824", "SF57826", "SF57828", "SF57830",
         "SF57832", "SF57836", "SF57838", "SF57840"},
        {"SF57844", "SF57846", "SF57854", "SF57858", "SF57860", "SF57862", "SF57864", "SF57866",
         "SF57870", "SF57872", "SF57874", "SF57876", "SF57878", "SF57880", "SF57882", "SF57888",
         "SF57892", "SF57896", "SF57902", "SF57904"},
        {"SF57908", "SF57910", "SF57914", "SF57916", "SF57918", "SF57922", "SF57920", "SF57924",
         "SF57926", "SF57928", "SF57929", "SF57930", "SF57931", "SF57932"},
    };
    return groups;
}

std::vector<std::string> banxico_request(const std::string& kind) {
    const std::string prefix = api_base() + kSeriesPath;
    if (kind == "INPC") return {prefix + "SP1/datos/1969-01-01/"};
    if (kind == "UDIS") return {prefix + "SP68257/datos/1995-04-04/"};
    if (kind == "OTRAS") {
        std::vector<std::string> out;
        for (const auto& group : otras_divisas_series())
            out.push_back(prefix + join_ids(group) + "/datos/2000-01-01/");
        return out;
    }
    throw std::invalid_argument("serie desconocida: " + kind);
}

std::vector<std::pair<std::string, std::string>> banxico_headers() {
    return {{"Accept", "application/json"}, {"Bmx-Token", settings::get("banxico_token")}};
}

std::string banxico_today() { return format_time("%Y-%m-%d"); }

Cell day_first_date(std::string_view text) {
    const auto parts = text_values::digit_groups(text);
    if (parts.empty()) return {};
    if (parts[0].size() > 2 || parts[1].size() > 2 || parts[2].size() != 4) return {};
    auto num = [](std::string_view s) {
        int v = 0;
        std::from_chars(s.data(), s.data() + s.size(), v);
        return v;
    };
    int d = num(parts[0]), m = num(parts[1]), y = num(parts[2]);
    if (!text_values::valid_date(y, m, d)) return {};
    return Cell(Date{y, m, d});
}

ReportTable serie_from_json(const std::string& body) {
    json doc = parse_body(body);
    const json& series = series_of(doc);
    if (series.empty() || !series[0].is_object())
        throw std::runtime_error("la respuesta no trae ninguna serie");
    const json& first = series[0];
    // Only "fecha" and "dato" are read: any other member of an element is
    // left aside, so that an answer whose every element carries a key of its
    // own costs no column per key.
    std::vector<Cell> fechas, datos_leidos;
    bool have_fecha = false, have_dato = false;
    if (first.contains("datos") && !first["datos"].is_null()) {
        const json& datos = first["datos"];
        if (!datos.is_array()) throw std::runtime_error("\"datos\" no es una lista");
        fechas.reserve(datos.size());
        datos_leidos.reserve(datos.size());
        for (const json& element : datos) {
            if (!element.is_object()) throw std::runtime_error("un elemento de \"datos\" no es un objeto");
            Cell fecha, dato;
            if (auto it = element.find("fecha"); it != element.end()) {
                have_fecha = true;
                if (!it->is_string() && !it->is_null()) throw std::runtime_error("\"fecha\" no es texto");
                if (it->is_string()) fecha = day_first_date(it->get<std::string>());
            }
            if (auto it = element.find("dato"); it != element.end()) {
                have_dato = true;
                std::string text = as_text(*it, "dato");
                if (!text.empty()) dato = to_number(text);
            }
            fechas.push_back(std::move(fecha));
            datos_leidos.push_back(std::move(dato));
        }
    }
    if (!have_fecha || !have_dato) throw std::runtime_error("la serie no trae \"fecha\" y \"dato\"");
    ReportTable table(std::vector<std::string>{"fecha", "dato"});
    table.replace_columns({std::move(fechas), std::move(datos_leidos)});
    return table;
}

void join_otras_divisas(ReportTable& table, const std::string& body) {
    json doc = parse_body(body);
    const json& series = series_of(doc);

    // The group's own rows: distinct date texts in order of first appearance.
    std::vector<std::string> dates;
    std::unordered_map<std::string, std::size_t> date_row;
    std::vector<std::string> titles;
    std::vector<std::unordered_map<std::size_t, std::string>> values;  // per series: row -> dato
    for (const json& serie : series) {
        if (!serie.is_object()) throw std::runtime_error("una serie no es un objeto");
        std::string title;
        if (serie.contains("titulo")) title = as_text(serie["titulo"], "titulo");
        // Without a title the series id still names the column.
        if (title.empty() && serie.contains("idSerie")) title = as_text(serie["idSerie"], "idSerie");
        titles.push_back(title);
        auto& by_row = values.emplace_back();
        if (!serie.contains("datos") || serie["datos"].is_null()) continue;
        const json& datos = serie["datos"];
        if (!datos.is_array()) throw std::runtime_error("\"datos\" no es una lista");
        for (const json& element : datos) {
            if (!element.is_object() || !element.contains("fecha"))
                throw std::runtime_error("un elemento de \"datos\" no trae \"fecha\"");
            std::string fecha = as_text(element["fecha"], "fecha");
            auto [it, fresh] = date_row.emplace(fecha, dates.size());
            if (fresh) dates.push_back(fecha);
            if (element.contains("dato")) by_row[it->second] = without_commas(as_text(element["dato"], "dato"));
        }
    }

    // Full outer join on the date text: the table's dates keep their rows, the
    // group's new dates are added below; both sides' missing cells stay empty.
    if (table.column_count() == 0) table.add_column("Fecha");
    const std::size_t fecha_col = static_cast<std::size_t>(table.column_index("Fecha"));
    std::unordered_map<std::string, std::size_t> table_row;
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        const Cell& c = table.cell(r, fecha_col);
        table_row.emplace(c.is_text() ? c.text() : std::string(), r);
    }
    std::vector<std::size_t> target(dates.size());
    for (std::size_t i = 0; i < dates.size(); ++i) {
        auto it = table_row.find(dates[i]);
        if (it != table_row.end()) {
            target[i] = it->second;
        } else {
            std::vector<Cell> row(table.column_count());
            row[fecha_col] = Cell(dates[i]);
            target[i] = table.row_count();
            table.append_row(std::move(row));
            table_row.emplace(dates[i], target[i]);
        }
    }
    for (std::size_t s = 0; s < titles.size(); ++s) {
        std::size_t col = table.add_column(unique_column(table, titles[s]));
        for (const auto& [row, dato] : values[s]) table.cell(target[row], col) = Cell(dato);
    }
}

void finish_otras_divisas(ReportTable& table) {
    if (table.column_count() == 0) table.add_column("Fecha");
    for (std::size_t c = 0; c < table.column_count(); ++c) {
        if (table.column_names()[c] == "Fecha") continue;
        table.column(c) = custom_conversion(table.column(c), "numeric");
    }
    std::vector<Cell>& fechas = table.column("Fecha");
    for (Cell& cell : fechas) cell = cell.is_text() ? day_first_date(cell.text()) : Cell();

    std::vector<std::size_t> order(table.row_count());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Cell& x = fechas[a];
        const Cell& y = fechas[b];
        if (x.is_null() || y.is_null()) return !x.is_null() && y.is_null();
        return x.date() < y.date();
    });
    table.reorder_rows(order);
}

RefdataDownload banxico_series(const std::string& kind, const std::string& today) {
    try {
        HttpsClient client(settings::get_seconds("banxico_timeout_s"));
        // The token is for Banco de México alone: a redirect to another host
        // goes there without it.
        client.set_private_headers({"Bmx-Token"});
        HttpResponse response = client.get(banxico_request(kind).front() + today, banxico_headers());
        if (response.status != 200) return status_failure(response);
        RefdataDownload d;
        d.table = serie_from_json(response.body);
        return d;
    } catch (const std::exception& e) {
        return other_failure(e.what());
    }
}

RefdataDownload banxico_otras_divisas(const std::string& today) {
    try {
        HttpsClient client(settings::get_seconds("banxico_timeout_s"));
        // The token is for Banco de México alone: a redirect to another host
        // goes there without it.
        client.set_private_headers({"Bmx-Token"});
        ReportTable table(std::vector<std::string>{"Fecha"});
        for (const std::string& address : banxico_request("OTRAS")) {
            HttpResponse response = client.get(address + today, banxico_headers());
            // One refused group ends the whole download: a table missing a
            // quarter of its currencies would pass for complete.
            if (response.status != 200) return status_failure(response);
            join_otras_divisas(table, response.body);
        }
        finish_otras_divisas(table);
        RefdataDownload d;
        d.table = std::move(table);
        return d;
    } catch (const std::exception& e) {
        return other_failure(e.what());
    }
}

}  // namespace dovrel
