// refdata/tipo_cambio.h
//
// The DOF exchange-rate table from Banco de México's page.
#pragma once

#include "reports/report_table.h"

namespace dovrel {

//! Fetches and parses the exchange-rate page (setting tc_website). Never
//! throws: any failure logs "Sin internet." and returns an empty table.
ReportTable tipo_cambio();

}  // namespace dovrel
