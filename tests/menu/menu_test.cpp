// The menu loop and the face's reactions, through the whole program on the virtual device:
// the start screen, every menu key, keys typed faster than frames, the author tags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "console/screen_image.hpp"
#include "forms/application_record.hpp"
#include "images/images.hpp"
#include "support/menu_run.hpp"

namespace darerod {
namespace {

constexpr int kFrameMs = 125;

std::string key_bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

struct Pupils {
    int lx, ly;
    std::uint8_t left;
    int rx, ry;
    std::uint8_t right;
};

void expect_pupils(const MenuRun& run, int shot, const Pupils& p) {
    EXPECT_EQ(run.at(shot, p.lx, p.ly), (Cell{p.left, 0x0F}));
    EXPECT_EQ(run.at(shot, p.rx, p.ry), (Cell{p.right, 0x0F}));
    const MenuState& m = run.menu(shot);
    EXPECT_EQ(m.left_pupil_x, p.lx);
    EXPECT_EQ(m.left_pupil_y, p.ly);
    EXPECT_EQ(m.right_pupil_x, p.rx);
    EXPECT_EQ(m.right_pupil_y, p.ry);
}

std::string label_at(const MenuRun& run, int shot, int item) {
    std::string s;
    for (int x = 53; x <= 69; ++x)
        s += static_cast<char>(run.at(shot, x, 2 * item + 9).ch);
    return s;
}

TEST(Menu, StartsWithEntryOneHighlightedAndTheEyesOnIt) {
    MenuRun run;
    run_menu(run, kFrameMs - 1);
    ASSERT_TRUE(run.outcome.stopped);
    ASSERT_EQ(run.shots.size(), 1u);
    const char* labels[] = {" Apply (Artist)  ", " Apply (Coder)   ", " Apply (Courier) ",
                            " EXiT DaRErod    "};
    for (int item = 1; item <= 4; ++item) {
        SCOPED_TRACE(item);
        EXPECT_EQ(label_at(run, 1, item), labels[item - 1]);
        for (int x = 53; x <= 69; ++x)
            ASSERT_EQ(run.at(1, x, 2 * item + 9).attr, item == 1 ? 0x40 : 0x07);
    }
    expect_pupils(run, 1, {32, 10, 223, 38, 10, 223});
    EXPECT_EQ(run.menu(1).last_key, 'X');
}

TEST(Menu, KeysMoveTheSelectionAndTurnTheFace) {
    struct Case {
        std::string keys;
        int selected;
        int gaze;
        Pupils pupils;
        const char* why;
    };
    const Pupils look[] = {
        {32, 10, 223, 38, 10, 223}, {32, 11, 220, 38, 11, 220}, {32, 11, 223, 38, 11, 223},
        {32, 12, 220, 38, 12, 220}, {30, 9, 223, 37, 10, 220},
    };
    const Case cases[] = {
        {key_bytes({0, 80}), 2, 1, look[1], "down arrow"},
        {"P", 2, 1, look[1], "the letter P is byte 80 as well"},
        {key_bytes({0, 80, 0, 80}), 3, 2, look[2], "down twice"},
        {key_bytes({0, 80, 0, 80, 0, 80, 0, 80}), 4, 3, look[3], "down stops at entry 4"},
        {key_bytes({0, 72}), 1, 0, look[0], "up on entry 1 keeps it"},
        {key_bytes({0, 80, 0, 72}), 1, 0, look[0], "down then up"},
        {"PH", 1, 0, look[0], "the letter H is byte 72"},
        {"x", 1, 4, look[4], "any other key puzzles the face"},
        {key_bytes({0, 59}), 1, 4, look[4], "the scan code of another key too"},
        {key_bytes({'x', 0, 80}), 2, 1, look[1], "the next arrow ends the puzzled look"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MenuRun run;
        run.device.type(c.keys);
        run_menu(run, 20 * kFrameMs);
        ASSERT_TRUE(run.outcome.stopped);
        const int last = 20;
        EXPECT_EQ(run.menu(last).selected_item, c.selected);
        EXPECT_EQ(run.menu(last).gaze, c.gaze);
        expect_pupils(run, last, c.pupils);
        for (int item = 1; item <= 4; ++item)
            EXPECT_EQ(run.at(last, 53, 2 * item + 9).attr, item == c.selected ? 0x40 : 0x07);
        // The white of the eye is whole again wherever a pupil was before.
        for (const Pupils& p : look) {
            if (p.lx != c.pupils.lx || p.ly != c.pupils.ly) {
                EXPECT_EQ(run.at(last, p.lx, p.ly), (Cell{219, 0x0F}));
            }
            if (p.rx != c.pupils.rx || p.ry != c.pupils.ry) {
                EXPECT_EQ(run.at(last, p.rx, p.ry), (Cell{219, 0x0F}));
            }
        }
    }
}

TEST(Menu, KeysTypedFasterThanFramesAreTakenOnePerFrame) {
    MenuRun run;
    run.device.type("PPP");
    run_menu(run, 4 * kFrameMs - 1);
    for (int frame = 1; frame <= 3; ++frame)
        EXPECT_EQ(run.menu(frame).selected_item, frame + 1);
    EXPECT_EQ(run.device.keys_left(), 0u);
}

// A held key: the menu's keyboard buffer keeps 15 keys and drops the rest with one bell, so
// letting go stops the menu within 15 frames. Alternating Down and Up (as the letters P and H)
// makes every key that acts visible as a change of the selection.
TEST(Menu, AHeldKeyLeavesAtMostFifteenKeysToAct) {
    MenuRun run;
    std::string keys;
    for (int i = 0; i < 50; ++i)
        keys += "PH";
    run.device.type_at(0, keys);
    run_menu(run, 40 * kFrameMs - 1);
    int changes = 0;
    for (int frame = 1; frame < 40; ++frame)
        if (run.menu(frame).selected_item != (frame == 1 ? 1 : run.menu(frame - 1).selected_item))
            ++changes;
    EXPECT_EQ(changes, 15);
    EXPECT_EQ(run.device.keys_left(), 0u);
    EXPECT_EQ(run.device.bells(), 1) << "one bell for the keys dropped at once";
}

TEST(Menu, AFieldTakesAPasteWholeWhereTheMenuWouldNot) {
    MenuRun run;
    run.device.type("\r");
    run.device.type_at(2000, std::string(27, 'a') + "\x1b\x1b");
    run_menu(run, 3000);
    EXPECT_EQ(application_record().handle.view(), std::string(27, 'a'));
}

TEST(Menu, PuzzledMouthShowsOnlyUntilTheNextClosedMouth) {
    MenuRun run;
    run.device.type("x");
    run_menu(run, 1);
    // Frame 1 reads the key and then draws a closed mouth (frames 1-17 do), covering (29, 17).
    EXPECT_EQ(run.at(1, 29, 17), (Cell{219, 0x06}));
}

TEST(Menu, EnterMouthStaysThroughThePauseAndNoAnimationFrameRuns) {
    MenuRun run;
    run.device.type(key_bytes({0, 80, 0, 80, 0, 80, 13}));
    run_menu(run, 60 * kFrameMs);
    ASSERT_TRUE(run.outcome.ended);
    EXPECT_EQ(run.outcome.ended->status, 0);
    // Frames 1-3 move down and pause; frame 4 reads Enter: no frame pause, the 500 ms one.
    const auto& pauses = run.device.pauses();
    ASSERT_GE(pauses.size(), 4u);
    EXPECT_EQ(pauses[3].length_ms, 500);
    EXPECT_EQ(run.at(4, 29, 17), (Cell{219, 0x06}));
    EXPECT_EQ(run.at(4, 28, 16), (Cell{220, 0x06}));
    EXPECT_EQ(run.at(4, 29, 16), (Cell{223, 0x06}));
    for (int x = 30; x <= 33; ++x)
        EXPECT_EQ(run.at(4, x, 17), (Cell{220, 0x06}));
    EXPECT_EQ(pauses[4].length_ms, 50) << "then the closing sequence, without a form";
}

TEST(Menu, EscIsPuzzledThenAnimatesOnceThenEnds) {
    MenuRun run;
    run.device.type_at(3 * kFrameMs, "\x1b");
    run_menu(run, 100 * kFrameMs);
    ASSERT_TRUE(run.outcome.ended);
    EXPECT_EQ(run.outcome.ended->status, 0);
    const auto& pauses = run.device.pauses();
    ASSERT_GE(pauses.size(), 5u);
    EXPECT_EQ(pauses[3].length_ms, 125) << "the Esc frame animates";
    EXPECT_EQ(run.menu(4).gaze, kGazePuzzled);
    EXPECT_EQ(pauses[4].length_ms, 50) << "then the wipe begins";
}

TEST(Menu, ScanCodesOf13And27ActAsEnterAndEsc) {
    struct Case {
        std::string keys;
        int first_closing_pause;
        const char* why;
    };
    const Case cases[] = {
        {key_bytes({0, 80, 0, 80, 0, 80, 0, 13}), 4, "scan code 13 is Enter: on entry 4 it exits"},
        {key_bytes({0, 27}), 1, "scan code 27 is Esc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MenuRun run;
        run.device.type(c.keys);
        run_menu(run, 100 * kFrameMs);
        ASSERT_TRUE(run.outcome.ended);
        EXPECT_EQ(run.device.pauses()[static_cast<std::size_t>(c.first_closing_pause)].length_ms,
                  50);
    }
}

TEST(Menu, AuthorTagsTakeTurnsInFrames26And51) {
    MenuRun run;
    run_menu(run, 103 * kFrameMs - 1);
    const Cell first[] = {{234, 0x40}, {'k', 0x40}};
    const Cell second[] = {{157, 0x40}, {'k', 0x40}};
    EXPECT_EQ(run.at(25, 44, 4), second[0]) << "the picture's own tag until frame 26";
    EXPECT_EQ(run.at(26, 44, 4), first[0]);
    EXPECT_EQ(run.at(26, 45, 4), first[1]);
    EXPECT_EQ(run.at(50, 44, 4), first[0]);
    EXPECT_EQ(run.at(51, 44, 4), second[0]);
    EXPECT_EQ(run.at(51, 45, 4), second[1]);
    EXPECT_EQ(run.menu(51).tag_counter, 0);
    EXPECT_EQ(run.at(77, 44, 4), first[0]) << "the next cycle";
    EXPECT_EQ(run.at(102, 44, 4), second[0]);
}

TEST(Menu, AfterAFormTheAnimationGoesOnWhereItStood) {
    MenuRun run;
    run.device.type_at(20 * kFrameMs, "\r\x1b");  // frame 21 reads Enter; Esc leaves the form
    run_menu(run, 22 * kFrameMs + 500);
    const MenuState& before = run.menu(21);  // during the Enter pause
    const MenuState& after = run.menu(22);   // the first frame of the fresh menu
    EXPECT_EQ(before.last_key, 13);
    EXPECT_EQ(after.last_key, ' ');
    EXPECT_EQ(after.selected_item, 1);
    EXPECT_EQ(after.tag_counter, before.tag_counter + 2);
    int puffs = 0;
    for (int slot = 0; slot < kPuffSlots; ++slot) {
        const SmokePuff& p = before.puffs[slot];
        if (p.x == 0 || p.y == 9) continue;
        ++puffs;
        EXPECT_EQ(after.puffs[slot].y, p.y - 1) << "slot " << slot << " rose one row";
        EXPECT_LE(std::abs(after.puffs[slot].x - p.x), 1);
        EXPECT_EQ(run.at(22, after.puffs[slot].x, after.puffs[slot].y).attr, 0x08);
    }
    EXPECT_GT(puffs, 0) << "frame 20 started a puff";
    EXPECT_EQ(run.at(22, 53, 11).attr, 0x40) << "the same entry highlighted";
    EXPECT_EQ(run.at(22, 44, 4).ch, 157) << "the picture's own tag again";
}

TEST(Menu, ClosingSequencePausesAndFinalScreen) {
    MenuRun run;
    run.device.type("\x1b");
    run_menu(run, 100000);
    ASSERT_TRUE(run.outcome.ended);
    EXPECT_EQ(run.outcome.ended->ending, Ending::kNormal);
    const auto& pauses = run.device.pauses();
    ASSERT_EQ(pauses.size(), 1u + 24u + 24u);
    for (std::size_t i = 1; i <= 24; ++i)
        EXPECT_EQ(pauses[i].length_ms, 50);
    for (std::size_t i = 25; i <= 48; ++i)
        EXPECT_EQ(pauses[i].length_ms, 75);
    // The wipe: in step i the dark grey line stands on row i and row i - 1 is black.
    for (int i = 1; i <= 24; ++i) {
        SCOPED_TRACE(i);
        for (int x = 1; x <= 80; ++x)
            ASSERT_EQ(run.at(1 + i, x, i), (Cell{196, 0x08}));
        if (i > 1) {
            ASSERT_EQ(run.at(1 + i, 1, i - 1), (Cell{196, 0x00}));
        }
    }
    // The rise: step 1 shows only the picture's first two rows, at rows 24 and 25.
    CellGrid expected;
    expected.fill(Cell{32, 0x08});
    decode_screen_image(expected, kClosingImage.bytes, kClosingImage.length, 23 * 80);
    EXPECT_TRUE(run.shots[25].cells == expected);
    expected.fill(Cell{32, 0x08});
    decode_screen_image(expected, kClosingImage.bytes, kClosingImage.length, 0);
    EXPECT_TRUE(console().cells == expected) << "the closing picture at rows 1-22";
    EXPECT_EQ(where_x(), 1);
    EXPECT_EQ(where_y(), 24);
    EXPECT_EQ(console().attribute, 0x08);
}

}  // namespace
}  // namespace darerod
