// reports/record_store.cpp
//
// The packed form: a record is its entry count, then for each entry the id of
// its column name and its cell; a cell is a tag byte and its value. Counts,
// ids and date parts are variable-length integers (7 bits a byte); numbers
// keep their exact bits. Texts of up to kInlineText bytes are written in
// place, since an id and its bookkeeping would cost more; longer ones (RFCs,
// names, descriptions, catalog labels, UUIDs) are kept once and referred to.
#include "reports/record_store.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace dovrel {

namespace {

constexpr std::size_t kInlineText = 8;
constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
// A table's log is kept in pieces of about this size, so that unpacking gives
// each one back as soon as it is read.
constexpr std::size_t kPieceBytes = std::size_t(1) << 20;

enum Tag : unsigned char {
    kNull,
    kShortText,
    kKeptText,
    kNumber,
    kInteger,
    kFalse,
    kTrue,
    kDateTime,
    kDate,
    kList,
};

void put_varint(std::vector<unsigned char>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

// Date parts are small and never negative in a valid file, but any int must
// come back as it went in.
void put_int(std::vector<unsigned char>& out, int v) {
    const auto u = static_cast<std::uint32_t>(v);
    put_varint(out, (u << 1) ^ static_cast<std::uint32_t>(v < 0 ? -1 : 0));
}

template <class T>
void put_bits(std::vector<unsigned char>& out, T v) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

class Reader {
public:
    Reader(const std::vector<unsigned char>& bytes, const std::vector<std::string_view>& texts)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), texts_(texts) {}

    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char b = byte();
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    }
    int integer() {
        const auto u = static_cast<std::uint32_t>(varint());
        return static_cast<int>((u >> 1) ^ (0u - (u & 1)));
    }
    template <class T>
    T bits() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        return v;
    }
    std::uint32_t kept_id() {
        const std::uint64_t id = varint();
        if (id >= texts_.size()) throw std::logic_error("packed records: unknown text");
        return static_cast<std::uint32_t>(id);
    }
    std::string_view kept() { return texts_[kept_id()]; }
    bool at_end() const { return p_ == end_; }
    // Reads a cell into out, a null cell already in its place in the table;
    // a list's elements are read into theirs the same way.
    void cell_into(Cell& out) {
        switch (byte()) {
        case kNull: return;
        case kShortText: {
            const std::size_t n = varint();
            need(n);
            out = Cell(std::string_view(reinterpret_cast<const char*>(p_), n));
            p_ += n;
            return;
        }
        case kKeptText: out = Cell(kept()); return;
        case kNumber: out = Cell(bits<double>()); return;
        case kInteger: out = Cell(bits<std::int64_t>()); return;
        case kFalse: out = Cell(false); return;
        case kTrue: out = Cell(true); return;
        case kDateTime: {
            DateTime t;
            t.year = integer();
            t.month = integer();
            t.day = integer();
            t.hour = integer();
            t.minute = integer();
            t.second = integer();
            out = Cell(t);
            return;
        }
        case kDate: {
            Date d;
            d.year = integer();
            d.month = integer();
            d.day = integer();
            out = Cell(d);
            return;
        }
        case kList: {
            const std::size_t n = varint();
            // Each element takes at least a byte: a count past what is left is damage.
            need(n);
            out = Cell(CellList(n));
            CellList& list = out.list();
            for (Cell& element : list) cell_into(element);
            return;
        }
        default: throw std::logic_error("packed records: unknown cell kind");
        }
    }

private:
    unsigned char byte() {
        need(1);
        return *p_++;
    }
    void need(std::size_t n) const {
        if (static_cast<std::size_t>(end_ - p_) < n) throw std::logic_error("packed records: truncated");
    }
    const unsigned char* p_;
    const unsigned char* end_;
    const std::vector<std::string_view>& texts_;
};

}  // namespace

RecordStore::RecordStore() = default;
RecordStore::~RecordStore() = default;

