// The application file: the framed code page 437 report of one application, written to a
// file named after the applicant's initials in the current directory.
#pragma once

#include "console/device.hpp"
#include "console/text.hpp"
#include "forms/application_record.hpp"

namespace darerod {

// "Jan." ... "Dec": eleven of four characters ("May " ends with a space), "Dec" of three.
extern const char* const month_abbreviations[12];

// The month's text, a space, the day, ", " and the year: "Nov. 15, 1994", "Dec 5, 1994".
Text format_application_date(Date date);

// Writes the report of the application just filled in; draws nothing.
void write_application_file(ApplicationKind kind);

}  // namespace darerod
