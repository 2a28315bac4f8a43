// The application forms: the field editor, the three forms and the essay screen.
#pragma once

#include "console/text.hpp"
#include "forms/application_record.hpp"

namespace darerod {

// Every form and the essay picture stand with their top-left cell at column 15, row 2.
constexpr int kFormStartCell = (2 - 1) * 80 + (15 - 1);

// Lets the applicant type into the dotted field at the cursor, up to max_len bytes.
// Esc sets FormState::abort_flag; the editor never clears it.
void edit_field(Text& value, int max_len);

// Draws the form of `kind` over the menu and asks its twelve questions, until Esc.
void run_application_form(ApplicationKind kind);
void ask_personal_fields();
void ask_system_fields();

// The essay of up to eight lines, then the initials.
void ask_essay_and_initials();

}  // namespace darerod
