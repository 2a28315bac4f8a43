// The field editor: typing, Backspace on the cursor's column, Enter, Esc, a full field, and
// the bytes that act on the console while they count.
#include <gtest/gtest.h>

#include <string>

#include "console/virtual_device.hpp"
#include "forms/forms.hpp"

namespace darerod {
namespace {

constexpr int kX = 10, kY = 5;

struct EditResult {
    Text value;
    bool aborted;
    std::string screen;  // the row from kX on, 12 cells
    char bracket;        // the cell left of the field, "[" unless something wrote over it
    int cursor_x, cursor_y;
    int bells;
    std::size_t keys_left;
};

EditResult edit(std::string_view keys, int max_len, Text start = Text("old"), bool abort = false) {
    VirtualDevice device;
    device.type(keys);
    EditResult r{};
    r.value = start;
    run_on(device, [&] {
        goto_xy(kX - 1, kY);
        put_text("[............");
        goto_xy(kX, kY);
        set_text_color(2);
        form_state().abort_flag = abort;
        edit_field(r.value, max_len);
    });
    r.aborted = form_state().abort_flag;
    for (int x = kX; x < kX + 12; ++x)
        r.screen +=
            static_cast<char>(console().cells[static_cast<std::size_t>(cell_index(x, kY))].ch);
    r.bracket =
        static_cast<char>(console().cells[static_cast<std::size_t>(cell_index(kX - 1, kY))].ch);
    r.cursor_x = where_x();
    r.cursor_y = where_y();
    r.bells = device.bells();
    r.keys_left = device.keys_left();
    return r;
}

TEST(FieldEditor, EditsAsTheApplicantTypes) {
    struct Case {
        std::string keys;
        int max_len;
        std::string value;
        bool aborted;
        std::string screen;
        int cursor_x;
        const char* why;
    };
    const std::string dots(12, '.');
    const Case cases[] = {
        {"\r", 5, "", false, dots, 10, "Enter on an empty field"},
        {"ab\r", 5, "ab", false, "ab" + dots.substr(2), 12, "Enter after two"},
        {"abc\b", 3, "ab", false, "ab" + dots.substr(2), 12, "full, then Backspace restores a dot"},
        {"abc\bd\r", 3, "abd", false, "abd" + dots.substr(3), 13, "then d fills it again"},
        {"\b\bx\r", 5, "x", false, "x" + dots.substr(1), 11, "Backspace at the start does nothing"},
        {"ab\x1b", 5, "ab", true, "ab" + dots.substr(2), 12, "Esc keeps what was typed"},
        {"\x1b", 5, "", true, dots, 10, "Esc at once leaves an empty value"},
        {"abcz\r", 3, "abc", false, "abc" + dots.substr(3), 13, "a full field refuses more"},
        {"abc\x1b", 3, "abc", true, "abc" + dots.substr(3), 13, "Esc in a full field"},
        {std::string("\0H\r", 3), 5, std::string("\0H", 2), false,
         std::string("\0H", 2) + dots.substr(2), 12, "an arrow key enters its two bytes"},
        {"a\x07"
         "b\r",
         5,
         "a\x07"
         "b",
         false, "ab" + dots.substr(2), 12,
         "the bell counts and enters the value without moving the cursor"},
        {"a\x07"
         "b",
         3,
         "a\x07"
         "b",
         false, "ab" + dots.substr(2), 12, "and fills the field"},
        {"\x07\b\r", 5, "\x07", false, dots, 10, "Backspace tests the column, not the count"},
        {"\x07\x07\b\b\babc\r", 2, "\x07\x07", false, dots, 10,
         "bells fill the field; Backspace at the start column neither leaves the field nor "
         "makes room for more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const EditResult r = edit(c.keys, c.max_len);
        EXPECT_EQ(r.value, Text(c.value));
        EXPECT_EQ(r.aborted, c.aborted);
        EXPECT_EQ(r.screen, c.screen);
        EXPECT_EQ(r.cursor_x, c.cursor_x);
        EXPECT_EQ(r.cursor_y, kY);
        EXPECT_EQ(r.bracket, '[') << "nothing is written left of the field";
    }
}

TEST(FieldEditor, RefusedKeysInAFullFieldRingTheBell) {
    const EditResult r = edit("abxy\r", 2);
    EXPECT_EQ(r.value, Text("ab"));
    EXPECT_EQ(r.bells, 2);
    EXPECT_EQ(r.screen.substr(0, 3), "ab.") << "nothing echoed over the field";
}

TEST(FieldEditor, LineFeedStepsTheCursorDownARowAndCounts) {
    const EditResult r = edit("a\nb\r", 5);
    EXPECT_EQ(r.value, Text("a\nb"));
    EXPECT_EQ(console().cells[static_cast<std::size_t>(cell_index(11, kY + 1))].ch, 'b');
    EXPECT_EQ(r.cursor_x, 12);
    EXPECT_EQ(r.cursor_y, kY + 1);
}

TEST(FieldEditor, NoRoomReturnsAtOnceWithoutReadingAKey) {
    for (int max_len : {0, -1, -32768}) {
        SCOPED_TRACE(max_len);
        const EditResult r = edit("k", max_len);
        EXPECT_TRUE(r.value.empty());
        EXPECT_EQ(r.keys_left, 1u);
        EXPECT_FALSE(r.aborted);
    }
}

TEST(FieldEditor, NeverClearsTheAbortFlag) {
    const EditResult r = edit("ok\r", 5, Text(), true);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.value, Text("ok"));
}

}  // namespace
}  // namespace darerod
