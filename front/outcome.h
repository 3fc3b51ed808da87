// How a job ended, decided the same way for every program: by the failure's kind, never by
// its text, and with a cancel told apart from a failure.
#pragma once

#include <atomic>
#include <exception>
#include <string>

#include "codec/archive.h"

namespace ostrel::front {

enum class End { succeeded, failed, cancelled };

struct Ended {
    End end = End::succeeded;
    // Where it failed: the codec's kind, and its text as prefix (the operation's, empty for
    // a failure of the front end's own) and reason. Anything but an Error counts as IO.
    ErrorKind kind = ErrorKind::IO;
    std::string prefix;
    std::string reason;
    std::string text() const { return prefix + reason; }
};

// Runs job() and says how it ended. A cancel that meets a failure on its way out (a write
// cut short, a folder that goes) is still the user's cancel.
template <class Job>
Ended run_job(const std::atomic<bool>& cancel, Job&& job) {
    Ended ended;
    try {
        job();
        return ended;
    } catch (const Error& e) {
        ended.kind = e.kind();
        ended.prefix = e.prefix();
        ended.reason = e.inner();
    } catch (const std::exception& e) {
        ended.reason = e.what();
    }
    ended.end = ended.kind == ErrorKind::CANCELLED || cancel.load() ? End::cancelled : End::failed;
    return ended;
}

}  // namespace ostrel::front
