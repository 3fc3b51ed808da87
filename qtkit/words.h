// The shared texts of front/texts.h as widgets take them, and a stored path as a window
// shows it.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>

namespace ostrel::qtkit {

// Through escape_path: a path's bytes need not be UTF-8, and may hold control characters.
QString shown(std::string_view path);

QString grouped(std::uint64_t n);
QString counted(std::uint64_t n, std::string_view one, std::string_view many);
QString size_text(std::uint64_t bytes);
QString size_for_people(std::uint64_t bytes);

}  // namespace ostrel::qtkit
