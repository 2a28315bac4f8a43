// The exact search is Dijkstra's over (cells done, cursor, pen, whether a glyph was just
// written), every edge one sequence with its exact length in bytes. Its costs are computed
// here from scratch, not with the screen writer's own functions, so that a fault in those
// cannot hide in the yardstick.
#include "wire_oracle.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <queue>
#include <unordered_map>
#include <vector>

#include "console/cp437.hpp"

namespace darerod::oracle {
namespace {

constexpr int kTerminalColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Writing more unchanged cells than this to move right never beats a move: the costliest
// move is 8 bytes, the cheapest 1.
constexpr int kMostRewrites = 6;

// Built by appending: g++ 12 at -O3 warns falsely of overlapping copies in operator+.
std::string csi(int n, char final) {
    std::string s = "\x1b[";
    if (n != 1) s.append(std::to_string(n));
    s.push_back(final);
    return s;
}

std::string cup(int x, int y) {
    std::string s = "\x1b[";
    if (y != 1) s.append(std::to_string(y));
    if (x != 1) s.append(";").append(std::to_string(x));
    s.push_back('H');
    return s;
}

std::string shortest(std::initializer_list<std::string> options) {
    return *std::min_element(
        options.begin(), options.end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

std::string vertical(int dy, const RenderOptions& options) {
    if (dy == 0) return {};
    if (dy < 0) {
        if (!options.reverse_index) return csi(-dy, 'A');
        std::string ri;
        for (int i = 0; i < -dy; ++i)
            ri += "\x1bM";
        return shortest({csi(-dy, 'A'), ri});
    }
    if (!options.line_feeds) return csi(dy, 'B');
    return shortest({csi(dy, 'B'), std::string(static_cast<std::size_t>(dy), '\n')});
}

// from_x 0: the column is not known.
std::string horizontal(int from_x, int to_x) {
    std::string back_and_right = "\r";
    if (to_x != 1) back_and_right.append(csi(to_x - 1, 'C'));
    std::string best = shortest({csi(to_x, 'G'), back_and_right});
    if (from_x == 0) return best;
    const int dx = to_x - from_x;
    if (dx == 0) return {};
    if (dx > 0) return shortest({best, csi(dx, 'C')});
    return shortest({best, csi(-dx, 'D'), std::string(static_cast<std::size_t>(-dx), '\b')});
}

std::string move_bytes(int from_x, int from_y, int to_x, int to_y, const RenderOptions& options) {
    if (from_y == 0) return cup(to_x, to_y);
    if (from_x == to_x && from_y == to_y) return {};
    return shortest({cup(to_x, to_y), vertical(to_y - from_y, options) + horizontal(from_x, to_x)});
}

std::string color(int dos, bool is_background, ColorMode colors) {
    if (colors == ColorMode::kTrueColor) {
        const std::uint32_t rgb = kVgaPalette[dos];
        std::string s = is_background ? "48;2;" : "38;2;";
        s.append(std::to_string(rgb >> 16)).append(";");
        s.append(std::to_string((rgb >> 8) & 0xFF)).append(";");
        return s.append(std::to_string(rgb & 0xFF));
    }
    const int base = is_background ? 40 : (dos & 8) ? 90 : 30;
    return std::to_string(base + kTerminalColor[dos & 7]);
}

// From an unknown pen (-1) every rendition is reset first.
std::string sgr_bytes(int from, int to, ColorMode colors) {
    std::vector<std::string> parts;
    if (from < 0) parts.push_back("0");
    const int f = from < 0 ? -1 : from;
    if (f < 0 || (f & 0x0F) != (to & 0x0F)) parts.push_back(color(to & 0x0F, false, colors));
    if (f < 0 || (f & 0x70) != (to & 0x70)) parts.push_back(color((to >> 4) & 7, true, colors));
    if ((f < 0 ? 0 : f & 0x80) != (to & 0x80)) parts.push_back((to & 0x80) ? "5" : "25");
    std::string s = "\x1b[";
    for (std::size_t i = 0; i < parts.size(); ++i)
        s.append(i ? ";" : "").append(parts[i]);
    return s.append("m");
}

std::string glyph_bytes(std::uint8_t ch, GlyphMode glyphs) {
    if (glyphs == GlyphMode::kUtf8) return std::string(cp437_glyph(ch == 0 ? 32 : ch));
    return std::string(1, static_cast<char>(cp437_wire_byte(ch)));
}

bool blank(Cell c) {
    return c.ch == 0 || c.ch == 32;
}

bool same_look(Cell a, Cell b) {
    return (blank(a) ? 32 : a.ch) == (blank(b) ? 32 : b.ch) && a.attr == b.attr;
}

std::size_t at(int x, int y) {
    return static_cast<std::size_t>(cell_index(x, y));
}

// ---- The exact search ----

enum class Step : std::uint8_t { kMove, kWrite, kRepeat, kErase, kPen };

struct State {
    std::uint32_t done;  // one bit per changed cell
    int x, y;            // x 0: the column is not known
    int pen;
    bool wrote;  // the last sequence was a glyph or a repeat: REP may follow

    std::uint64_t key() const {
        return done | static_cast<std::uint64_t>(x) << 20 | static_cast<std::uint64_t>(y) << 27 |
               static_cast<std::uint64_t>(pen + 1) << 32 | static_cast<std::uint64_t>(wrote) << 41;
    }
};

struct Node {
    int cost;
    State state;
    std::uint64_t parent;
    Step step;
    int arg;  // the move's target column and row, the count, or the pen
};

class Search {
  public:
    Search(const TerminalView& view, const CellGrid& cells, const RenderOptions& options)
        : view_(view), cells_(cells), options_(options) {
        bit_.fill(-1);
        for (int i = 0; i < kScreenCells; ++i) {
            const auto n = static_cast<std::size_t>(i);
            if (!same_look(view.cells[n], cells[n])) {
                bit_[n] = static_cast<int>(changed_.size());
                changed_.push_back(i);
            }
        }
    }

    bool too_large() const { return static_cast<int>(changed_.size()) > kMostSearchedCells; }

    std::string run(int cursor_x, int cursor_y, int& pen_after) {
        const std::uint32_t all = (1u << changed_.size()) - 1;
        const State start{0, view_.cursor_x, view_.cursor_y, view_.pen, false};
        push(start, 0, 0, Step::kMove, 0, true);
        for (std::size_t c = 0; c < buckets_.size(); ++c) {
            for (std::size_t i = 0; i < buckets_[c].size(); ++i) {
                const std::uint64_t key = buckets_[c][i];
                const Node node = nodes_.at(key);
                if (node.cost != static_cast<int>(c)) continue;
                const State& s = node.state;
                if (s.done == all && s.x == cursor_x && s.y == cursor_y) {
                    pen_after = s.pen;
                    return bytes_to(key);
                }
                expand(s, node.cost, key, cursor_x, cursor_y);
            }
        }
        return {};
    }

  private:
    bool shows_target(const State& s, std::size_t n) const {
        return bit_[n] < 0 || (s.done >> bit_[n] & 1u);
    }

    void push(const State& s, int cost, std::uint64_t parent, Step step, int arg,
              bool first = false) {
        const std::uint64_t key = s.key();
        const auto found = nodes_.find(key);
        if (found != nodes_.end() && found->second.cost <= cost) return;
        nodes_[key] = Node{cost, s, first ? key : parent, step, arg};
        if (buckets_.size() <= static_cast<std::size_t>(cost))
            buckets_.resize(static_cast<std::size_t>(cost) + 1);
        buckets_[static_cast<std::size_t>(cost)].push_back(key);
    }

    int move_cost(const State& s, int x, int y) {
        const std::size_t k = static_cast<std::size_t>(((s.x * 26 + s.y) * 81 + x) * 26 + y);
        if (move_costs_.empty()) move_costs_.assign(81 * 26 * 81 * 26, -1);
        if (move_costs_[k] < 0)
            move_costs_[k] = static_cast<int>(move_bytes(s.x, s.y, x, y, options_).size());
        return move_costs_[k];
    }

    void expand(const State& s, int cost, std::uint64_t key, int cursor_x, int cursor_y) {
        const auto done_with = [](State t, std::size_t n, int bit) {
            if (bit >= 0) t.done |= 1u << bit;
            (void)n;
            return t;
        };
        if (s.x >= 1 && s.pen >= 0) {
            // A glyph at the cursor, in the pen, where that cell must end so.
            const std::size_t n = at(s.x, s.y);
            if (cells_[n].attr == s.pen) {
                State t = done_with(s, n, bit_[n]);
                t.x = s.x < kScreenColumns ? s.x + 1 : 0;
                t.wrote = true;
                push(t, cost + static_cast<int>(glyph_bytes(cells_[n].ch, options_.glyphs).size()),
                     key, Step::kWrite, 0);
            }
            if (options_.repeat && s.wrote) repeats(s, cost, key);
            if (!options_.erase_with_blanks && !(s.pen & 0x80)) erases(s, cost, key);
        }
        for (int q : pens_wanted(s))
            if (q != s.pen) {
                State t = s;
                t.pen = q;
                t.wrote = false;
                push(t, cost + static_cast<int>(sgr_bytes(s.pen, q, options_.colors).size()), key,
                     Step::kPen, q);
            }
        const auto move = [&](int x, int y) {
            if (x == s.x && y == s.y) return;
            State t = s;
            t.x = x;
            t.y = y;
            t.wrote = false;
            push(t, cost + move_cost(s, x, y), key, Step::kMove, y * 100 + x);
        };
        for (std::size_t b = 0; b < changed_.size(); ++b) {
            if (s.done >> b & 1u) continue;
            const int x = changed_[b] % kScreenColumns + 1, y = changed_[b] / kScreenColumns + 1;
            for (int from = std::max(1, x - kMostRewrites); from <= x; ++from)
                move(from, y);
        }
        move(cursor_x, cursor_y);
    }

    std::vector<int> pens_wanted(const State& s) const {
        std::vector<int> pens;
        for (std::size_t b = 0; b < changed_.size(); ++b) {
            const int attr = cells_[static_cast<std::size_t>(changed_[b])].attr;
            if (!(s.done >> b & 1u) && std::find(pens.begin(), pens.end(), attr) == pens.end())
                pens.push_back(attr);
        }
        return pens;
    }

    void repeats(const State& s, int cost, std::uint64_t key) {
        const std::string last = glyph_bytes(cells_[at(s.x - 1, s.y)].ch, options_.glyphs);
        State t = s;
        for (int k = 1; s.x + k - 1 <= kScreenColumns; ++k) {
            const std::size_t n = at(s.x + k - 1, s.y);
            if (cells_[n].attr != s.pen || glyph_bytes(cells_[n].ch, options_.glyphs) != last)
                break;
            if (bit_[n] >= 0) t.done |= 1u << bit_[n];
            t.x = s.x + k <= kScreenColumns ? s.x + k : 0;
            push(t, cost + static_cast<int>(csi(k, 'b').size()), key, Step::kRepeat, k);
        }
    }

    void erases(const State& s, int cost, std::uint64_t key) {
        State t = s;
        t.wrote = false;
        for (int k = 1; s.x + k - 1 <= kScreenColumns; ++k) {
            const std::size_t n = at(s.x + k - 1, s.y);
            if (cells_[n].attr != s.pen || !blank(cells_[n])) break;
            if (bit_[n] >= 0) t.done |= 1u << bit_[n];
            push(t, cost + static_cast<int>(csi(k, 'X').size()), key, Step::kErase, k);
        }
    }

    std::string bytes_to(std::uint64_t key) {
        std::vector<const Node*> path;
        for (const Node* n = &nodes_.at(key); n->parent != n->state.key();
             n = &nodes_.at(n->parent))
            path.push_back(n);
        std::reverse(path.begin(), path.end());
        std::string out;
        for (const Node* n : path) {
            const State& from = nodes_.at(n->parent).state;
            switch (n->step) {
                case Step::kMove:
                    out += move_bytes(from.x, from.y, n->arg % 100, n->arg / 100, options_);
                    break;
                case Step::kWrite:
                    out += glyph_bytes(cells_[at(from.x, from.y)].ch, options_.glyphs);
                    break;
                case Step::kRepeat:
                    out += csi(n->arg, 'b');
                    break;
                case Step::kErase:
                    out += csi(n->arg, 'X');
                    break;
                case Step::kPen:
                    out += sgr_bytes(from.pen, n->arg, options_.colors);
                    break;
            }
        }
        return out;
    }

    const TerminalView& view_;
    const CellGrid& cells_;
    const RenderOptions& options_;
    std::array<int, kScreenCells> bit_{};
    std::vector<int> changed_;
    std::unordered_map<std::uint64_t, Node> nodes_;
    std::vector<std::vector<std::uint64_t>> buckets_;
    std::vector<int> move_costs_;
};

// ---- The layered paint ----

std::uint8_t erase_attribute(const CellGrid& cells) {
    std::array<int, 16> counts{};
    for (Cell c : cells)
        if (blank(c) && (c.attr & 0xF0) == 0) ++counts[c.attr & 0x0F];
    const auto most = std::max_element(counts.begin(), counts.end());
    return *most == 0 ? std::uint8_t{7} : static_cast<std::uint8_t>(most - counts.begin());
}

struct Painter {
    const CellGrid* grid;
    const RenderOptions* opts;
    std::array<int, kScreenCells> pass{};  // the pass that paints each cell; -1: the erase did
    int x = 0, y = 0, pen = -1;
    std::string out;

    const CellGrid& cells() const { return *grid; }
    const RenderOptions& options() const { return *opts; }

    void move(int to_x, int to_y) {
        out += move_bytes(x, y, to_x, to_y, options());
        x = to_x;
        y = to_y;
    }

    // The cells from..to of a row in pass p's pen: its own cells as they end, the cells of
    // later passes as anything (a space), runs of a glyph by REP where that is shorter.
    std::string span(int from, int to, int row, int p) const {
        std::string s;
        int x0 = from;
        while (x0 <= to) {
            const std::string g = glyph_of(x0, row, p);
            int run = 1;
            while (x0 + run <= to && glyph_of(x0 + run, row, p) == g)
                ++run;
            std::string spelled;
            for (int i = 0; i < run; ++i)
                spelled += g;
            const std::string repeated = std::string(g).append(csi(run - 1, 'b'));
            s += options().repeat && run > 1 && repeated.size() < spelled.size() ? repeated
                                                                                 : spelled;
            x0 += run;
        }
        return s;
    }

    std::string glyph_of(int cx, int row, int p) const {
        const std::size_t n = at(cx, row);
        return pass[n] == p || pass[n] == -1 ? glyph_bytes(cells()[n].ch, options().glyphs) : " ";
    }

    // May pass p write over this cell? Its own and later passes' cells, and the erased cells
    // that already stand in its pen.
    bool writable(int cx, int row, int p, int pen_attr) const {
        const std::size_t n = at(cx, row);
        return pass[n] >= p || (pass[n] == -1 && cells()[n].attr == pen_attr);
    }

    void paint_row(int row, int p, int pen_attr) {
        int cx = 1;
        while (cx <= kScreenColumns) {
            if (pass[at(cx, row)] != p) {
                ++cx;
                continue;
            }
            // The span runs on over a gap wherever writing the gap is shorter than moving.
            int end = cx;
            for (int next = cx + 1; next <= kScreenColumns; ++next) {
                if (!writable(next, row, p, pen_attr)) break;
                if (pass[at(next, row)] != p) continue;
                const int after = end < kScreenColumns ? end + 1 : 0;
                const std::string jump = move_bytes(after, row, next, row, options());
                if (end + 1 < next && span(end + 1, next - 1, row, p).size() >= jump.size()) break;
                end = next;
            }
            move(cx, row);
            out += span(cx, end, row, p);
            x = end < kScreenColumns ? end + 1 : 0;
            cx = end + 1;
        }
    }
};

}  // namespace

std::optional<std::string> cheapest_frame(TerminalView& view, const CellGrid& cells, int cursor_x,
                                          int cursor_y, const RenderOptions& options) {
    Search search(view, cells, options);
    if (search.too_large()) return std::nullopt;
    int pen = view.pen;
    std::string bytes = search.run(cursor_x, cursor_y, pen);
    view.cells = cells;
    view.cursor_x = cursor_x;
    view.cursor_y = cursor_y;
    view.pen = pen;
    return bytes;
}

std::string layered_paint(TerminalView& view, const CellGrid& cells, int cursor_x, int cursor_y,
                          const RenderOptions& options) {
    const std::uint8_t erase = erase_attribute(cells);
    Painter painter{&cells, &options, {}, 0, 0, -1, {}};
    painter.out = "\x1b(B\x1b[r\x1b[?7l";
    painter.out.append(sgr_bytes(-1, erase, options.colors)).append("\x1b[2J");
    painter.pen = erase;
    std::array<int, 256> counts{};
    for (int i = 0; i < kScreenCells; ++i) {
        const Cell c = cells[static_cast<std::size_t>(i)];
        if (!(blank(c) && c.attr == erase)) ++counts[c.attr];
    }
    std::vector<int> order;
    for (int a = 0; a < 256; ++a)
        if (counts[static_cast<std::size_t>(a)] > 0) order.push_back(a);
    std::stable_sort(order.begin(), order.end(), [&counts](int a, int b) {
        return counts[static_cast<std::size_t>(a)] > counts[static_cast<std::size_t>(b)];
    });
    for (int i = 0; i < kScreenCells; ++i) {
        const Cell c = cells[static_cast<std::size_t>(i)];
        painter.pass[static_cast<std::size_t>(i)] =
            blank(c) && c.attr == erase
                ? -1
                : static_cast<int>(std::find(order.begin(), order.end(), c.attr) - order.begin());
    }
    for (std::size_t p = 0; p < order.size(); ++p) {
        painter.out += sgr_bytes(painter.pen, order[p], options.colors);
        painter.pen = order[p];
        // The rows top down or bottom up, whichever is shorter from where the cursor stands.
        Painter down = painter, up = painter;
        for (int row = 1; row <= kScreenRows; ++row) {
            down.paint_row(row, static_cast<int>(p), order[p]);
            up.paint_row(kScreenRows + 1 - row, static_cast<int>(p), order[p]);
        }
        painter = down.out.size() <= up.out.size() ? down : up;
    }
    painter.move(cursor_x, cursor_y);
    view.cells = cells;
    view.known = true;
    view.cursor_x = cursor_x;
    view.cursor_y = cursor_y;
    view.pen = painter.pen;
    return painter.out;
}

}  // namespace darerod::oracle
