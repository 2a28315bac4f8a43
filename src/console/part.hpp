// A part of a string view that never throws: std::string_view::substr throws from past the
// end, and the program is built without exceptions (each caller is a process of its own, and
// the run-time's exception machinery would cost every one of them its memory).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace darerod {

// The bytes of `text` from `from` on, at most `n` of them; empty from past the end.
constexpr std::string_view part(std::string_view text, std::size_t from,
                                std::size_t n = std::string_view::npos) {
    from = std::min(from, text.size());
    return {text.data() + from, std::min(n, text.size() - from)};
}

}  // namespace darerod
