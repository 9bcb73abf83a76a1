// reports/record_store.h
//
// The gathered records of a run, packed: one byte log per report table, with
// every longer text kept once. A year of CFDI is hundreds of thousands of
// files whose records repeat the same RFCs, names, catalog labels and dates;
// held as cells they took more memory than the files themselves. A table is
// unpacked only when it is finished, into exactly the table that gathering
// the records directly would have built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cfdi/cell.h"
#include "reports/report_table.h"

namespace dovrel {

class RecordStore {
public:
    RecordStore();
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    //! Packs one file's records (records of unreported sections are skipped),
    //! releasing the invoice.
    void add(ParsedInvoice&& invoice);

    //! Says that every record has been added: the index that keeps each text
    //! once is only needed while adding, and is let go. No add() after it.
    void seal();

    //! Whether the packed records make a report (as has_report on the tables).
    bool has_report() const;

    //! Unpacks the records of the table at index sheet of report_sheets into
    //! tables, in the order they were added, and releases their bytes. Tables
    //! may be unpacked on different threads at once, each one once.
    //!
    //! Given narrow (the names of a table's list columns, such as the line
    //! items'), a record whose lists in all of them have one length n keeps
    //! the first one as it is and holds each other list whose elements are
    //! all one value (not a list) as that value, which stands for it on each
    //! of the row's n sheet rows; the table's narrowed_counts give n for such
    //! rows. Line items are most of a large run's memory, and most of their
    //! lists repeat one value.
    void unpack(std::size_t sheet, ReportTables& tables, const std::vector<std::string>* narrow = nullptr);

    //! Packed bytes of the table at index sheet, until it is unpacked.
    std::size_t packed_bytes(std::size_t sheet) const {
        std::size_t bytes = logs_[sheet].bytes.size();
        for (const auto& piece : logs_[sheet].full) bytes += piece.size();
        return bytes;
    }

    //! The report_sheets index of a section key, or -1 for unreported ones.
    static int sheet_of(std::string_view section_key);

private:
    // How a column's longer texts have fared when kept once: a column whose
    // texts are nearly all new (UUIDs, file names) has them written in place
    // from then on, since keeping them once saves nothing and costs a lookup
    // in a table of every text.
    struct ColumnTexts {
        std::uint32_t seen = 0, fresh = 0;
        bool decided = false, in_place = false;
    };
    struct Log {
        std::vector<std::vector<unsigned char>> full;  // earlier pieces, each whole records
        std::vector<std::size_t> full_rows;            // the records of each earlier piece
        std::vector<unsigned char> bytes;              // the piece being written
        std::size_t rows = 0;
        std::size_t piece_rows = 0;                    // the records of the piece being written
        // Ids of the column names, in the order the records first name them:
        // the columns of the unpacked table, known before a row is unpacked.
        std::vector<std::uint32_t> columns;
        std::unordered_set<std::uint32_t> column_set;
        bool has_columns = false;
        std::vector<std::uint32_t> names;  // id of the column name at each place of the last record
        std::vector<ColumnTexts*> texts_at;  // the texts of the column at each place of the last record
        std::unordered_map<std::uint32_t, ColumnTexts> texts;  // by column name id
    };
    void put_text(Log& log, std::string_view text, ColumnTexts& column);
    void put_cell(Log& log, const Cell& cell, ColumnTexts& column);
    std::uint32_t intern(std::string_view text, bool* fresh = nullptr);

    Log logs_[report_sheet_count];
    // Kept texts live in large blocks; a text's id is its index in views_.
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = 0, block_size_ = 0;
    std::vector<std::string_view> views_;
    std::unordered_map<std::string_view, std::uint32_t> ids_;
};

}  // namespace dovrel
