// Text: the program's string, a length-counted run of up to 255 code page 437 bytes.
// Any byte, 0 included, may stand in it; it never allocates.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace darerod {

class Text {
  public:
    static constexpr int kCapacity = 255;

    constexpr Text() = default;
    // From raw bytes, cut at the capacity; for constants and tests.
    constexpr explicit Text(std::string_view bytes) {
        for (char c : bytes)
            push_back(static_cast<std::uint8_t>(c));
    }

    constexpr int size() const { return length_; }
    constexpr bool empty() const { return length_ == 0; }
    constexpr std::uint8_t operator[](int i) const { return bytes_[static_cast<std::size_t>(i)]; }

    // Appends a byte; a full text stays as it is.
    constexpr void push_back(std::uint8_t b) {
        if (length_ < kCapacity) bytes_[length_++] = b;
    }
    constexpr void pop_back() {
        if (length_ > 0) --length_;
    }
    constexpr void clear() { length_ = 0; }

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), length_}; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), length_};
    }

    friend constexpr bool operator==(const Text& a, const Text& b) {
        if (a.length_ != b.length_) return false;
        for (std::size_t i = 0; i < a.length_; ++i)
            if (a.bytes_[i] != b.bytes_[i]) return false;
        return true;
    }

  private:
    std::uint8_t length_ = 0;                      // bytes in use, 0-255
    std::array<std::uint8_t, kCapacity> bytes_{};  // code page 437; past length_ unused
};

}  // namespace darerod
