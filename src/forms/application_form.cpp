// The three application forms: each is laid over the menu picture and asks its twelve
// questions in the dotted fields of its picture, in order, until the applicant leaves.
#include "console/console.hpp"
#include "console/screen_image.hpp"
#include "forms/forms.hpp"
#include "images/images.hpp"

namespace darerod {
namespace {

ApplicationRecord g_application_record;
FormState g_form_state;

struct FormField {
    int row;                        // screen row of the placeholder
    int column;                     // its first dot, where the cursor goes
    int length;                     // its dots: the most the field takes
    Text ApplicationRecord::*text;  // where the answer goes
};

using R = ApplicationRecord;

// clang-format off
constexpr FormField kPersonalFields[] = {
    /* row col len  field             */
    {   8, 30, 27, &R::handle        },
    {   9, 33, 24, &R::real_name     },
    {  10, 36, 12, &R::voice_number  },
    {  10, 55,  2, &R::age           },
    {  11, 31, 26, &R::country       },
    {  12, 35, 22, &R::city_state    },
    {  13, 38, 19, &R::affiliations  },
};
constexpr FormField kArtistFields[] = {
    {  14, 49,  8, &R::art_type      },
    {  15, 45, 12, &R::original_art  },
};
constexpr FormField kCoderFields[] = {
    {  14, 33, 24, &R::languages     },
    {  15, 36, 21, &R::years_coding  },
};
constexpr FormField kCourierFields[] = {
    {  14, 48,  9, &R::pays_ld_calls     },
    {  15, 50,  7, &R::courier_frequency },
};
constexpr FormField kSystemFields[] = {
    {  16, 34, 23, &R::modem_type     },
    {  17, 37, 20, &R::computer_type  },
    {  18, 38, 19, &R::years_modeming },
};
// clang-format on

constexpr int kAnswerGreen = 2;

// Asks the fields in order; stops after the field in which Esc came.
template <std::size_t N>
void ask_fields(const FormField (&fields)[N]) {
    for (const FormField& f : fields) {
        goto_xy(f.column, f.row);
        edit_field(g_application_record.*f.text, f.length);
        if (g_form_state.abort_flag) return;
    }
}

}  // namespace

ApplicationRecord& application_record() {
    return g_application_record;
}

FormState& form_state() {
    return g_form_state;
}

void ask_personal_fields() {
    ask_fields(kPersonalFields);
}
void ask_system_fields() {
    ask_fields(kSystemFields);
}

void run_application_form(ApplicationKind kind) {
    FormState& m = g_form_state;
    m.abort_flag = false;
    const ScreenImage& image = kind == kArtistApplication  ? kArtistFormImage
                               : kind == kCoderApplication ? kCoderFormImage
                                                           : kCourierFormImage;
    decode_screen_image(image, kFormStartCell);
    set_text_color(kAnswerGreen);
    ask_personal_fields();
    if (m.abort_flag) return;
    if (kind == kArtistApplication)
        ask_fields(kArtistFields);
    else if (kind == kCoderApplication)
        ask_fields(kCoderFields);
    else
        ask_fields(kCourierFields);
    if (m.abort_flag) return;
    ask_system_fields();
}

}  // namespace darerod