int RecordStore::sheet_of(std::string_view key) {
    const ReportTable ReportTables::*member = nullptr;
    if (key == "global") member = &ReportTables::global;
    else if (key == "concepto") member = &ReportTables::concepto;
    else if (key == "pago") member = &ReportTables::pago;
    else if (key == "nomina") member = &ReportTables::nomina;
    else if (key == "retencion") member = &ReportTables::retencion;
    else if (key == "despensa") member = &ReportTables::despensa;
    else if (key == "combustible") member = &ReportTables::combustible;
    else if (key == "estado combustible") member = &ReportTables::estado_combustible;
    else if (key == "donataria") member = &ReportTables::donataria;
    else if (key == "error") member = &ReportTables::error;
    for (std::size_t i = 0; i < report_sheet_count; ++i)
        if (member && report_sheets[i].table == member) return static_cast<int>(i);
    return -1;
}

std::uint32_t RecordStore::intern(std::string_view text, bool* fresh) {
    if (auto it = ids_.find(text); it != ids_.end()) {
        if (fresh) *fresh = false;
        return it->second;
    }
    if (fresh) *fresh = true;
    char* at;
    if (text.size() > kBlockBytes / 4) {
        // A huge text gets a block of its own rather than wasting the rest of one.
        blocks_.push_back(std::make_unique<char[]>(text.size()));
        at = blocks_.back().get();
        // Keep filling the current block, which is now one before the last.
        if (blocks_.size() > 1) std::swap(blocks_[blocks_.size() - 1], blocks_[blocks_.size() - 2]);
        else block_used_ = block_size_ = 0;
    } else {
        if (block_size_ - block_used_ < text.size()) {
            blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
            block_used_ = 0;
            block_size_ = kBlockBytes;
        }
        at = blocks_.back().get() + block_used_;
        block_used_ += text.size();
    }
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    const auto id = static_cast<std::uint32_t>(views_.size());
    views_.emplace_back(at, text.size());
    ids_.emplace(views_.back(), id);
    return id;
}

// Texts of a column are written in place once its first kDecidingTexts
// longer texts were at least nine in ten new.
constexpr std::uint32_t kDecidingTexts = 1024;

void RecordStore::put_text(Log& log, std::string_view text, ColumnTexts& column) {
    if (text.size() <= kInlineText || column.in_place) {
        log.bytes.push_back(kShortText);
        put_varint(log.bytes, text.size());
        log.bytes.insert(log.bytes.end(), text.begin(), text.end());
        return;
    }
    bool fresh = false;
    const std::uint32_t id = intern(text, &fresh);
    if (!column.decided) {
        ++column.seen;
        column.fresh += fresh;
        if (column.seen == kDecidingTexts) {
            column.decided = true;
            column.in_place = std::uint64_t(column.fresh) * 10 >= std::uint64_t(column.seen) * 9;
        }
    }
    log.bytes.push_back(kKeptText);
    put_varint(log.bytes, id);
}

void RecordStore::put_cell(Log& log, const Cell& cell, ColumnTexts& column) {
    auto& out = log.bytes;
    if (cell.is_null()) out.push_back(kNull);
    else if (cell.is_text()) put_text(log, cell.text(), column);
    else if (cell.is_number()) {
        out.push_back(kNumber);
        put_bits(out, cell.number());
    } else if (cell.is_integer()) {
        out.push_back(kInteger);
        put_bits(out, cell.integer());
    } else if (cell.is_bool()) out.push_back(cell.boolean() ? kTrue : kFalse);
    else if (cell.is_datetime()) {
        const DateTime& t = cell.datetime();
        out.push_back(kDateTime);
        for (int part : {t.year, t.month, t.day, t.hour, t.minute, t.second}) put_int(out, part);
    } else if (cell.is_date()) {
        const Date& d = cell.date();
        out.push_back(kDate);
        for (int part : {d.year, d.month, d.day}) put_int(out, part);
    } else {
        const CellList& list = cell.list();
        out.push_back(kList);
        put_varint(out, list.size());
        for (const Cell& element : list) put_cell(log, element, column);
    }
}

