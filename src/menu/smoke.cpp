// One frame of the face drawing on its cigarette: the mouth, a new puff now and then, the
// puffs rising, and a spark of ash falling from the tip. The order of the random draws is
// part of the behaviour: with the fixed generator every run shows the same animation.
#include "console/console.hpp"
#include "menu/menu.hpp"
#include "menu/put_at.hpp"

namespace darerod {
namespace {

constexpr int kSmokeGrey = 8;
constexpr int kEmberRed = 4;
constexpr int kBlack = 0;

constexpr int kDrawingAbove = 50;  // mouth_counter above this: the mouth is drawing
constexpr int kMouthCycleEnd = 100;
constexpr int kDrawingThreshold = 50;  // a new puff when threshold <= random 1-100
constexpr int kClosedThreshold = 100;

constexpr std::int16_t kTipX = 42, kTipY = 16;  // where a puff starts
constexpr std::int16_t kTopPuffRow = 9;
constexpr std::int16_t kPuffLeftmost = 42;
constexpr std::int16_t kPuffRightLimit = 50;  // drifts right only up to here
constexpr std::int16_t kEmberStartX = 42, kEmberStartY = 18;
constexpr std::int16_t kEmberLastRow = 21;
constexpr int kEmberChance = 4;  // in 100 frames without an ember

constexpr std::uint8_t kLightShade = 176;  // ░ ▒ ▓ follow it
constexpr std::uint8_t kEmberGlyph = 250;  // ·
constexpr int kFramePauseMs = 125;

std::uint8_t smoke_glyph() {
    return static_cast<std::uint8_t>(kLightShade + random_below(3));
}

// Returns the puff threshold for this frame.
int draw_mouth() {
    MenuState& m = menu_state();
    m.mouth_counter = static_cast<std::uint8_t>(m.mouth_counter + random_below(5) + 1);
    int threshold;
    set_text_color(kMouthBrown);
    if (m.mouth_counter > kDrawingAbove) {
        threshold = kDrawingThreshold;
        goto_xy(kMouthLipsColumn, kMouthRow);
        put_text(kDrawingMouth);
    } else {
        threshold = kClosedThreshold;
        goto_xy(kMouthCornerColumn, kMouthRow);
        put_text(kClosedMouth);
    }
    if (m.mouth_counter >= kMouthCycleEnd) m.mouth_counter = 0;
    return threshold;
}

// A new puff at the tip: the first free slot, or, with all five taken, a random one restarts.
void start_puff() {
    SmokePuff* puffs = menu_state().puffs;
    for (int slot = 0; slot < kPuffSlots; ++slot) {
        const std::uint8_t glyph = smoke_glyph();
        if (puffs[slot].x == 0) {
            puffs[slot] = {kTipX, kTipY};
            put_at(kTipX, kTipY, glyph);  // still in the mouth's colour
            return;
        }
        if (slot == kPuffSlots - 1) {
            SmokePuff& restarted = puffs[random_below(kPuffSlots)];
            set_text_color(kBlack);
            put_at(restarted.x, restarted.y, ' ');
            restarted = {kTipX, kTipY};
            put_at(kTipX, kTipY, glyph);
        }
    }
}

void raise_puff(SmokePuff& puff) {
    set_text_color(kBlack);
    goto_xy(puff.x, puff.y);  // a free slot's (0, 0) goes nowhere
    if (puff.x == 0) return;
    put_char(' ');
    const std::uint8_t glyph = smoke_glyph();
    if (puff.y == kTopPuffRow) {
        puff = {0, 0};
        return;
    }
    --puff.y;
    const int drift = random_below(5) + 1;
    if ((drift == 2 || drift == 4 || drift == 5) && puff.x <= kPuffRightLimit) ++puff.x;
    if (drift == 3 && puff.x > kPuffLeftmost) --puff.x;
    set_text_color(kSmokeGrey);
    put_at(puff.x, puff.y, glyph);
}

void move_ember() {
    Ember& ember = menu_state().ember;
    if (ember.x == 0) {
        if (random_below(100) + 1 <= kEmberChance) {
            ember = {kEmberStartX, kEmberStartY};
            set_text_color(kEmberRed);
            put_at(ember.x, ember.y, kEmberGlyph);
        }
        return;
    }
    set_text_color(kBlack);
    put_at(ember.x, ember.y, kEmberGlyph);
    if (ember.y == kEmberLastRow) {
        ember = {0, 0};
        return;
    }
    ++ember.y;
    const int drift = random_below(3) + 1;
    if (drift == 2) ++ember.x;
    if (drift == 3) --ember.x;
    set_text_color(kEmberRed);
    put_at(ember.x, ember.y, kEmberGlyph);
}

}  // namespace

[[gnu::hot]] void animate_smoke_and_ember() {
    const int threshold = draw_mouth();
    if (threshold <= random_below(100) + 1) start_puff();
    for (SmokePuff& puff : menu_state().puffs)
        raise_puff(puff);
    move_ember();
    delay_ms(kFramePauseMs);
}

}  // namespace darerod
