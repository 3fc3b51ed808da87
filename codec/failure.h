// The boundary of every operation, where what failed inside takes the operation's prefix.
#pragma once

#include <exception>
#include <string>

#include "codec/archive.h"

namespace ostrel {

// Returns body(), or throws what it threw as E with `prefix` before its text. The kind of
// an Error is kept; anything else (memory, a callback's own exception) counts as IO.
template <class E, class Body>
auto at_boundary(const char* prefix, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const Error& e) {
        throw E(e.kind(), e.what(), prefix);
    } catch (const std::exception& e) {
        throw E(ErrorKind::IO, e.what(), prefix);
    }
}

}  // namespace ostrel