void RecordStore::add(ParsedInvoice&& invoice) {
    for (const auto& [key, record] : invoice) {
        const int sheet = sheet_of(key);
        if (sheet < 0) continue;
        Log& log = logs_[sheet];
        if (log.bytes.size() >= kPieceBytes) {
            log.full.push_back(std::move(log.bytes));
            log.full_rows.push_back(log.piece_rows);
            log.piece_rows = 0;
            log.bytes = {};
            log.bytes.reserve(kPieceBytes + kPieceBytes / 8);
        }
        put_varint(log.bytes, record.size());
        // Records of one table name their columns in nearly the same order:
        // a name is looked up only when it differs from the one at its place
        // in the table's record before.
        if (log.names.size() < record.size()) {
            log.names.resize(record.size(), UINT32_MAX);
            log.texts_at.resize(record.size(), nullptr);
        }
        std::size_t place = 0;
        for (const auto& [name, cell] : record) {
            std::uint32_t& id = log.names[place];
            if (id == UINT32_MAX || views_[id] != name) {
                id = intern(name);
                if (log.column_set.insert(id).second) log.columns.push_back(id);
                log.texts_at[place] = &log.texts[id];  // map nodes stay put
            }
            put_varint(log.bytes, id);
            put_cell(log, cell, *log.texts_at[place]);
            ++place;
        }
        ++log.rows;
        ++log.piece_rows;
        log.has_columns |= !record.empty();
    }
    invoice = ParsedInvoice();
}

void RecordStore::seal() {
    std::unordered_map<std::string_view, std::uint32_t>().swap(ids_);
    // What packing looked names and texts up by goes with it; unpacking
    // needs only each table's column list.
    for (Log& log : logs_) {
        std::unordered_set<std::uint32_t>().swap(log.column_set);
        std::vector<std::uint32_t>().swap(log.names);
        std::vector<ColumnTexts*>().swap(log.texts_at);
        std::unordered_map<std::uint32_t, ColumnTexts>().swap(log.texts);
    }
}

bool RecordStore::has_report() const {
    for (const ReportTable ReportTables::*member :
         {&ReportTables::global, &ReportTables::concepto, &ReportTables::pago, &ReportTables::nomina,
          &ReportTables::retencion})
        for (std::size_t i = 0; i < report_sheet_count; ++i)
            if (report_sheets[i].table == member && logs_[i].rows > 0 && logs_[i].has_columns) return true;
    return false;
}

