// cfdi/pago.cpp
//
// The "pago" section of a payment receipt (voucher type "P"): the Pagos
// complement, versions 1.0 and 2.0 read by the same rules. Payment columns
// hold one element per payment; document columns hold, per payment, one
// element per related document, so all of them share one shape.
#include <array>
#include <span>

#include "cfdi/catalogo.h"
#include "cfdi/complement_tables.h"
#include "cfdi/sections.h"

namespace dovrel {

namespace {

// The eleven complement totals, read from Pagos/Totales (Pagos 2.0 only).
constexpr std::array<std::pair<const char*, const char*>, 11> kTotals = {{
    {"Total pagos", "MontoTotalPagos"},
    {"Total base IVA exento", "TotalTrasladosBaseIVAExento"},
    {"Total base IVA 0% traslado", "TotalTrasladosBaseIVA0"},
    {"Total IVA 0% traslado", "TotalTrasladosImpuestoIVA0"},
    {"Total base IVA 8% traslado", "TotalTrasladosBaseIVA8"},
    {"Total IVA 8% traslado", "TotalTrasladosImpuestoIVA8"},
    {"Total base IVA 16% traslado", "TotalTrasladosBaseIVA16"},
    {"Total IVA 16% traslado", "TotalTrasladosImpuestoIVA16"},
    {"Total retenciones ISR", "TotalRetencionesISR"},
    {"Total retenciones IVA", "TotalRetencionesIVA"},
    {"Total retenciones IEPS", "TotalRetencionesIEPS"},
}};

// Attributes of each related document, as text.
constexpr std::array<std::pair<const char*, const char*>, 10> kDocumentColumns = {{
    {"UUID de documento", "IdDocumento"},
    {"Serie de documento", "Serie"},
    {"Folio de documento", "Folio"},
    {"Método de pago", "MetodoDePagoDR"},
    {"Número de parcialidad", "NumParcialidad"},
    {"Moneda de documento", "MonedaDR"},
    {"Equivalencia de documento", "EquivalenciaDR"},
    {"Saldo anterior", "ImpSaldoAnt"},
    {"Importe pagado", "ImpPagado"},
    {"Saldo insoluto", "ImpSaldoInsoluto"},
}};

// One tax column of the related documents: the distinct (tax, group, element)
// triples of the line-item tax table, in its order.
struct DocumentTax {
    // The heading is the tax name and the lower-cased element. The element is kept for the
    // duplicate check only.
    std::string heading;  // "IVA traslado"
    std::string code;     // "002"
    std::string group;    // "TrasladosDR"
    std::string element;  // "TrasladoDR"
};

// Only ASCII A–Z change; other bytes, including UTF-8 ones, pass through untouched.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Built once, on the first call, and shared afterwards. Rows of list_impuesto that give the same
// heading keep only the first row's code, group and element. Group and element gain the "DR"
// suffix of related-document elements, so "Traslado" becomes "TrasladoDR".
const std::vector<DocumentTax>& document_taxes() {
    static const std::vector<DocumentTax> taxes = [] {
        // Payment documents exist from CFDI 3.3 on, so the codes are always
        // those of the general name table.
        const InvoiceNames& names = c_invoice(Cell());
        std::vector<DocumentTax> out;
        for (const TaxColumn& column : list_impuesto()) {
            std::string heading = column.tax_name + " " + lower_ascii(column.element);
            bool seen = false;
            for (const DocumentTax& t : out) seen = seen || t.heading == heading;
            if (!seen)
                out.push_back({heading, names.*column.tax, column.group + "DR",
                               column.element + "DR"});
        }
        return out;
    }();
    return taxes;
}

// The attribute summed for every document tax column.
const std::string kImporteDR = "ImporteDR";

// A missing element, such as Totales or Pagos itself, gives a null cell instead of failing.
Cell head_cell(const ElementMap* element, const char* attribute) {
    return element ? Cell::text_or_null(element->attr(attribute)) : Cell();
}

}  // namespace

namespace {

// Elements without attributes are skipped, and so are those whose ImpuestoDR differs from code.
// With two matching elements of ImporteDR "16" and "8", the result is 24. When nothing matched or
// no matching element has the attribute, the result is null, so "no such tax" differs from 0.
template <class Elements>
Cell sum_taxes(const Elements& elements, const std::string& attribute, const std::string& code) {
    bool found = false;
    double sum = 0;
    for (const ElementMap& element : elements) {
        if (element.attributes.empty()) continue;
        const std::string* tax = element.attr("ImpuestoDR");
        if (!tax || *tax != code) continue;
        if (const std::string* value = element.attr(attribute)) {
            sum += to_amount(*value);
            found = true;
        }
    }
    return found ? Cell(sum) : Cell();
}

}  // namespace

// The same sum over a vector of elements, for callers outside this file.
Cell sum_tax_values(const std::vector<ElementMap>& elements, const std::string& attribute,
                    const std::string& code) {
    return sum_taxes(elements, attribute, code);
}

// The InvoiceNames argument is not used. A missing Complemento is a read error. A missing Pagos
// leaves every payment and document list empty.
Record build_pago(const ElementMap& root, const InvoiceNames&, const GeneralValues& general) {
    const ElementMap* complemento = root.child("Complemento");
    if (!complemento) DOVREL_READ_ERROR("el CFDI de pago no tiene el elemento Complemento");
    const ElementMap* pagos = complemento->child("Pagos");
    const ElementMap* totales = pagos ? pagos->child("Totales") : nullptr;

    const std::vector<DocumentTax>& taxes = document_taxes();
    Record record;
    // 11 header columns, the totals, the five payment columns, the document columns and the tax
    // columns.
    record.reserve(11 + kTotals.size() + 5 + kDocumentColumns.size() + taxes.size());
    record.append("Documento", Cell(general.file));
    record.append("Fecha", general.date);
    record.append("Tipo", general.type);
    record.append("Versión", head_cell(pagos, "Version"));
    record.append("UUID", general.uuid);
    record.append("Serie", general.series);
    record.append("Folio", general.folio);
    record.append("RFC de emisor", general.issuer_rfc);
    record.append("Nombre de emisor", general.issuer_name);
    record.append("RFC de receptor", general.receiver_rfc);
    record.append("Nombre de receptor", general.receiver_name);
    for (const auto& [heading, attribute] : kTotals)
        record.append(heading, head_cell(totales, attribute));

    CellList fecha, moneda, tipo_cambio, forma, monto;
    std::vector<CellList> documents(kDocumentColumns.size());
    std::vector<CellList> tax_cells(taxes.size());

    const std::span<const ElementMap> payments =
        pagos ? pagos->each("Pago") : std::span<const ElementMap>{};
    for (const ElementMap& payment : payments) {
        const ElementMap* pago = &payment;
        fecha.push_back(Cell::text_or_null(pago->attr("FechaPago")));
        moneda.push_back(Cell::text_or_null(pago->attr("MonedaP")));
        tipo_cambio.push_back(Cell::text_or_null(pago->attr("TipoCambioP")));
        // The form of payment goes through the FormaPago catalog rather than being stored as plain
        // text.
        forma.push_back(label_or_code(c_FormaPago(), pago->attr("FormaDePagoP")));
        monto.push_back(Cell::text_or_null(pago->attr("Monto")));

        // This payment's related documents, one inner list per column.
        std::vector<CellList> per_document(kDocumentColumns.size());
        std::vector<CellList> per_tax(taxes.size());
        const std::span<const ElementMap> related = pago->each("DoctoRelacionado");
        if (related.empty()) {
            // A payment without related documents still takes one place in
            // every document column, so that the shapes stay aligned.
            for (CellList& l : per_document) l.emplace_back();
            for (CellList& l : per_tax) l.emplace_back();
        }
        // Each related document adds one cell to every document and tax column, so lengths match
        // within a payment. Two payments, the first with three documents and the second with none,
        // give inner lists of sizes 3 and 1.
        for (const ElementMap& doc : related) {
            for (std::size_t i = 0; i < kDocumentColumns.size(); ++i)
                per_document[i].push_back(Cell::text_or_null(doc.attr(kDocumentColumns[i].second)));
            for (std::size_t i = 0; i < taxes.size(); ++i)
                per_tax[i].push_back(sum_taxes(
                    tax_element_span(doc, taxes[i].group, taxes[i].element, "P"), kImporteDR,
                    taxes[i].code));
        }
        // Each payment appends exactly one nested list per column. So position i of Monto and
        // position i of every document column describe the same payment.
        for (std::size_t i = 0; i < documents.size(); ++i)
            documents[i].push_back(Cell(std::move(per_document[i])));
        for (std::size_t i = 0; i < tax_cells.size(); ++i)
            tax_cells[i].push_back(Cell(std::move(per_tax[i])));
    }

    record.append("Fecha de pago", Cell(std::move(fecha)));
    record.append("Moneda", Cell(std::move(moneda)));
    record.append("Tipo de cambio", Cell(std::move(tipo_cambio)));
    record.append("Forma de pago", Cell(std::move(forma)));
    record.append("Monto", Cell(std::move(monto)));
    for (std::size_t i = 0; i < kDocumentColumns.size(); ++i)
        record.append(kDocumentColumns[i].first, Cell(std::move(documents[i])));
    for (std::size_t i = 0; i < taxes.size(); ++i)
        record.append(taxes[i].heading, Cell(std::move(tax_cells[i])));
    return record;
}

}  // namespace dovrel
