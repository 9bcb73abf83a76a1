// cfdi/catalogo.cpp
//
// The contents of SAT's catalogs as the program shows them.
#include "cfdi/catalogo.h"

#include <charconv>

#include "cfdi/read_error.h"

namespace dovrel {

// Builds one displayable row from a catalog source entry and appends it. With code_prefix the
// label is the code, one space, then the description, so {"G03", "Gastos en general"} becomes "G03
// Gastos en general"; without it the label is the description alone, so {"001", "Seguridad
// social"} stays "Seguridad social". Rows keep the order in which add is called, and this method
// does no duplicate check, so adding the same code twice leaves two rows.
void Catalog::add(const Source& r, bool code_prefix) {
    // The code is kept unchanged beside the label, so a lookup by code still matches whichever
    // label form was chosen. The description is copied into a std::string either way, so the row
    // does not depend on the source strings once it is built.
    Row row{r.code, code_prefix ? std::string(r.code) + " " + r.description
                                : std::string(r.description)};
    // Appending keeps the catalog in the same order as its source table, which is the order the
    // tables below list their codes.
    rows_.push_back(std::move(row));
}

// Gives the catalog label for a code as a cell, or whatever Cell::text_or_null makes of a null
// pointer when lookup returns none. Unlike label_or_code, it never falls back to showing the raw
// code, so an unknown code shows as a missing value rather than as its text.
Cell label_or_null(const Catalog& catalog, const std::string* code) {
    // lookup's pointer goes straight to text_or_null, so the found label and the "not found" case
    // both go through that one helper and no extra string is built here.
    return Cell::text_or_null(lookup(catalog, code));
}

// Prefers the catalog label but still shows unknown codes. With c_FormaPago, "03" gives "03
// Transferencia electrónica de fondos"; a code with no row, such as "07", gives "07" as long as
// lookup finds no row for it; a null code ends up as text_or_null(nullptr).
Cell label_or_code(const Catalog& catalog, const std::string* code) {
    // The label is copied into the cell only when lookup returns a pointer; that pointer refers to
    // a row inside a catalog, so it is read here and never kept.
    if (const std::string* label = lookup(catalog, code)) return Cell(*label);
    // Falls back to the code itself, so a value that the built-in tables do not know is still
    // shown instead of being dropped.
    return Cell::text_or_null(code);
}

// Same as label_or_code, except that a null code becomes an empty text cell instead of passing
// through text_or_null. A caller that needs a text cell even for an absent attribute uses this
// one.
Cell label_or_code_or_empty(const Catalog& catalog, const std::string* code) {
    // The null check comes first, so label_or_code, and through it lookup, only ever get a
    // non-null code from this function.
    if (!code) return Cell(std::string());
    // A non-null code takes the ordinary path: the label when it is found, otherwise the code
    // text.
    return label_or_code(catalog, code);
}

namespace {

using Row = Catalog::Source;

// c_TipoRelacion: 7
const Row k_c_TipoRelacion[] = {
    {"01", "Nota de crédito de los documentos relacionados"},
    {"02", "Nota de débito de los documentos relacionados"},
    {"03", "Devolución de mercancía sobre facturas o traslados previos"},
    {"04", "Sustitución de los CFDI previos"},
    {"05", "Traslados de mercancías facturados previamente"},
    {"06", "Factura generada por los traslados previos"},
    {"07", "CFDI por aplicación de anticipo"},
};
// c_UsoCFDI: 25
const Row k_c_UsoCFDI[] = {
    {"G01", "Adquisición de mercancías"},
    {"G02", "Devoluciones, descuentos o bonificaciones"},
    {"G03", "Gastos en general"},
    {"I01", "Construcciones"},
    {"I02", "Mobiliario y equipo de oficina por inversiones"},
    {"I03", "Equipo de transporte"},
    {"I04", "Equipo de computo y accesorios"},
    {"I05", "Dados, troqueles, moldes, matrices y herramental"},
    {"I06", "Comunicaciones telefónicas"},
    {"I07", "Comunicaciones satelitales"},
    {"I08", "Otra maquinaria y equipo"},
    {"D01", "Honorarios médicos, dentales y gastos hospitalarios"},
    {"D02", "Gastos médicos por incapacidad o discapacidad"},
    {"D03", "Gastos funerales"},
    {"D04", "Donativos"},
    {"D05", "Intereses reales efectivamente pagados por créditos hipotecarios (casa habitación)"},
    {"D06", "Aportaciones voluntarias al SAR"},
    {"D07", "Primas por seguros de gastos médicos"},
    {"D08", "Gastos de transportación escolar obligatoria"},
    {"D09", "Depósitos en cuentas para el ahorro, primas que tengan como base planes de pensiones"},
    {"D10", "Pagos por servicios educativos (colegiaturas)"},
    {"S01", "Sin efectos fiscales"},
    {"CP01", "Pagos"},
    {"CN01", "Nómina"},
    {"P01", "Por definir"},
};
// c_FormaPago: 22
const Row k_c_FormaPago[] = {
    {"01", "Efectivo"},
    {"02", "Cheque nominativo"},
    {"03", "Transferencia electrónica de fondos"},
    {"04", "Tarjeta de crédito"},
    {"05", "Monedero electrónico"},
    {"06", "Dinero electrónico"},
    {"08", "Vales de despensa"},
    {"12", "Dación en pago"},
    {"13", "Pago por subrogación"},
    {"14", "Pago por consignación"},
    {"15", "Condonación"},
    {"17", "Compensación"},
    {"23", "Novación"},
    {"24", "Confusión"},
    {"25", "Remisión de deuda"},
    {"26", "Prescripción o caducidad"},
    {"27", "A satisfacción del acreedor"},
    {"28", "Tarjeta de débito"},
    {"29", "Tarjeta de servicios"},
    {"30", "Aplicación de anticipos"},
    {"31", "Intermediario pagos"},
    {"99", "Por definir"},
};
// c_Exportacion: 4
const Row k_c_Exportacion[] = {
    {"01", "No aplica"},
    {"02", "Definitiva con clave A1"},
    {"03", "Temporal"},
    {"04", "Definitiva con clave distinta a A1 o cuando no existe enajenación en términos del CFF"},
};
// c_RegimenFiscal: 23
const Row k_c_RegimenFiscal[] = {
    {"601", "General de Ley Personas Morales"},
    {"603", "Personas Morales con Fines no Lucrativos"},
    {"605", "Sueldos y Salarios e Ingresos Asimilados a Salarios"},
    {"606", "Arrendamiento"},
    {"607", "Régimen de Enajenación o Adquisición de Bienes"},
    {"608", "Demás ingresos"},
    {"609", "Consolidación"},
    {"610", "Residentes en el Extranjero sin Establecimiento Permanente en México"},
    {"611", "Ingresos por Dividendos (socios y accionistas)"},
    {"612", "Personas Físicas con Actividades Empresariales y Profesionales"},
    {"614", "Ingresos por intereses"},
    {"615", "Régimen de los ingresos por obtención de premios"},
    {"616", "Sin obligaciones fiscales"},
    {"620", "Sociedades Cooperativas de Producción que optan por diferir sus ingresos"},
    {"621", "Incorporación Fiscal"},
    {"622", "Actividades Agrícolas, Ganaderas, Silvícolas y Pesqueras"},
    {"623", "Opcional para Grupos de Sociedades"},
    {"624", "Coordinados"},
    {"625", "Régimen de las Actividades Empresariales con ingresos a través de Plataformas Tecnológicas"},
    {"626", "Régimen Simplificado de Confianza"},
    {"628", "Hidrocarburos"},
    {"629", "De los Regímenes Fiscales Preferentes y de las Empresas Multinacionales"},
    {"630", "Enajenación de acciones en bolsa de valores"},
};
// c_Periodicidad: 5
const Row k_c_Periodicidad[] = {
    {"01", "Diario"},
    {"02", "Semanal"},
    {"03", "Quincenal"},
    {"04", "Mensual"},
    {"05", "Bimestral"},
};
// c_Meses: 18
const Row k_c_Meses[] = {
    {"01", "Enero"},
    {"02", "Febrero"},
    {"03", "Marzo"},
    {"04", "Abril"},
    {"05", "Mayo"},
    {"06", "Junio"},
    {"07", "Julio"},
    {"08", "Agosto"},
    {"09", "Septiembre"},
    {"10", "Octubre"},
    {"11", "Noviembre"},
    {"12", "Diciembre"},
    {"13", "Enero-Febrero"},
    {"14", "Marzo-Abril"},
    {"15", "Mayo-Junio"},
    {"16", "Julio-Agosto"},
    {"17", "Septiembre-Octubre"},
    {"18", "Noviembre-Diciembre"},
};
// c_objetoImpuesto: 4
const Row k_c_objetoImpuesto[] = {
    {"01", "No objeto de impuesto"},
    {"02", "Sí objeto de impuesto"},
    {"03", "Sí objeto del impuesto y no obligado al desglose"},
    {"04", "Sí objeto del impuesto y no causa impuesto"},
};
// c_RiesgoPuesto: 6
const Row k_c_RiesgoPuesto[] = {
    {"1", "Clase I"},
    {"2", "Clase II"},
    {"3", "Clase III"},
    {"4", "Clase IV"},
    {"5", "Clase V"},
    {"99", "No aplica"},
};
// c_TipoContrato: 11
const Row k_c_TipoContrato[] = {
    {"01", "Contrato de trabajo por tiempo indeterminado"},
    {"02", "Contrato de trabajo para obra determinada"},
    {"03", "Contrato de trabajo por tiempo determinado"},
    {"04", "Contrato de trabajo por temporada"},
    {"05", "Contrato de trabajo sujeto a prueba"},
    {"06", "Contrato de trabajo con capacitación inicial"},
    {"07", "Modalidad de contratación por pago de hora laborada"},
    {"08", "Modalidad de trabajo por comisión laboral"},
    {"09", "Modalidades de contratación donde no existe relación de trabajo"},
    {"10", "Jubilación, pensión, retiro"},
    {"99", "Otro contrato"},
};
// c_TipoRegimen: 12
const Row k_c_TipoRegimen[] = {
    {"02", "Sueldos (Incluye ingresos señalados en la fracción I del artículo 94 de LISR)"},
    {"03", "Jubilados"},
    {"04", "Pensionados"},
    {"05", "Asimilados Miembros Sociedades Cooperativas Produccion"},
    {"06", "Asimilados Integrantes Sociedades Asociaciones Civiles"},
    {"07", "Asimilados Miembros consejos"},
    {"08", "Asimilados comisionistas"},
    {"09", "Asimilados Honorarios"},
    {"10", "Asimilados acciones"},
    {"11", "Asimilados otros"},
    {"12", "Jubilados o Pensionados"},
    {"13", "Indemnización o Separación"},
};
// c_TipoJornada: 9
const Row k_c_TipoJornada[] = {
    {"01", "Diurna"},
    {"02", "Nocturna"},
    {"03", "Mixta"},
    {"04", "Por hora"},
    {"05", "Reducida"},
    {"06", "Continuada"},
    {"07", "Partida"},
    {"08", "Por turnos"},
    {"99", "Otra Jornada"},
};
// c_PeriodicidadPago: 11
const Row k_c_PeriodicidadPago[] = {
    {"01", "Diario"},
    {"02", "Semanal"},
    {"03", "Catorcenal"},
    {"04", "Quincenal"},
    {"05", "Mensual"},
    {"06", "Bimestral"},
    {"07", "Unidad obra"},
    {"08", "Comisión"},
    {"09", "Precio alzado"},
    {"10", "Decenal"},
    {"99", "Otra Periodicidad"},
};
// c_Combustible: 5
const Row k_c_Combustible[] = {
    {"1", "Gasolina menor a 92 octanos"},
    {"2", "Gasolina mayor o igual a 92 octanos"},
    {"3", "Diesel"},
    {"4", "Diesel Marino"},
    {"5", "Otros"},
};
// c_retencion: 28
const Row k_c_retencion[] = {
    {"01", "Servicios profesionales"},
    {"02", "Regalías por derechos de autor"},
    {"03", "Autotransporte terrestre de carga"},
    {"04", "Servicios prestados por comisionistas"},
    {"05", "Arrendamiento"},
    {"06", "Enajenación de acciones"},
    {"07", "Enajenación de bienes objeto de la LIEPS, a través de mediadores, agentes, representantes, corredores, consignatarios o distribuidores"},
    {"08", "Enajenación de bienes inmuebles consignada en escritura pública"},
    {"09", "Enajenación de otros bienes, no consignada en escritura pública"},
    {"10", "Adquisición de desperdicios industriales"},
    {"11", "Adquisición de bienes consignada en escritura pública"},
    {"12", "Adquisición de otros bienes, no consignada en escritura pública"},
    {"13", "Otros retiros de AFORE"},
    {"14", "Dividendos o utilidades distribuidas"},
    {"15", "Remanente distribuible"},
    {"16", "Intereses"},
    {"17", "Arrendamiento en fideicomiso"},
    {"18", "Pagos realizados a favor de residentes en el extranjero"},
    {"19", "Enajenación de acciones u operaciones en bolsa de valores"},
    {"20", "Obtención de premios"},
    {"21", "Fideicomisos que no realizan actividades empresariales"},
    {"22", "Planes personales de retiro"},
    {"23", "Intereses reales deducibles por créditos hipotecarios"},
    {"24", "Operaciones Financieras Derivadas de Capital"},
    {"25", "Otro tipo de retenciones"},
    {"26", "Servicios mediante Plataformas Tecnológicas"},
    {"27", "Sector Financiero"},
    {"28", "Pagos y retenciones a Contribuyentes del RIF"},
};
// c_pago: 4
const Row k_c_pago[] = {
    {"01", "Pago definitivo IVA"},
    {"02", "Pago definitivo IEPS"},
    {"03", "Pago definitivo ISR "},
    {"04", "Pago provisional ISR"},
};
// c_percepciones: 44
const Row k_c_percepciones[] = {
    {"001", "Sueldos, Salarios  Rayas y Jornales"},
    {"002", "Gratificación Anual (Aguinaldo)"},
    {"003", "Participación de los Trabajadores en las Utilidades PTU"},
    {"004", "Reembolso de Gastos Médicos Dentales y Hospitalarios"},
    {"005", "Fondo de Ahorro"},
    {"006", "Caja de ahorro"},
    {"009", "Contribuciones a Cargo del Trabajador Pagadas por el Patrón"},
    {"010", "Premios por puntualidad"},
    {"011", "Prima de Seguro de vida"},
    {"012", "Seguro de Gastos Médicos Mayores"},
    {"013", "Cuotas Sindicales Pagadas por el Patrón"},
    {"014", "Subsidios por incapacidad"},
    {"015", "Becas para trabajadores y/o hijos"},
    {"019", "Horas extra"},
    {"020", "Prima dominical"},
    {"021", "Prima vacacional"},
    {"022", "Prima por antigüedad"},
    {"023", "Pagos por separación"},
    {"024", "Seguro de retiro"},
    {"025", "Indemnizaciones"},
    {"026", "Reembolso por funeral"},
    {"027", "Cuotas de seguridad social pagadas por el patrón"},
    {"028", "Comisiones"},
    {"029", "Vales de despensa"},
    {"030", "Vales de restaurante"},
    {"031", "Vales de gasolina"},
    {"032", "Vales de ropa"},
    {"033", "Ayuda para renta"},
    {"034", "Ayuda para artículos escolares"},
    {"035", "Ayuda para anteojos"},
    {"036", "Ayuda para transporte"},
    {"037", "Ayuda para gastos de funeral"},
    {"038", "Otros ingresos por salarios"},
    {"039", "Jubilaciones, pensiones o haberes de retiro"},
    {"044", "Jubilaciones, pensiones o haberes de retiro en parcialidades"},
    {"045", "Ingresos en acciones o títulos valor que representan bienes"},
    {"046", "Ingresos asimilados a salarios"},
    {"047", "Alimentación diferentes a los establecidos en el Art 94 último párrafo LISR"},
    {"048", "Habitación"},
    {"049", "Premios por asistencia"},
    {"050", "Viáticos"},
    {"051", "Pagos por gratificaciones, primas, compensaciones, recompensas u otros a extrabajadores derivados de jubilación en parcialidades"},
    {"052", "Pagos que se realicen a extrabajadores que obtengan una jubilación en parcialidades derivados de la ejecución de resoluciones judicial o de un laudo"},
    {"053", "Pagos que se realicen a extrabajadores que obtengan una jubilación en una sola exhibición derivados de la ejecución de resoluciones judicial o de un laudo"},
};
// c_otrospagos: 10
const Row k_c_otrospagos[] = {
    {"001", "Reintegro de ISR pagado en exceso (siempre que no haya sido enterado al SAT)"},
    {"002", "Subsidio para el empleo (efectivamente entregado al trabajador)"},
    {"003", "Viáticos (entregados al trabajador)"},
    {"004", "Aplicación de saldo a favor por compensación anual"},
    {"005", "Reintegro de ISR retenido en exceso de ejercicio anterior (siempre que no haya sido enterado al SAT)"},
    {"006", "Alimentos en bienes (Servicios de comedor y comida) Art 94 último párrafo LISR"},
    {"007", "ISR ajustado por subsidio"},
    {"008", "Subsidio efectivamente entregado que no correspondía (Aplica sólo cuando haya ajuste al cierre de mes en relación con el Apéndice 7 de la guía de llenado de nómina)"},
    {"009", "Reembolso de descuentos efectuados para el crédito de vivienda"},
    {"999", "Pagos distintos a los listados y que no deben considerarse como ingreso por sueldos, salarios o ingresos asimilados"},
};
// c_deducciones: 107
const Row k_c_deducciones[] = {
    {"001", "Seguridad social"},
    {"002", "ISR"},
    {"003", "Aportaciones a retiro, cesantía en edad avanzada y vejez"},
    {"004", "Otros"},
    {"005", "Aportaciones a Fondo de vivienda"},
    {"006", "Descuento por incapacidad"},
    {"007", "Pensión alimenticia"},
    {"008", "Renta"},
    {"009", "Préstamos provenientes del Fondo Nacional de la Vivienda para los Trabajadores"},
    {"010", "Pago por crédito de vivienda"},
    {"011", "Pago de abonos INFONACOT"},
    {"012", "Anticipo de salarios"},
    {"013", "Pagos hechos con exceso al trabajador"},
    {"014", "Errores"},
    {"015", "Pérdidas"},
    {"016", "Averías"},
    {"017", "Adquisición de artículos producidos por la empresa o establecimiento"},
    {"018", "Cuotas para la constitución y fomento de sociedades cooperativas y de cajas de ahorro"},
    {"019", "Cuotas sindicales"},
    {"020", "Ausencia (Ausentismo)"},
    {"021", "Cuotas obrero patronales"},
    {"022", "Impuestos Locales"},
    {"023", "Aportaciones voluntarias"},
    {"024", "Ajuste en Gratificación Anual (Aguinaldo) Exento"},
    {"025", "Ajuste en Gratificación Anual (Aguinaldo) Gravado"},
    {"026", "Ajuste en Participación de los Trabajadores en las Utilidades PTU Exento"},
    {"027", "Ajuste en Participación de los Trabajadores en las Utilidades PTU Gravado"},
    {"028", "Ajuste en Reembolso de Gastos Médicos Dentales y Hospitalarios Exento"},
    {"029", "Ajuste en Fondo de ahorro Exento"},
    {"030", "Ajuste en Caja de ahorro Exento"},
    {"031", "Ajuste en Contribuciones a Cargo del Trabajador Pagadas por el Patrón Exento"},
    {"032", "Ajuste en Premios por puntualidad Gravado"},
    {"033", "Ajuste en Prima de Seguro de vida Exento"},
    {"034", "Ajuste en Seguro de Gastos Médicos Mayores Exento"},
    {"035", "Ajuste en Cuotas Sindicales Pagadas por el Patrón Exento"},
    {"036", "Ajuste en Subsidios por incapacidad Exento"},
    {"037", "Ajuste en Becas para trabajadores y/o hijos Exento"},
    {"038", "Ajuste en Horas extra Exento"},
    {"039", "Ajuste en Horas extra Gravado"},
    {"040", "Ajuste en Prima dominical Exento"},
    {"041", "Ajuste en Prima dominical Gravado"},
    {"042", "Ajuste en Prima vacacional Exento"},
    {"043", "Ajuste en Prima vacacional Gravado"},
    {"044", "Ajuste en Prima por antigüedad Exento"},
    {"045", "Ajuste en Prima por antigüedad Gravado"},
    {"046", "Ajuste en Pagos por separación Exento"},
    {"047", "Ajuste en Pagos por separación Gravado"},
    {"048", "Ajuste en Seguro de retiro Exento"},
    {"049", "Ajuste en Indemnizaciones Exento"},
    {"050", "Ajuste en Indemnizaciones Gravado"},
    {"051", "Ajuste en Reembolso por funeral Exento"},
    {"052", "Ajuste en Cuotas de seguridad social pagadas por el patrón Exento"},
    {"053", "Ajuste en Comisiones Gravado"},
    {"054", "Ajuste en Vales de despensa Exento"},
    {"055", "Ajuste en Vales de restaurante Exento"},
    {"056", "Ajuste en Vales de gasolina Exento"},
    {"057", "Ajuste en Vales de ropa Exento"},
    {"058", "Ajuste en Ayuda para renta Exento"},
    {"059", "Ajuste en Ayuda para artículos escolares Exento"},
    {"060", "Ajuste en Ayuda para anteojos Exento"},
    {"061", "Ajuste en Ayuda para transporte Exento"},
    {"062", "Ajuste en Ayuda para gastos de funeral Exento"},
    {"063", "Ajuste en Otros ingresos por salarios Exento"},
    {"064", "Ajuste en Otros ingresos por salarios Gravado"},
    {"065", "Ajuste en Jubilaciones, pensiones o haberes de retiro en una sola exhibición Exento "},
    {"066", "Ajuste en Jubilaciones, pensiones o haberes de retiro en una sola exhibición Gravado"},
    {"067", "Ajuste en Pagos por separación Acumulable"},
    {"068", "Ajuste en Pagos por separación No acumulable"},
    {"069", "Ajuste en Jubilaciones, pensiones o haberes de retiro en parcialidades Exento"},
    {"070", "Ajuste en Jubilaciones, pensiones o haberes de retiro en parcialidades Gravado"},
    {"071", "Ajuste en Subsidio para el empleo (efectivamente entregado al trabajador)"},
    {"072", "Ajuste en Ingresos en acciones o títulos valor que representan bienes Exento"},
    {"073", "Ajuste en Ingresos en acciones o títulos valor que representan bienes Gravado"},
    {"074", "Ajuste en Alimentación Exento"},
    {"075", "Ajuste en Alimentación Gravado"},
    {"076", "Ajuste en Habitación Exento"},
    {"077", "Ajuste en Habitación Gravado"},
    {"078", "Ajuste en Premios por asistencia"},
    {"079", "Ajuste en Pagos distintos a los listados y que no deben considerarse como ingreso por sueldos, salarios o ingresos asimilados."},
    {"080", "Ajuste en Viáticos gravados"},
    {"081", "Ajuste en Viáticos (entregados al trabajador)"},
    {"082", "Ajuste en Fondo de ahorro Gravado"},
    {"083", "Ajuste en Caja de ahorro Gravado"},
    {"084", "Ajuste en Prima de Seguro de vida Gravado"},
    {"085", "Ajuste en Seguro de Gastos Médicos Mayores Gravado"},
    {"086", "Ajuste en Subsidios por incapacidad Gravado"},
    {"087", "Ajuste en Becas para trabajadores y/o hijos Gravado"},
    {"088", "Ajuste en Seguro de retiro Gravado"},
    {"089", "Ajuste en Vales de despensa Gravado"},
    {"090", "Ajuste en Vales de restaurante Gravado"},
    {"091", "Ajuste en Vales de gasolina Gravado"},
    {"092", "Ajuste en Vales de ropa Gravado"},
    {"093", "Ajuste en Ayuda para renta Gravado"},
    {"094", "Ajuste en Ayuda para artículos escolares Gravado"},
    {"095", "Ajuste en Ayuda para anteojos Gravado"},
    {"096", "Ajuste en Ayuda para transporte Gravado"},
    {"097", "Ajuste en Ayuda para gastos de funeral Gravado"},
    {"098", "Ajuste a ingresos asimilados a salarios gravados"},
    {"099", "Ajuste a ingresos por sueldos y salarios gravados"},
    {"100", "Ajuste en Viáticos exentos"},
    {"101", "ISR Retenido de ejercicio anterior"},
    {"102", "Ajuste a pagos por gratificaciones, primas, compensaciones, recompensas u otros a extrabajadores derivados de jubilación en parcialidades, gravados"},
    {"103", "Ajuste a pagos que se realicen a extrabajadores que obtengan una jubilación en parcialidades derivados de la ejecución de una resolución judicial o de un laudo gravados"},
    {"104", "Ajuste a pagos que se realicen a extrabajadores que obtengan una jubilación en parcialidades derivados de la ejecución de una resolución judicial o de un laudo exentos"},
    {"105", "Ajuste a pagos que se realicen a extrabajadores que obtengan una jubilación en una sola exhibición derivados de la ejecución de una resolución judicial o de un laudo gravados"},
    {"106", "Ajuste a pagos que se realicen a extrabajadores que obtengan una jubilación en una sola exhibición derivados de la ejecución de una resolución judicial o de un laudo exentos"},
    {"107", "Ajuste al Subsidio Causado"},
};

// A single row, used only by efos_label and built without a code prefix, so the code "100" shows
// as the description alone.
const Row k_c_efos[] = {{"100", "Se encontro en el listado de EFOS"}};

}  // namespace

// Function-local statics: built once, thread-safe initialisation, read-only after.
#define DOVREL_CATALOG(name, prefix)                  \
    const Catalog& name() {                           \
        static const Catalog table(k_##name, prefix); \
        return table;                                 \
    }

// Each line below defines a function of the catalog's name. On its first call, that function
// builds a function-local static Catalog from the table k_<name> and the given prefix flag. Every
// later call returns the same object. The first sixteen catalogs show "code description" labels.
// The nómina catalogs (percepciones, deducciones, otrospagos) and c_efos show the description
// alone. Because the statics are built lazily, a catalog that is never asked for is never built,
// and the returned references stay valid until the program exits.
DOVREL_CATALOG(c_TipoRelacion, true)
DOVREL_CATALOG(c_UsoCFDI, true)
DOVREL_CATALOG(c_FormaPago, true)
DOVREL_CATALOG(c_Exportacion, true)
DOVREL_CATALOG(c_RegimenFiscal, true)
DOVREL_CATALOG(c_Periodicidad, true)
DOVREL_CATALOG(c_Meses, true)
DOVREL_CATALOG(c_objetoImpuesto, true)
DOVREL_CATALOG(c_RiesgoPuesto, true)
DOVREL_CATALOG(c_TipoContrato, true)
DOVREL_CATALOG(c_TipoRegimen, true)
DOVREL_CATALOG(c_TipoJornada, true)
DOVREL_CATALOG(c_PeriodicidadPago, true)
DOVREL_CATALOG(c_Combustible, true)
DOVREL_CATALOG(c_retencion, true)
DOVREL_CATALOG(c_pago, true)
DOVREL_CATALOG(c_percepciones, false)
DOVREL_CATALOG(c_deducciones, false)
DOVREL_CATALOG(c_otrospagos, false)
DOVREL_CATALOG(c_efos, false)

#undef DOVREL_CATALOG

const Catalog* c_nomina(std::string_view kind_attribute) {
    // Picks the nómina catalog from the attribute that names the kind of line. The comparison is
    // exact and case-sensitive, so "TipoPercepcion" gives c_percepciones, while "tipopercepcion"
    // or any other name falls through to nullptr.
    if (kind_attribute == "TipoPercepcion") return &c_percepciones();
    // Deductions use c_deducciones, which is built without a code prefix, like the other two
    // nómina catalogs.
    if (kind_attribute == "TipoDeduccion") return &c_deducciones();
    // Other payments map to c_otrospagos; this is the last attribute name recognised.
    if (kind_attribute == "TipoOtroPago") return &c_otrospagos();
    // Callers must check for null: an unrecognised attribute gives no catalog rather than an
    // error.
    return nullptr;
}

// Turns a tax code into a tax name. The text is read as a base-10 integer, so "1", "001" and " +01
// " all name ISR. A null code leaves value at 0 and gives "Impuesto" without any parsing.
std::string c_impuesto(const std::string* code) {
    // Starting from 0 makes the null-code case reach the switch's default branch.
    long long value = 0;
    // Only a present code is parsed and checked; an absent one is not treated as an error.
    if (code) {
        // A view over the caller's string lets the trimming below shrink the range without copying
        // or changing *code.
        std::string_view s(*code);
        // Only space, tab, line feed and carriage return count as blanks. Any other whitespace
        // character is left in place and then fails the full-match check below.
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        // std::from_chars does not accept a leading '+', so one plus sign is removed here. "+2"
        // then parses as 2, while "++2" still fails. A minus sign is left for from_chars, so "-1"
        // parses as -1 and maps to "Impuesto".
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        // from_chars reads base 10 without locale rules. It sets ec to invalid_argument when no
        // digit starts the text and to result_out_of_range when the number does not fit in long
        // long.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // Three cases are refused. An empty or all-blank code is refused because from_chars would
        // report an error on it anyway, and s.empty() states that first. A parse error or overflow
        // is refused. Trailing characters are refused because end stops short: "2x" parses as 2,
        // but end points at 'x'. Each case is reported through DOVREL_READ_ERROR, with the
        // original untrimmed code in the message.
        if (s.empty() || ec != std::errc() || end != s.data() + s.size())
            DOVREL_READ_ERROR("la clave de impuesto '" + *code + "' no es un número");
    }
    // Only the exact values 1, 2 and 3 have names. Any other number that parses, such as 0, 4 or
    // -1, gives the generic "Impuesto".
    switch (value) {
        // Code 1, written as "1", "01" or "001", is ISR.
        case 1: return "ISR";
        // Code 2 is IVA; for example " 002 " trims to "002", parses to 2 and lands here.
        case 2: return "IVA";
        // Code 3 is IEPS.
        case 3: return "IEPS";
        // Every other parsed value, and the null-code value 0, takes this generic name instead of
        // an error.
        default: return "Impuesto";
    }
}

// Labels an EFOS result cell. Only a text cell is looked up; anything else gives a
// default-constructed Cell. The text "100" gives "Se encontro en el listado de EFOS". Any other
// text goes to label_or_null and gives whatever that returns for a code with no row.
Cell efos_label(const Cell& result_code) {
    // A non-text cell, whether a number or an empty cell, is never converted to text for the
    // lookup. So a numeric 100 does not match the text code "100".
    if (!result_code.is_text()) return Cell();
    // The text is copied into a local std::string because label_or_null takes a pointer to a
    // std::string; the copy lives only until the call returns.
    const std::string code(result_code.text());
    // label_or_null is used rather than label_or_code, so an unknown result code never shows as
    // its raw text.
    return label_or_null(c_efos(), &code);
}

}  // namespace dovrel
