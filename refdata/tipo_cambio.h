// refdata/tipo_cambio.h
//
// The DOF exchange-rate table from Banco de México's page.
#pragma once

#include <string>

#include "reports/report_table.h"

namespace dovrel {

//! Fetches and parses the exchange-rate page (setting tc_website, time limit
//! dof_timeout_s). Never throws: any failure logs "Sin internet." and returns
//! an empty table.
ReportTable tipo_cambio();

//! Reads the exchange-rate table out of the page's HTML (charset as the
//! response declared it, or empty). Throws std::runtime_error when the page
//! has no usable table.
ReportTable tipo_cambio_from_html(const std::string& html, const std::string& charset = {});

}  // namespace dovrel
