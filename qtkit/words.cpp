#include "qtkit/words.h"

#include "codec/archive.h"
#include "front/texts.h"

namespace ostrel::qtkit {

QString shown(std::string_view path) { return QString::fromStdString(escape_path(path)); }

QString grouped(std::uint64_t n) { return QString::fromStdString(front::grouped(n)); }

QString counted(std::uint64_t n, std::string_view one, std::string_view many) {
    return QString::fromStdString(front::counted(n, one, many));
}

QString size_text(std::uint64_t bytes) { return QString::fromStdString(front::size_text(bytes)); }

QString size_for_people(std::uint64_t bytes) {
    return QString::fromStdString(front::size_for_people(bytes));
}

}  // namespace ostrel::qtkit
