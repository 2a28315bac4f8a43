// The essay screen: up to eight lines about the applicant, ended by the first empty one,
// then the alias initials that name the report file.
#include "console/console.hpp"
#include "console/screen_image.hpp"
#include "forms/forms.hpp"
#include "images/images.hpp"

namespace darerod {
namespace {

constexpr int kEssayColumn = 23;
constexpr int kFirstEssayRow = 9;
constexpr int kInitialsColumn = 52, kInitialsRow = 18;

}  // namespace

void ask_essay_and_initials() {
    ApplicationRecord& record = application_record();
    bool ended = false;
    decode_screen_image(kEssayImage, kFormStartCell);
    for (int line = 0; line < kEssayLines; ++line) {
        Text& text = record.essay[line];
        // Below an empty line nothing is asked, and lines from an earlier application go.
        if (ended) {
            text.clear();
            continue;
        }
        goto_xy(kEssayColumn, kFirstEssayRow + line);
        edit_field(text, kEssayLineLength);
        if (text.empty()) ended = true;
    }
    goto_xy(kInitialsColumn, kInitialsRow);
    edit_field(record.initials, kInitialsLength);
}

}  // namespace darerod
