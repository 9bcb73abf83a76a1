/*
 * Implements the parts of the 16-byte tagged cell that are not inline: it stores text inside the
 * cell or on the heap, packs date-times, makes deep copies, frees memory, compares cells and
 * prints them. Each constructor, and set_text, zeroes every byte first, writes the payload, and
 * sets the tag last. Every accessor, copy and destructor reads that tag to decide what the bytes
 * mean. Long text, lists and wide date-times are owned by one cell, so copying allocates new
 * storage, while every other kind is copied byte for byte.
 */
#include "cfdi/cell.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace dovrel {

// The 15 bytes of raw_ plus the one-byte tag fill 16 bytes at 8-byte alignment, so any added field
// or larger kSmallCapacity stops the build.
static_assert(sizeof(Cell) == 16, "a cell is kept to 16 bytes");

void Cell::set_text(std::string_view s) {
    clear_bytes();
    if (s.size() <= kSmallCapacity) {
        if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
        // The last byte holds the room left: "ABC" stores 11, and a 14-byte text stores 0, which
        // is also its terminating NUL. Shorter texts end on a byte zeroed by clear_bytes.
        raw_[kSmallCapacity] = static_cast<char>(kSmallCapacity - s.size());
        tag_ = kSmallText;
        return;
    }
    // The length is kept as a 32-bit value at offset 8, so a longer text is refused before
    // anything is allocated.
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a cell's text is too long");
    char* data = new char[s.size() + 1];
    std::memcpy(data, s.data(), s.size());
    data[s.size()] = '\0';
    store(0, data);
    store(8, static_cast<std::uint32_t>(s.size()));
    tag_ = kHeapText;
}

Cell::Cell(DateTime t) {
    clear_bytes();
    // The year has its own 32-bit slot, so only the five later fields are checked; a month of
    // 70000, for example, sends the whole value to the heap.
    auto fits = [](int v) { return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max(); };
    if (!(fits(t.month) && fits(t.day) && fits(t.hour) && fits(t.minute) && fits(t.second))) {
        store(0, new DateTime(t));
        tag_ = kWideDateTime;
        return;
    }
    store(0, std::int32_t{t.year});
    store(4, static_cast<std::int16_t>(t.month));
    store(6, static_cast<std::int16_t>(t.day));
    store(8, static_cast<std::int16_t>(t.hour));
    store(10, static_cast<std::int16_t>(t.minute));
    store(12, static_cast<std::int16_t>(t.second));
    tag_ = kDateTime;
}

Cell::Cell(CellList l) {
    set_word(kList, new CellList(std::move(l)));
}

Cell::Cell(const Cell& other) {
    // The heap kinds get their own new allocation, so two cells never share one pointer.
    switch (other.tag_) {
    case kHeapText: set_text(other.text()); break;
    case kList:
        set_word(kList, new CellList(other.list()));
        break;
    case kWideDateTime: set_word(kWideDateTime, new DateTime(other.datetime())); break;
    default: std::memcpy(static_cast<void*>(this), &other, sizeof(Cell));
    }
}

// Called only when owns_heap() is true, so the last branch covers only kWideDateTime.
void Cell::free_heap() noexcept {
    if (tag_ == kHeapText) delete[] load<char*>(0);
    else if (tag_ == kList) delete load<CellList*>(0);
    else delete load<DateTime*>(0);
}

bool Cell::operator==(const Cell& other) const {
    // kind() folds small text into text and wide date-time into datetime, so cells are compared by
    // value and not by how they are stored.
    if (kind() != other.kind()) return false;
    switch (kind()) {
    case Kind::null: return true;
    case Kind::text: return text() == other.text();
    case Kind::number: return number() == other.number();
    case Kind::integer: return integer() == other.integer();
    case Kind::boolean: return boolean() == other.boolean();
    case Kind::datetime: return datetime() == other.datetime();
    case Kind::date: return date() == other.date();
    case Kind::list: return list() == other.list();
    }
    return false;
}

std::string Cell::debug_string() const {
    char buf[64];
    switch (kind()) {
    case Kind::null: return "null";
    case Kind::text: return "\"" + std::string(text()) + "\"";
    // Seventeen significant digits are enough to read the same double back.
    case Kind::number: std::snprintf(buf, sizeof buf, "%.17g", number()); return buf;
    case Kind::integer: return std::to_string(integer());
    case Kind::boolean: return boolean() ? "true" : "false";
    case Kind::datetime: {
        const DateTime t = datetime();
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        return buf;
    }
    case Kind::date: {
        const Date d = date();
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
        return buf;
    }
    case Kind::list: {
        std::string out = "[";
        const CellList& l = list();
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (i) out += ", ";
            out += l[i].debug_string();
        }
        return out + "]";
    }
    }
    return "null";
}

}  // namespace dovrel
