#include "cfdi/cell.h"

#include <cstdio>

namespace dovrel {

std::string Cell::debug_string() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
        std::string operator()(double d) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return buf;
        }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const DateTime& t) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
                          t.day, t.hour, t.minute, t.second);
            return buf;
        }
        std::string operator()(const Date& d) const {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
            return buf;
        }
        std::string operator()(const CellList& l) const {
            std::string out = "[";
            for (std::size_t i = 0; i < l.size(); ++i) {
                if (i) out += ", ";
                out += l[i].debug_string();
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, value_);
}

}  // namespace dovrel
