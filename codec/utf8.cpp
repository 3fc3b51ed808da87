#include "codec/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>

namespace ostrel {

namespace {

// Length of the valid sequence starting at text[i], or 0 if it is not one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
    std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    return length;
}

// Unicode's format characters (Cf) and its line and paragraph separators (Zl, Zp), as of
// Unicode 14: none of them shows a glyph of its own, and the bidi controls among them
// reorder the text that follows them on the screen.
constexpr std::pair<char32_t, char32_t> INVISIBLE[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool invisible(char32_t c) {
    auto range = std::upper_bound(std::begin(INVISIBLE), std::end(INVISIBLE), c,
                                  [](char32_t v, const auto& r) { return v < r.first; });
    return range != std::begin(INVISIBLE) && c <= std::prev(range)->second;
}

char32_t decode(std::string_view text, std::size_t i, std::size_t n) {
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[i + k])); };
    if (n == 1) return byte(0);
    char32_t c = byte(0) & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = c << 6 | (byte(k) & 0x3F);
    return c;
}

}  // namespace

std::size_t find_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::string escape_path(std::string_view text) {
    if (text.empty()) return "''";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Printable ASCII shows as it is, a run at a time: most paths are nothing else, and
        // a listing of a million of them spends its time here.
        std::size_t plain = i;
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '\\')
            ++plain;
        if (plain > i) {
            out.append(text.substr(i, plain - i));
            i = plain;
            continue;
        }
        std::size_t n = sequence_length(text, i);
        char32_t c = n == 0 ? static_cast<std::uint8_t>(text[i]) : decode(text, i, n);
        char escaped[16];
        // C1 controls (U+0080 to U+009F) are valid UTF-8, but some terminals act on them
        // as they do on ESC sequences; like bytes that are not UTF-8, they show byte by byte.
        if (n == 0 || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k) {
                std::snprintf(escaped, sizeof escaped, "\\x%02X",
                              static_cast<unsigned>(static_cast<std::uint8_t>(text[i + k])));
                out += escaped;
            }
        } else if (c == '\\') {
            out += "\\\\";
        } else if (invisible(c)) {
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out.append(text.substr(i, n));
        }
        i += std::max<std::size_t>(n, 1);
    }
    return out;
}

}  // namespace ostrel