namespace {

// The list cell of a narrowed column, or nullptr when the row does not qualify.
const CellList* list_of(const Cell& cell) { return cell.is_list() && !cell.list().empty() ? &cell.list() : nullptr; }

bool all_one_value(const CellList& list) {
    if (list.front().is_list()) return false;
    for (std::size_t i = 1; i < list.size(); ++i)
        if (!(list[i] == list.front())) return false;
    return true;
}

// Narrows one unpacked row (see unpack); returns its sheet rows, or 0 when it
// was left as it was.
std::uint32_t narrow_row(ReportTable& table, std::size_t row, const std::vector<int>& columns) {
    std::size_t n = 0;
    for (int c : columns) {
        if (c < 0) return 0;
        const CellList* list = list_of(table.cell(row, static_cast<std::size_t>(c)));
        if (!list || (n != 0 && list->size() != n)) return 0;
        n = list->size();
    }
    if (n == 0 || n > UINT32_MAX) return 0;
    for (std::size_t k = 1; k < columns.size(); ++k) {
        Cell& cell = table.cell(row, static_cast<std::size_t>(columns[k]));
        if (all_one_value(cell.list())) {
            Cell value = std::move(cell.list().front());
            cell = std::move(value);
        }
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

namespace {

// Unpacks the records of one run of pieces into rows first_row, first_row + 1,
// ... of a table that already has every row and every column (null cells):
// each run writes only its own rows, so runs may be unpacked on several
// threads at once.
void unpack_run(std::vector<std::vector<unsigned char>>& pieces, std::size_t from, std::size_t to,
                std::size_t first_row, const std::vector<std::string_view>& texts,
                const std::unordered_map<std::uint32_t, std::size_t>& column_of, ReportTable& table,
                const std::vector<int>* narrow_columns, std::vector<std::uint32_t>& narrowed) {
    // Records of one table list their columns in nearly the same order: the
    // column of each entry is looked up only when the entry at that place
    // names another column than it did in the record before.
    std::vector<std::pair<std::uint32_t, std::size_t>> column_at;
    std::size_t row = first_row;
    for (std::size_t p = from; p < to; ++p) {
        Reader in(pieces[p], texts);
        for (; !in.at_end(); ++row) {
            const std::size_t n = in.varint();
            if (column_at.size() < n) column_at.resize(n, {UINT32_MAX, 0});
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t id = in.kept_id();
                if (column_at[i].first != id) {
                    auto it = column_of.find(id);
                    if (it == column_of.end()) throw std::logic_error("packed records: unknown column");
                    column_at[i] = {id, it->second};
                }
                in.cell_into(table.cell(row, column_at[i].second));
            }
            if (narrow_columns) narrowed[row] = narrow_row(table, row, *narrow_columns);
        }
        // Each piece goes as soon as it is read: the table's cells grow
        // while its packed form shrinks.
        std::vector<unsigned char>().swap(pieces[p]);
    }
}

// Runs of at least this many pieces are worth a thread of their own.
constexpr std::size_t kPiecesPerThread = 4;

std::size_t unpacking_threads(std::size_t pieces) {
    const std::size_t processors = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    return std::clamp<std::size_t>(pieces / kPiecesPerThread, 1, processors);
}

}  // namespace

void RecordStore::unpack(std::size_t sheet, ReportTables& tables, const std::vector<std::string>* narrow) {
    if (sheet >= report_sheet_count) throw std::out_of_range("no report table " + std::to_string(sheet));
    Log& log = logs_[sheet];
    ReportTable& table = tables.*report_sheets[sheet].table;
    if (!log.bytes.empty()) {
        log.full.push_back(std::move(log.bytes));
        log.full_rows.push_back(log.piece_rows);
    }
    // Every column and every row first, in the order unpacking one record
    // after another would add them; then the cells, run by run.
    const std::size_t first_row = table.row_count();
    std::unordered_map<std::uint32_t, std::size_t> column_of;
    for (std::uint32_t id : log.columns) {
        const std::string name(views_[id]);
        int col = table.column_index(name);
        if (col < 0) col = static_cast<int>(table.add_column(name));
        column_of.emplace(id, static_cast<std::size_t>(col));
    }
    table.append_null_rows(log.rows);
    std::vector<std::uint32_t> narrowed;
    std::vector<int> narrow_columns;
    if (narrow) {
        narrowed.assign(first_row + log.rows, 0);
        for (const std::string& name : *narrow) narrow_columns.push_back(table.column_index(name));
    }

    // Runs of about equal bytes, one per thread; the calling thread takes the first.
    const std::size_t pieces = log.full.size();
    const std::size_t threads = unpacking_threads(pieces);
    std::vector<std::size_t> bounds{0};
    std::vector<std::size_t> run_rows{first_row};
    {
        std::size_t total = 0, done = 0, rows = first_row;
        for (const auto& piece : log.full) total += piece.size();
        for (std::size_t p = 0; p < pieces; ++p) {
            done += log.full[p].size();
            rows += log.full_rows[p];
            if (bounds.size() < threads && done * threads >= total * bounds.size() && p + 1 < pieces) {
                bounds.push_back(p + 1);
                run_rows.push_back(rows);
            }
        }
        bounds.push_back(pieces);
    }
    const std::vector<int>* columns_to_narrow = narrow ? &narrow_columns : nullptr;
    std::vector<std::exception_ptr> failures(bounds.size() - 1);
    auto run = [&](std::size_t k) {
        try {
            unpack_run(log.full, bounds[k], bounds[k + 1], run_rows[k], views_, column_of, table, columns_to_narrow,
                       narrowed);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    {
        std::vector<std::thread> helpers;
        for (std::size_t k = 1; k + 1 < bounds.size(); ++k) {
            try {
                helpers.emplace_back(run, k);
            } catch (...) {
                run(k);  // no thread to be had: this one does the run
            }
        }
        run(0);
        for (std::thread& helper : helpers) helper.join();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);

    if (narrow && std::any_of(narrowed.begin(), narrowed.end(), [](std::uint32_t n) { return n > 0; }))
        table.set_narrowed_counts(std::move(narrowed));
    std::vector<std::vector<unsigned char>>().swap(log.full);
    std::vector<std::size_t>().swap(log.full_rows);
    std::vector<unsigned char>().swap(log.bytes);
    log.rows = log.piece_rows = 0;
}

}  // namespace dovrel
