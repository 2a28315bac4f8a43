// The applicant's answers: one record for the whole run, filled by the forms and the essay
// screen and read by the report.
#pragma once

#include <cstdint>

#include "console/text.hpp"

namespace darerod {

// The kinds of application; the same numbers as the menu entries that start them.
enum ApplicationKind : std::uint8_t {
    kArtistApplication = 1,
    kCoderApplication = 2,
    kCourierApplication = 3,
};

constexpr int kEssayLines = 8;
constexpr int kEssayLineLength = 35;
constexpr int kInitialsLength = 3;

struct ApplicationRecord {
    Text handle;              // 27, all forms
    Text real_name;           // 24, all forms
    Text voice_number;        // 12, all forms
    Text age;                 // 2, all forms
    Text country;             // 26, all forms
    Text city_state;          // 22, all forms
    Text affiliations;        // 19, all forms
    Text art_type;            // 8, artist form
    Text original_art;        // 12, artist form
    Text languages;           // 24, coder form
    Text years_coding;        // 21, coder form
    Text pays_ld_calls;       // 9, courier form
    Text courier_frequency;   // 7, courier form
    Text modem_type;          // 23, all forms
    Text computer_type;       // 20, all forms
    Text years_modeming;      // 19, all forms
    Text essay[kEssayLines];  // lines of up to 35, the essay screen
    Text initials;            // 3, the essay screen; names the report file
};

// The one application record of the program.
ApplicationRecord& application_record();

// How the last form ended, for the menu loop to read once before the essay.
struct FormState {
    bool abort_flag;  // set by the field editor on Esc, cleared when a form starts
};

// The one form state of the program.
FormState& form_state();

}  // namespace darerod
