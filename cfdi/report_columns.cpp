// cfdi/report_columns.cpp
#include "cfdi/report_columns.h"

namespace dovrel {

const std::vector<std::string> global_numeric = {
    "Tipo de cambio", "Subtotal", "IVA trasladado", "IEPS trasladado", "Impuesto local trasladado",
    "ISR retenido", "IVA retenido", "IEPS retenido", "Impuesto local retenido", "Descuento", "Total"};

// Every entry here also appears in global_numeric, so each negated column is one of the amounts
// converted to numbers.
const std::vector<std::string> global_negative = {"ISR retenido", "IVA retenido", "IEPS retenido",
                                                  "Impuesto local retenido", "Descuento"};

// Eleven fixed item columns come first, then twenty tax columns named "{tax} {attribute}
// {traslado|retencion}", the same heading form as TaxColumn::heading; all of them are lists that
// share one position per line item.
const std::vector<std::string> concept_explode = {
    "Cuenta predial", "Número de pedimento", "Clave de prodserv", "Descripción",
    "Número identificación", "Clave de unidad", "Cantidad", "Valor unitario", "Importe", "Descuento",
    "Objeto de impuesto", "IVA base traslado", "IVA importe traslado", "IVA tasaocuota traslado",
    "IVA tipofactor traslado", "IEPS base traslado", "IEPS importe traslado",
    "IEPS tasaocuota traslado", "IEPS tipofactor traslado", "ISR base retencion",
    "ISR importe retencion", "ISR tasaocuota retencion", "ISR tipofactor retencion",
    "IVA base retencion", "IVA importe retencion", "IVA tasaocuota retencion",
    "IVA tipofactor retencion", "IEPS base retencion", "IEPS importe retencion",
    "IEPS tasaocuota retencion", "IEPS tipofactor retencion"};

// All three names are among concept_explode's item columns, so these conversions act on the values
// of the per-item rows.
const std::vector<std::string> concept_numeric = {"Valor unitario", "Importe", "Descuento"};

// "Descuento" is the only column that both tables negate; here it is the per-item discount, and in
// global_negative the document's discount.
const std::vector<std::string> concept_negative = {"Descuento"};

const std::vector<std::string> payment_explode_1 = {
    "Fecha de pago", "Moneda", "Tipo de cambio", "Forma de pago", "Monto", "Serie de documento",
    "Folio de documento", "Método de pago", "UUID de documento", "Número de parcialidad",
    "Moneda de documento", "Equivalencia de documento", "Saldo anterior", "Importe pagado",
    "Saldo insoluto", "IVA traslado", "IEPS traslado", "ISR retencion", "IVA retencion",
    "IEPS retencion"};

// Exactly payment_explode_1 without its first five payment-level columns (Fecha de pago through
// Monto). The document columns stay lists after the first expansion and are split again, one place
// per related document.
const std::vector<std::string> payment_explode_2 = {
    "Serie de documento", "Folio de documento", "Método de pago", "UUID de documento",
    "Número de parcialidad", "Moneda de documento", "Equivalencia de documento", "Saldo anterior",
    "Importe pagado", "Saldo insoluto", "IVA traslado", "IEPS traslado", "ISR retencion",
    "IVA retencion", "IEPS retencion"};

// Mixes payment-level totals with the document columns "Saldo insoluto", "Importe pagado", "Saldo
// anterior" and "Equivalencia de documento".
const std::vector<std::string> payment_numeric = {
    "Total base IVA exento", "Total base IVA 0% traslado", "Total IVA 0% traslado",
    "Total base IVA 8% traslado", "Total IVA 8% traslado", "Total base IVA 16% traslado",
    "Total IVA 16% traslado", "Total retenciones ISR", "Total retenciones IVA",
    "Total retenciones IEPS", "Tipo de cambio", "Monto", "Total pagos", "Saldo insoluto",
    "Importe pagado", "Saldo anterior", "Equivalencia de documento"};

const std::vector<std::string> payment_negative = {"ISR retencion", "IVA retencion", "IEPS retencion"};

const std::vector<std::string> payment_date = {"Fecha", "Fecha de pago"};

// Each heading holds one value per Nómina complement, so a CFDI with two complements gives two
// payroll rows.
const std::vector<std::string> payroll_explode = {
    "Versión", "CURP", "Número de seguridad social", "Fecha de inicio de relación laboral",
    "Antigüedad", "Tipo de contrato", "Sindicalizado", "Tipo de jornada", "Tipo de régimen",
    "Número de empleado", "Riesgo de puesto", "Periodicidad de pago", "Salario base de cot apor",
    "Salario diario integrado", "Clave entidad federativa", "Departamento", "Puesto",
    "Registro patronal", "Subcontratación RFC", "Subcontratación porcentaje", "Tipo de nómina",
    "Número de días pagados", "Fecha de pago", "Fecha inicial de pago", "Fecha final de pago",
    "Total de percepciones", "Total de deducciones", "Total de otros pagos"};

const std::vector<std::string> payroll_numeric = {
    "Salario base de cot apor", "Salario diario integrado", "Número de días pagados",
    "Total de percepciones", "Total de deducciones", "Total de otros pagos", "Total"};

// Every entry but "Fecha" is a per-complement column of payroll_explode.
const std::vector<std::string> payroll_date = {"Fecha", "Fecha de inicio de relación laboral",
                                               "Fecha inicial de pago", "Fecha final de pago",
                                               "Fecha de pago"};

const std::vector<std::string> pantry_numeric = {"Total", "Importe"};

// The same two date columns as gas_date.
const std::vector<std::string> pantry_date = {"Fecha", "Fecha de la operación"};

const std::vector<std::string> gas_numeric = {"Subtotal", "Total", "Unidad", "Cantidad",
                                              "Valor unitario", "Importe", "IVA importe traslado"};

// Differs from gas_numeric in two ways: it has no "Unidad", and its tax amount is "IVA importe
// determinado" in place of "IVA importe traslado".
const std::vector<std::string> gas_statement_numeric = {
    "Subtotal", "Total", "Cantidad", "Valor unitario", "Importe", "IVA importe determinado"};

const std::vector<std::string> gas_date = {"Fecha", "Fecha de la operación"};

}  // namespace dovrel
