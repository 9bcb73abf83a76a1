// pdf/pago_block.cpp
#include "pdf/pago_block.h"

#include "pdf/pdf_parts.h"
#include "pdf/xml_to_pdf.h"

namespace dovrel {

using namespace pdf_parts;

namespace {

// string_concatenation prints these in this order and skips absent ones. Every name here starts
// with "Total", so each value is formatted as currency, and "Total pagos" is printed with the
// plain label "Total:".
const KeyLabels key_label_p{
    {"Total base IVA exento", "<b>Total base IVA exento:</b> "},
    {"Total base IVA 0% traslado", "<b>Total base IVA 0% traslado:</b> "},
    {"Total IVA 0% traslado", "<b>Total IVA 0% traslado:</b> "},
    {"Total base IVA 8% traslado", "<b>Total base IVA 8% traslado:</b> "},
    {"Total IVA 8% traslado", "<b>Total IVA 8% traslado:</b> "},
    {"Total base IVA 16% traslado", "<b>Total base IVA 16% traslado:</b> "},
    {"Total IVA 16% traslado", "<b>Total IVA 16% traslado:</b> "},
    {"Total retenciones ISR", "<b>Total retenciones ISR:</b> "},
    {"Total retenciones IVA", "<b>Total retenciones IVA:</b> "},
    {"Total retenciones IEPS", "<b>Total retenciones IEPS:</b> "},
    {"Total pagos", "<b>Total:</b> "},
};

}  // namespace

// Each payment entry of `pago` is a list indexed by payment p. Each related-document entry is a
// list of lists, indexed first by payment p and then by document d.
void append_payment_blocks(const Record& pago_record, const Record* pdf_data, std::vector<Flowable>& out) {
    const Record* pago = &pago_record;
    auto gap = [&out](double h) { out.push_back(Spacer{h}); };
    // The payment totals come once, before any individual payment.
    out.push_back(para(string_concatenation(key_label_p, *pago), kRightAligned));
    gap(12);
    const Cell& dates = entry(pago, "Fecha de pago");
    // The number of payments is the length of the "Fecha de pago" list.
    for (std::size_t p = 0; p < length(dates); ++p) {
        auto value = [&](const char* name) -> const Cell& { return item(entry(pago, name), p); };
        std::vector<RichText> left{RichText().markup("<b>Información del pago</b>")};
        if (const Cell& v = value("Fecha de pago"); is_present(v))
            left.push_back(RichText().plain("Fecha de pago: " + replace_all(cell_text(v), "T", " ")));
        if (const Cell& v = value("Moneda"); is_present(v)) left.push_back(RichText().plain("Moneda: " + cell_text(v)));
        if (const Cell& v = value("Tipo de cambio"); is_present(v))
            left.push_back(RichText().plain("Tipo de cambio: " + cell_text(v)));
        std::vector<RichText> right;
        if (const Cell& v = value("Forma de pago"); is_present(v))
            right.push_back(RichText().plain("Forma de pago: " + cell_text(v)));
        if (const Cell& v = value("Monto"); is_present(v))
            right.push_back(RichText().plain("Monto: " + format_currency(v)));
        // The payment's identifying data shows even without form or amount.
        if (!right.empty() || left.size() > 1) {
            Table t = table(kTwoColumns, {para(join_lines(left), kNormal), para(join_lines(right), kNormal)});
            t.background = kWhitesmoke;
            t.valign = VAlign::middle;
            out.push_back(std::move(t));
            gap(6);
        }

        // The number of related documents of payment p is the length of its UUID list.
        const Cell& documents = value("UUID de documento");
        for (std::size_t d = 0; d < length(documents); ++d) {
            // Two levels of item(): the list for payment p, then document d within it.
            // Out-of-range indices yield the null cell.
            auto doc_value = [&](const char* name) -> const Cell& { return item(item(entry(pago, name), p), d); };
            // The heading is kept on the same page as the document's table.
            Paragraph heading = para(RichText().markup("<b>Documento relacionado</b>"), kItems);
            heading.keep_with_next = true;
            out.push_back(std::move(heading));
            std::vector<RichText> dl, dr;
            const std::pair<const char*, const char*> ids[] = {
                {"UUID: ", "UUID de documento"},
                {"Serie: ", "Serie de documento"},
                {"Folio: ", "Folio de documento"},
                {"Método de pago: ", "Método de pago"},
                {"Número de parcialidad: ", "Número de parcialidad"},
                {"Moneda: ", "Moneda de documento"},
            };
            // The identifying fields go to the left column as plain text, in the order of `ids`.
            for (const auto& [label, name] : ids)
                if (const Cell& v = doc_value(name); is_present(v)) dl.push_back(RichText().plain(label + cell_text(v)));
            // The rate between the document's currency and the payment's:
            // TipoCambioDR in Pagos 1.0, EquivalenciaDR in 2.0.
            if (const Cell& v = item(item(entry(pdf_data, "Tipo de cambio de documento"), p), d); is_present(v))
                dl.push_back(RichText().plain("Tipo de cambio: " + cell_text(v)));
            // "Equivalencia de documento" is read from the pago record itself, unlike the exchange
            // rate above, which comes from pdf_data.
            if (const Cell& v = doc_value("Equivalencia de documento"); is_present(v))
                dl.push_back(RichText().plain("Equivalencia: " + cell_text(v)));
            if (const Cell& v = doc_value("ISR retencion"); is_present(v))
                dl.push_back(RichText().plain("ISR retención: " + format_currency(v)));
            // Balances and taxes go to the right column, each formatted as currency.
            const std::pair<const char*, const char*> amounts[] = {
                {"Saldo anterior: ", "Saldo anterior"}, {"Importe pagado: ", "Importe pagado"},
                {"Saldo insoluto: ", "Saldo insoluto"}, {"IVA traslado: ", "IVA traslado"},
                {"IVA retención: ", "IVA retencion"},   {"IEPS traslado: ", "IEPS traslado"},
                {"IEPS retención: ", "IEPS retencion"},
            };
            for (const auto& [label, name] : amounts)
                if (const Cell& v = doc_value(name); is_present(v))
                    dr.push_back(RichText().plain(label + format_currency(v)));
            // No table is added when the document has no present field.
            if (dr.empty() && dl.empty()) continue;
            // Both columns are top-aligned so the two lists start level.
            Table t = table(kTwoColumns, {para(join_lines(dl), kItems), para(join_lines(dr), kItems)});
            t.valign = VAlign::top;
            out.push_back(std::move(t));
        }
    }
}

}  // namespace dovrel
