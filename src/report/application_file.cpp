// The report writer: a double-framed heading with the date, a framed list of the twelve
// answers, and the essay under its own small frame. Every line ends with 13 10.
#include "report/application_file.hpp"

#include <string_view>

#include "console/console.hpp"
#include "console/file.hpp"
#include "forms/application_record.hpp"

namespace darerod {

// clang-format off
const char* const month_abbreviations[12] = {
    "Jan.", "Feb.", "Mar.", "Apr.", "May ", "June",
    "July", "Aug.", "Sep.", "Oct.", "Nov.", "Dec",
};
// clang-format on

namespace {

// Code page 437 box characters.
constexpr char kDoubleTopLeft[] = "\xC9";      // ╔
constexpr char kDoubleTopRight[] = "\xBB";     // ╗
constexpr char kDoubleBottomLeft[] = "\xC8";   // ╚
constexpr char kDoubleBottomRight[] = "\xBC";  // ╝
constexpr char kDoubleHorizontal = '\xCD';     // ═
constexpr char kTopLeft[] = "\xDA";            // ┌
constexpr char kTopRight[] = "\xBF";           // ┐
constexpr char kBottomLeft[] = "\xC0";         // └
constexpr char kBottomRight[] = "\xD9";        // ┘
constexpr char kHorizontal = '\xC4';           // ─
constexpr char kVertical[] = "\xB3";           // │

constexpr int kFrameInside = 76;
constexpr int kAnswerWidth = 44;
constexpr int kEssayIndent = 12;
constexpr int kEssayWidth = 64;

struct KindText {
    const char* file_suffix;
    const char* heading_prefix;
    const char* heading_suffix;
};

// The heading's title and the author tags "Ωk" (234 107) and "¥k" (157 107).
// clang-format off
constexpr KindText kKindTexts[] = {
    /* artist  */ {"-ansi.app", "\xBA DaRERod Version 1.00   - Artist Application -   ",
                   "  [ \xEAk & \x9Dk ] \xBA"},
    /* coder   */ {"-code.app", "\xBA DaRERod Version 1.00   - Coder Application -   ",
                   "  [ \xEAk & \x9Dk ]  \xBA"},
    /* courier */ {"-cour.app", "\xBA DaRERod Version 1.00  - Courier Application -  ",
                   "  [ \xEAk & \x9Dk ]  \xBA"},
};
// clang-format on

struct QuestionLine {
    const char* label;              // 33 characters
    Text ApplicationRecord::*text;  // the answer
};

using R = ApplicationRecord;

// clang-format off
constexpr QuestionLine kPersonalLines[] = {
    {"\xB3   Handle ..................... ",        &R::handle},
    {"\xB3   Real Name .................. ",        &R::real_name},
    {"\xB3   Voice Number ............... ",        &R::voice_number},
    {"\xB3   Age ........................ ",        &R::age},
    {"\xB3   Country .................... ",        &R::country},
    {"\xB3   City, State ................ ",        &R::city_state},
    {"\xB3   Affiliations ............... ",        &R::affiliations},
};
constexpr QuestionLine kKindLines[3][2] = {
    {{"\xB3   Art Type ................... ",       &R::art_type},
     {"\xB3   Original Art ............... ",       &R::original_art}},
    {{"\xB3   Languages .................. ",       &R::languages},
     {"\xB3   Years Coding ............... ",       &R::years_coding}},
    {{"\xB3   Pay for LD Calls ........... ",       &R::pays_ld_calls},
     {"\xB3   Times will courier/week .... ",       &R::courier_frequency}},
};
constexpr QuestionLine kSystemLines[] = {
    {"\xB3   Modem Type ................. ",        &R::modem_type},
    {"\xB3   Computer Type .............. ",        &R::computer_type},
    {"\xB3   Years Modeming ............. ",        &R::years_modeming},
};
constexpr const char* kEssayHeading[] = {
    "\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xBF",  // ┌───────┐
    "\xB3 Essay \xB3",                       // │ Essay │
    "\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9",  // └───────┘
};
// clang-format on

constexpr int kEssayHeadingLeft = 33, kEssayHeadingRight = 34;  // spaces on either side

void write_repeated(OutputFile& file, char c, int count) {
    for (int i = 0; i < count; ++i)
        file_write(file, std::string_view(&c, 1));
}

void write_frame_line(OutputFile& file, const char* left, char fill, const char* right) {
    file_write(file, left);
    write_repeated(file, fill, kFrameInside);
    file_write(file, right);
    file_write_line_end(file);
}

// Text, then spaces up to `width` (none when the text is as wide or wider).
void write_padded(OutputFile& file, const Text& text, int width) {
    file_write(file, text.bytes());
    write_repeated(file, ' ', width - text.size());
}

void write_question(OutputFile& file, const QuestionLine& line) {
    file_write(file, line.label);
    write_padded(file, application_record().*line.text, kAnswerWidth);
    file_write(file, kVertical);
    file_write_line_end(file);
}

void write_heading(OutputFile& file, const KindText& kind) {
    write_frame_line(file, kDoubleTopLeft, kDoubleHorizontal, kDoubleTopRight);
    file_write(file, kind.heading_prefix);
    file_write(file, format_application_date(get_date()).bytes());
    file_write(file, kind.heading_suffix);
    file_write_line_end(file);
    write_frame_line(file, kDoubleBottomLeft, kDoubleHorizontal, kDoubleBottomRight);
}

void write_essay(OutputFile& file) {
    for (const char* heading : kEssayHeading) {
        file_write(file, kVertical);
        write_repeated(file, ' ', kEssayHeadingLeft);
        file_write(file, heading);
        write_repeated(file, ' ', kEssayHeadingRight);
        file_write(file, kVertical);
        file_write_line_end(file);
    }
    for (const Text& line : application_record().essay) {
        if (line.empty()) continue;
        file_write(file, kVertical);
        write_repeated(file, ' ', kEssayIndent);
        write_padded(file, line, kEssayWidth);
        file_write(file, kVertical);
        file_write_line_end(file);
    }
}

void append_number(Text& text, int n) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && count < 12);
    while (count > 0)
        text.push_back(static_cast<std::uint8_t>(digits[--count]));
}

void append(Text& text, std::string_view bytes) {
    for (char c : bytes)
        text.push_back(static_cast<std::uint8_t>(c));
}

}  // namespace

Text format_application_date(Date date) {
    Text text;
    const int month = date.month >= 1 && date.month <= 12 ? date.month : 1;
    append(text, month_abbreviations[month - 1]);
    append(text, " ");
    append_number(text, date.day);
    append(text, ", ");
    append_number(text, date.year);
    return text;
}

void write_application_file(ApplicationKind kind) {
    const KindText& texts = kKindTexts[kind - 1];
    Text name = application_record().initials;
    append(name, texts.file_suffix);

    OutputFile file;
    file_create(file, name.view());
    write_heading(file, texts);
    write_frame_line(file, kTopLeft, kHorizontal, kTopRight);
    for (const QuestionLine& line : kPersonalLines)
        write_question(file, line);
    for (const QuestionLine& line : kKindLines[kind - 1])
        write_question(file, line);
    for (const QuestionLine& line : kSystemLines)
        write_question(file, line);
    write_essay(file);
    write_frame_line(file, kBottomLeft, kHorizontal, kBottomRight);
    file_close(file);
}

}  // namespace darerod
