// The field editor: typing over a row of dots, Backspace to take back, Enter to finish,
// Esc to leave the form. It echoes in whatever colours the caller set.
#include "console/console.hpp"
#include "console/keys.hpp"
#include "forms/forms.hpp"

namespace darerod {
namespace {

constexpr std::uint8_t kDot = '.';

// One column back on the cursor's row, the dot restored, and the cursor left on it.
void restore_dot(Text& value) {
    goto_xy(where_x() - 1, where_y());
    put_char(kDot);
    goto_xy(where_x() - 1, where_y());
    value.pop_back();
}

enum class FullFieldEnd { kBackspace, kDone };

// Bytes such as 7 count without moving the cursor, so neither the column nor the count alone
// says there is something to take back: Backspace needs both, or it would step left of the
// field over the label and let the count fall below zero, making room for too many bytes.
bool can_take_back(int count, int start_column) {
    return count > 0 && where_x() != start_column;
}

// A full field takes only Backspace, Enter and Esc. Any other key is refused with the bell
// and never echoed, so the field and the value keep what they show.
FullFieldEnd wait_in_full_field(Text& value, int count, int start_column) {
    for (;;) {
        const std::uint8_t key = read_key();
        if (key == kKeyBackspace) {
            if (!can_take_back(count, start_column)) continue;
            restore_dot(value);
            return FullFieldEnd::kBackspace;
        }
        if (key == kKeyEnter) return FullFieldEnd::kDone;
        if (key == kKeyEsc) {
            form_state().abort_flag = true;
            return FullFieldEnd::kDone;
        }
        put_char(kBellByte);
    }
}

}  // namespace

void edit_field(Text& value, int max_len) {
    const int start_column = where_x();
    value.clear();
    int count = 0;
    while (count < max_len) {
        const std::uint8_t key = read_key();
        if (key == kKeyEsc) {
            form_state().abort_flag = true;
            return;
        }
        if (key == kKeyEnter) return;
        if (key == kKeyBackspace) {
            if (can_take_back(count, start_column)) {
                --count;
                restore_dot(value);
            }
            continue;
        }
        put_char(key);
        value.push_back(key);
        if (++count == max_len) {
            if (wait_in_full_field(value, count, start_column) == FullFieldEnd::kDone) return;
            --count;
        }
    }
}

}  // namespace darerod
