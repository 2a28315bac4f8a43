// The smoke and ember animation, frame-exact from the start of a run: the mouth, the first
// ember and the first puff, and the invariants of a long run.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "console/virtual_device.hpp"
#include "menu/menu.hpp"

namespace darerod {
namespace {

struct FrameState {
    MenuState menu;
    CellGrid cells;
};

// Runs `frames` calls of the animation from the start state (fresh console, fresh menu).
std::vector<FrameState> animate(int frames) {
    VirtualDevice device;
    std::vector<FrameState> out;
    run_on(device, [&] {
        reset_menu_state();
        set_text_background(0);
        for (int i = 0; i < frames; ++i) {
            animate_smoke_and_ember();
            out.push_back({menu_state(), console().cells});
        }
    });
    return out;
}

Cell at(const FrameState& f, int x, int y) {
    return f.cells[static_cast<std::size_t>(cell_index(x, y))];
}

bool closed_mouth(const FrameState& f) {
    for (int x = 29; x <= 33; ++x)
        if (!(at(f, x, 17) == Cell{219, 0x06})) return false;
    return true;
}

bool drawing_mouth(const FrameState& f, const FrameState& before) {
    for (int x = 30; x <= 33; ++x)
        if (!(at(f, x, 17) == Cell{220, 0x06})) return false;
    return at(f, 29, 17) == at(before, 29, 17);  // the drawing mouth leaves (29, 17) alone
}

TEST(Smoke, FirstFramesFromTheStartOfARun) {
    const std::vector<FrameState> frames = animate(20);
    // Frame n is frames[n - 1].
    for (int n = 1; n <= 17; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(closed_mouth(frames[static_cast<std::size_t>(n - 1)]));
    }
    EXPECT_TRUE(drawing_mouth(frames[17], frames[16])) << "frame 18 draws the first drawing mouth";

    for (int n = 1; n <= 10; ++n)
        EXPECT_EQ(frames[static_cast<std::size_t>(n - 1)].menu.ember.x, 0);
    EXPECT_EQ(frames[10].menu.ember.x, 42) << "the first ember starts in frame 11";
    EXPECT_EQ(frames[10].menu.ember.y, 18);
    EXPECT_EQ(at(frames[10], 42, 18), (Cell{250, 0x04}));
    EXPECT_EQ(frames[13].menu.ember.x, 41) << "frame 14";
    EXPECT_EQ(frames[13].menu.ember.y, 21);
    EXPECT_EQ(frames[14].menu.ember.x, 0) << "gone in frame 15";
    EXPECT_EQ(at(frames[14], 41, 21).attr & 0x0F, 0) << "and erased";

    for (int n = 1; n <= 19; ++n)
        for (const SmokePuff& p : frames[static_cast<std::size_t>(n - 1)].menu.puffs)
            EXPECT_EQ(p.x, 0) << "no puff before frame 20";
    EXPECT_EQ(frames[19].menu.puffs[0].x, 43) << "the first puff, in slot 1";
    EXPECT_EQ(frames[19].menu.puffs[0].y, 15);
    EXPECT_EQ(at(frames[19], 43, 15).attr, 0x08);
    EXPECT_EQ(at(frames[19], 42, 16), (Cell{' ', 0x00})) << "its start cell erased";
}

TEST(Smoke, LongRunKeepsTheInvariants) {
    const std::vector<FrameState> frames = animate(5000);
    int ember_frames = 0;
    int full_frames = 0;
    for (std::size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE(n + 1);
        const MenuState& m = frames[n].menu;
        ASSERT_LE(m.mouth_counter, 104);
        std::set<int> rows;
        int count = 0;
        for (const SmokePuff& p : m.puffs) {
            if (p.x == 0) {
                ASSERT_EQ(p.y, 0) << "a freed slot holds (0, 0)";
                continue;
            }
            ++count;
            ASSERT_GE(p.y, 9);
            ASSERT_LE(p.y, 16);
            ASSERT_GE(p.x, 42) << "never left of the tip";
            ASSERT_LE(p.x, 58 - p.y) << "within the triangle";
            ASSERT_TRUE(rows.insert(p.y).second) << "two puffs on one row";
        }
        if (count == kPuffSlots) ++full_frames;
        if (m.ember.x != 0) {
            ++ember_frames;
            const int depth = m.ember.y - 18;
            ASSERT_GE(depth, 0);
            ASSERT_LE(depth, 3);
            ASSERT_GE(m.ember.x, 42 - depth) << "within the cone";
            ASSERT_LE(m.ember.x, 42 + depth);
            // Four frames of life: rows 18, 19, 20, 21 in consecutive frames.
            if (n > 0 && frames[n - 1].menu.ember.x != 0) {
                ASSERT_EQ(m.ember.y, frames[n - 1].menu.ember.y + 1);
            } else
                ASSERT_EQ(m.ember.y, 18);
        } else if (n > 0 && frames[n - 1].menu.ember.x != 0) {
            ASSERT_EQ(frames[n - 1].menu.ember.y, 21) << "an ember is erased only after row 21";
        }
    }
    EXPECT_GT(ember_frames, 0);
    EXPECT_GT(full_frames, 0) << "the run fills all five slots, so puffs restart at the tip";
}

TEST(Smoke, EveryFrameEndsWithTheFramePause) {
    VirtualDevice device;
    run_on(device, [] {
        reset_menu_state();
        for (int i = 0; i < 3; ++i)
            animate_smoke_and_ember();
    });
    ASSERT_EQ(device.pauses().size(), 3u);
    for (const PauseRecord& p : device.pauses())
        EXPECT_EQ(p.length_ms, 125);
    EXPECT_EQ(device.now_ms(), 375);
}

}  // namespace
}  // namespace darerod
