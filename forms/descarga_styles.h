// forms/descarga_styles.h
//
// The three styles only the mass-download forms use, beside the shared
// catalogue of forms/styles.h.
#pragma once

namespace dovrel::styles {

//! QComboBox: the request form's choices.
extern const char* const combo_box;
//! QDateEdit with its calendar pop-up: the request period.
extern const char* const date_edit;
//! QListWidget: the verification form's request list.
extern const char* const request_list;

}  // namespace dovrel::styles
