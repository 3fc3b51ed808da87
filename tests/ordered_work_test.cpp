// The codec's one way of sharing work between threads, on its own: results in order, every
// job done once by one thread, chains kept in order, errors raised in order, and nothing
// left to wait for by a draft dropped on the way. Each schedule is forced, not left to
// timing, so that the caller's share and the helpers' share are each met on every run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/ordered_work.h"

namespace ostrel::test {
namespace {

struct Job {
    int n = 0;
    int result = 0;
    std::thread::id by;
};

using Work = OrderedWork<Job>;

struct Scheduled {
    explicit Scheduled(Schedule schedule) { work_schedule = schedule; }
    ~Scheduled() { work_schedule = Schedule::TIMING; }
};

const char* name_of(Schedule schedule) {
    switch (schedule) {
        case Schedule::TIMING: return "timing";
        case Schedule::CALLER_ONLY: return "caller only";
        case Schedule::HELPERS_FIRST: return "helpers first";
        case Schedule::HELPERS_BACKWARDS: return "helpers first, backwards";
    }
    return "?";
}

// Many more jobs than the list holds, taken as they come and at the end, under every
// schedule, shape and number of helpers: each comes back in order, done once.
TEST(OrderedWork, EveryJobIsDoneOnceAndTakenInOrder) {
    constexpr int JOBS = 2000;
    for (Schedule schedule : {Schedule::TIMING, Schedule::CALLER_ONLY, Schedule::HELPERS_FIRST, Schedule::HELPERS_BACKWARDS}) {
        for (Claim claim : {Claim::OLDEST, Claim::NEWEST}) {
            for (unsigned helpers : {1u, 3u}) {
                SCOPED_TRACE(std::string(name_of(schedule)) + (claim == Claim::OLDEST ? ", oldest" : ", newest") +
                             ", " + std::to_string(helpers) + " helpers");
                Scheduled scheduled(schedule);
                std::vector<std::atomic<int>> times(JOBS);
                std::atomic<int> by_helpers{0};
                const std::thread::id caller = std::this_thread::get_id();
                WorkShape shape;
                shape.helpers = helpers;
                shape.jobs = 16;
                shape.claim = claim;
                shape.wake_jobs = 4;
                Work work(shape, [&] {
                    return [&](Job& job) {
                        times[static_cast<std::size_t>(job.n)]++;
                        job.result = job.n * 3;
                        job.by = std::this_thread::get_id();
                        if (job.by != caller) ++by_helpers;
                    };
                });
                int next_taken = 0;
                auto take = [&] {
                    const Job& job = work.first();
                    EXPECT_EQ(job.n, next_taken);
                    EXPECT_EQ(job.result, next_taken * 3);
                    work.pop();
                    ++next_taken;
                };
                for (int n = 0; n < JOBS; ++n) {
                    Work::Draft draft;
                    while (!(draft = work.add())) take();
                    draft->n = n;
                    // Some the caller does itself, as the extractor does a job when it
                    // has no one to give it to.
                    if (n % 7 == 3) {
                        times[static_cast<std::size_t>(n)]++;
                        draft->result = n * 3;
                        work.keep(std::move(draft));
                    } else {
                        work.hand(std::move(draft));
                    }
                    while (work.first_done()) take();
                }
                while (!work.empty()) take();
                EXPECT_EQ(next_taken, JOBS);
                for (int n = 0; n < JOBS; ++n) ASSERT_EQ(times[static_cast<std::size_t>(n)], 1) << "job " << n;
                if (schedule == Schedule::CALLER_ONLY) {
                    EXPECT_EQ(by_helpers, 0);
                }
                // Forced ahead, helpers do all they may claim: with the newest first, every
                // job but the one the caller reaches first.
                if (schedule == Schedule::HELPERS_FIRST || schedule == Schedule::HELPERS_BACKWARDS) {
                    EXPECT_GT(by_helpers, JOBS / 2);
                }
            }
        }
    }
}

// A chain (the pieces of one hash) keeps its order whoever does each piece, and work that
// comes after nothing runs beside it.
TEST(OrderedWork, AJobAfterAnotherNeverStartsBeforeItIsDone) {
    for (Schedule schedule : {Schedule::TIMING, Schedule::CALLER_ONLY, Schedule::HELPERS_FIRST, Schedule::HELPERS_BACKWARDS}) {
        SCOPED_TRACE(name_of(schedule));
        Scheduled scheduled(schedule);
        std::mutex mutex;
        std::vector<int> chain;
        WorkShape shape;
        shape.helpers = 2;
        shape.jobs = 8;
        Work work(shape, [&] {
            return [&](Job& job) {
                if (job.n < 0) return;  // beside the chain
                std::this_thread::yield();
                std::lock_guard lock(mutex);
                chain.push_back(job.n);
            };
        });
        Work::Ticket last = Work::NONE;
        for (int n = 0; n < 500; ++n) {
            Work::Draft draft;
            while (!(draft = work.add())) {
                work.first();
                work.pop();
            }
            draft->n = n % 3 == 2 ? -1 : n;
            const Work::Ticket ticket = work.hand(std::move(draft), n % 3 == 2 ? Work::NONE : last);
            if (n % 3 != 2) last = ticket;
        }
        work.finish_through(last);
        std::vector<int> expected;
        for (int n = 0; n < 500; ++n)
            if (n % 3 != 2) expected.push_back(n);
        EXPECT_EQ(chain, expected);
    }
}

// What a job throws reaches the caller at that job, after every result before it, and the
// job stays first until the caller has dealt with it.
TEST(OrderedWork, AJobsFailureComesOutInItsPlace) {
    for (Schedule schedule : {Schedule::TIMING, Schedule::CALLER_ONLY, Schedule::HELPERS_FIRST, Schedule::HELPERS_BACKWARDS}) {
        SCOPED_TRACE(name_of(schedule));
        Scheduled scheduled(schedule);
        WorkShape shape;
        shape.helpers = 2;
        shape.jobs = 32;
        Work work(shape, [] {
            return [](Job& job) {
                if (job.n == 17) throw std::runtime_error("job 17 failed");
                job.result = job.n;
            };
        });
        for (int n = 0; n < 30; ++n) {
            Work::Draft draft = work.add();
            draft->n = n;
            work.hand(std::move(draft));
        }
        for (int n = 0; n < 17; ++n) {
            EXPECT_EQ(work.first().result, n);
            work.pop();
        }
        EXPECT_THROW(work.first(), std::runtime_error);
        EXPECT_THROW(work.first(), std::runtime_error);
        work.pop();
        EXPECT_EQ(work.first().result, 18);
    }
}

// Runs of jobs mixed with single jobs, jobs kept and runs released early, under every
// schedule, claim and number of helpers: every job is done once and taken in order, no two
// helpers share a run, and a helper does its run's jobs in order. The caller waiting on a job
// of a run it has not released yet must not wait for ever.
TEST(OrderedWork, ARunIsDoneWholeInOrderByOneThread) {
    constexpr int JOBS = 3000;
    for (Schedule schedule : {Schedule::TIMING, Schedule::CALLER_ONLY, Schedule::HELPERS_FIRST, Schedule::HELPERS_BACKWARDS}) {
        for (Claim claim : {Claim::OLDEST, Claim::NEWEST}) {
            for (unsigned helpers : {1u, 4u}) {
                SCOPED_TRACE(std::string(name_of(schedule)) + (claim == Claim::OLDEST ? ", oldest" : ", newest") +
                             ", " + std::to_string(helpers) + " helpers");
                Scheduled scheduled(schedule);
                struct Done {
                    std::thread::id by;
                    long order = -1;  // among the jobs its thread did
                };
                std::vector<Done> done(JOBS);
                std::vector<std::atomic<int>> times(JOBS);
                std::vector<int> run_of(JOBS, -1);
                std::atomic<long> clock{0};
                const std::thread::id caller = std::this_thread::get_id();
                WorkShape shape;
                shape.helpers = helpers;
                shape.jobs = 64;
                shape.claim = claim;
                shape.wake_jobs = 4;
                Work work(shape, [&] {
                    return [&](Job& job) {
                        Done& d = done[static_cast<std::size_t>(job.n)];
                        times[static_cast<std::size_t>(job.n)]++;
                        d.by = std::this_thread::get_id();
                        d.order = clock++;
                        job.result = job.n * 3;
                    };
                });
                int next_taken = 0;
                auto take = [&] {
                    const Job& job = work.first();
                    EXPECT_EQ(job.n, next_taken);
                    EXPECT_EQ(job.result, next_taken * 3);
                    work.pop();
                    ++next_taken;
                };
                int runs = 0;
                for (int n = 0; n < JOBS; ++n) {
                    Work::Draft draft;
                    while (!(draft = work.add())) take();
                    draft->n = n;
                    const int kind = (n * 7919) % 23;
                    if (kind == 0) {
                        times[static_cast<std::size_t>(n)]++;
                        draft->result = n * 3;
                        work.keep(std::move(draft));
                    } else if (kind < 3) {
                        work.hand(std::move(draft));
                    } else {
                        if (work.run_size() == 0) ++runs;
                        run_of[static_cast<std::size_t>(n)] = runs;
                        work.hand_in_run(std::move(draft));
                        if (kind == 5 || work.run_size() >= 20) work.release();
                    }
                    if (kind == 7) take();  // perhaps a job of the open run
                    while (work.first_done()) take();
                }
                while (!work.empty()) take();
                EXPECT_EQ(next_taken, JOBS);
                for (int n = 0; n < JOBS; ++n) ASSERT_EQ(times[static_cast<std::size_t>(n)], 1) << "job " << n;
                std::thread::id none;
                for (int n = 1; n < JOBS; ++n) {
                    const auto i = static_cast<std::size_t>(n);
                    if (run_of[i] < 0 || run_of[i] != run_of[i - 1]) continue;
                    // Jobs of one run by helpers: the same helper, in order.
                    for (std::size_t j = i; j-- > 0 && run_of[j] == run_of[i];) {
                        if (done[j].by == caller || done[j].by == none || done[i].by == caller) continue;
                        EXPECT_EQ(done[j].by, done[i].by) << "jobs " << j << " and " << i << " of one run";
                        EXPECT_LT(done[j].order, done[i].order) << "jobs " << j << " and " << i << " of one run";
                        break;
                    }
                }
                if (schedule == Schedule::CALLER_ONLY) {
                    for (const Done& d : done) {
                        if (d.by != none) {
                            EXPECT_EQ(d.by, caller);
                        }
                    }
                }
            }
        }
    }
}

// Once the helpers are stopped, the jobs nobody claimed are the caller's; the ones a
// helper was on are finished, not dropped. So for a run: a helper stopped inside it
// finishes the job it is on and leaves the rest of the run to the caller.
TEST(OrderedWork, StoppedHelpersLeaveTheirJobsToTheCaller) {
    for (bool in_run : {false, true}) {
        SCOPED_TRACE(in_run ? "a run" : "jobs alone");
        std::atomic<bool> release{false};
        std::atomic<int> started{0};
        WorkShape shape;
        shape.helpers = 1;
        shape.jobs = 8;
        const std::thread::id caller = std::this_thread::get_id();
        Work work(shape, [&] {
            return [&](Job& job) {
                job.by = std::this_thread::get_id();
                if (job.by == caller) return;
                ++started;
                while (!release) std::this_thread::yield();
            };
        });
        for (int n = 0; n < 5; ++n) {
            Work::Draft draft = work.add();
            draft->n = n;
            if (in_run) work.hand_in_run(std::move(draft));
            else work.hand(std::move(draft));
        }
        work.release();
        while (started == 0) std::this_thread::yield();
        auto stopping = std::async(std::launch::async, [&] { work.stop(); });
        while (!work.stopping()) std::this_thread::yield();
        release = true;
        ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        int by_helper = 0;
        for (int n = 0; n < 5; ++n) {
            EXPECT_EQ(work.first().n, n);
            if (work.first().by != caller) ++by_helper;
            // The helper's is the first: it claimed the oldest, or the run whole.
            EXPECT_EQ(work.first().by != caller, n == 0);
            work.pop();
        }
        EXPECT_EQ(by_helper, 1);
    }
}

// A draft joins the list only when handed or kept: one dropped by a throw while it is
// filled in leaves nothing to wait for, and is reset.
TEST(OrderedWork, ADraftDroppedByAThrowLeavesNothingToWaitFor) {
    WorkShape shape;
    shape.jobs = 4;
    shape.bytes = 1000;
    Work work(shape, [] { return [](Job& job) { job.result = job.n; }; });
    try {
        Work::Draft draft = work.add(100);
        ASSERT_TRUE(draft);
        draft->n = 1;
        throw std::runtime_error("reading the entry failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(work.empty());
    Work::Draft next = work.add(100);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->n, 0) << "the dropped draft's job was not reset";
    next->n = 2;
    work.hand(std::move(next));
    auto waited = std::async(std::launch::async, [&] { return work.first().result; });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "waiting for a job that was never handed over";
    EXPECT_EQ(waited.get(), 2);
}

// Room set aside for a draft stays its own while the jobs ahead leave, and the ring wraps
// around to the space they free.
TEST(OrderedWork, DraftsKeepTheirRoomWhileJobsAheadLeave) {
    WorkShape shape;
    shape.jobs = 8;
    shape.bytes = 900;
    Work work(shape, [] { return [](Job&) {}; });
    std::vector<std::uint8_t*> room;
    for (int i = 0; i < 3; ++i) {
        Work::Draft draft = work.add(300);
        ASSERT_TRUE(draft);
        room.push_back(draft.room());
        work.keep(std::move(draft));
    }
    EXPECT_FALSE(work.add(300)) << "a fourth third fits in a full ring";
    EXPECT_TRUE(work.add(0)) << "a job that holds nothing needs no room";
    work.pop();
    Work::Draft wrapped = work.add(300);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped.room(), room[0]);
    work.pop();
    work.pop();
    work.keep(std::move(wrapped));
    Work::Draft after = work.add(300);
    ASSERT_TRUE(after);
    EXPECT_EQ(after.room(), room[1]);
    EXPECT_FALSE(work.add(901)) << "more than the ring";
}

// Where the helpers are behind, the caller does a new job itself as it hands it, but never
// one whose `after` is still waiting: that one would overtake the job it comes after.
TEST(OrderedWork, AJobDoneAtOnceForHelpersBehindStillWaitsForWhatItComesAfter) {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> one_done{false};
    std::atomic<bool> two_overtook{false};
    std::vector<std::thread::id> by(4);
    const std::thread::id caller = std::this_thread::get_id();
    WorkShape shape;
    shape.helpers = 1;
    shape.jobs = 8;
    shape.behind = 1;
    Work work(shape, [&] {
        return [&](Job& job) {
            by[static_cast<std::size_t>(job.n)] = std::this_thread::get_id();
            if (job.n == 0) {
                started = true;
                while (!release) std::this_thread::yield();
            }
            if (job.n == 1) one_done = true;
            if (job.n == 2 && !one_done) two_overtook = true;
        };
    });
    auto hand = [&](int n, Work::Ticket after = Work::NONE) {
        Work::Draft draft = work.add();
        draft->n = n;
        return work.hand(std::move(draft), after);
    };
    hand(0);
    while (!started) std::this_thread::yield();
    // The helper is held on job 0, so job 1 waits unclaimed: the helpers are behind.
    const Work::Ticket one = hand(1);
    hand(2, one);
    hand(3);
    EXPECT_EQ(by[3], caller) << "the helpers are behind, and job 3 was not done at once";
    release = true;
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(work.first().n, n);
        work.pop();
    }
    EXPECT_FALSE(two_overtook) << "job 2 ran before job 1, which it comes after";
}

// A first job the caller claims to do its own way holds back the jobs after it until the
// caller is through with it and pops it, even with a helper free and awake.
TEST(OrderedWork, AJobAfterOneTheCallerClaimedWaitsUntilItIsPopped) {
    std::atomic<bool> caller_through{false};
    std::atomic<bool> overtook{false};
    WorkShape shape;
    shape.helpers = 1;
    shape.jobs = 8;
    // Helpers never take the first job, so the caller's claim of it always succeeds.
    shape.claim = Claim::NEWEST;
    Work work(shape, [&] {
        return [&](Job& job) {
            if (job.n == 1 && !caller_through) overtook = true;
            job.result = job.n;
        };
    });
    auto hand = [&](int n, Work::Ticket after = Work::NONE) {
        Work::Draft draft = work.add();
        draft->n = n;
        return work.hand(std::move(draft), after);
    };
    const Work::Ticket zero = hand(0);
    hand(1, zero);
    ASSERT_TRUE(work.claim_first());
    EXPECT_TRUE(work.first_done());
    EXPECT_EQ(work.first().n, 0) << "a claimed first job is the caller's to read as it stands";
    // Job 2 wakes the helper, which then looks at job 1 too.
    hand(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    caller_through = true;
    work.pop();
    for (int n = 1; n < 3; ++n) {
        EXPECT_EQ(work.first().result, n);
        work.pop();
    }
    EXPECT_FALSE(overtook) << "job 1 started while the caller was still on the job it comes after";
}

// A list with no job has no first: asking for it is the caller's fault, told at once
// instead of a wait for a job that nobody will ever do.
TEST(OrderedWork, AnEmptyListHasNoFirstJob) {
    WorkShape shape;
    shape.jobs = 4;
    Work work(shape, [] { return [](Job&) {}; });
    auto asked = std::async(std::launch::async, [&] {
        int thrown = 0;
        for (int round = 0; round < 2; ++round) {
            try {
                work.first();
            } catch (const std::logic_error&) {
                ++thrown;
            }
            try {
                work.claim_first();
            } catch (const std::logic_error&) {
                ++thrown;
            }
            try {
                work.pop();
            } catch (const std::logic_error&) {
                ++thrown;
            }
            // Empty again after a job came and went.
            work.hand(work.add());
            work.first();
            work.pop();
        }
        return thrown;
    });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "first() on an empty list waits for ever";
    EXPECT_EQ(asked.get(), 6);
}

// Light jobs gather without a wake-up until their weight comes to `wake_bytes`; then the
// helper does them all, with the caller not waiting for any.
TEST(OrderedWork, HelpersSleepUntilTheWorkWaitingWeighsEnough) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> by_helper{0};
    WorkShape shape;
    shape.helpers = 1;
    shape.jobs = 16;
    shape.wake_jobs = 1000;
    shape.wake_bytes = 100;
    shape.caller_helps = false;
    Work work(shape, [&] {
        return [&](Job& job) {
            if (std::this_thread::get_id() != caller) ++by_helper;
            job.result = job.n;
        };
    });
    auto hand = [&](int n, std::size_t weight) {
        Work::Draft draft = work.add();
        draft->n = n;
        work.hand(std::move(draft), Work::NONE, weight);
    };
    auto wait_done = [&](int jobs) {
        for (int i = 0; i < 1000 && by_helper < jobs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return by_helper.load();
    };
    // One heavy job starts the helper, which then has nothing left and goes to sleep.
    hand(0, 100);
    ASSERT_EQ(wait_done(1), 1);
    EXPECT_EQ(work.first().result, 0);
    work.pop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int n = 1; n <= 3; ++n) hand(n, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(by_helper, 1) << "a helper was woken for 90 bytes of work";
    hand(4, 30);
    EXPECT_EQ(wait_done(5), 5) << "120 bytes of work waiting, and the helper was not woken";
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(work.first().result, n);
        work.pop();
    }
}

// A caller that hands a burst of jobs and wakes one helper for all of them leaves the rest
// of the waking to the helpers: each that finds jobs waiting beside its own wakes the
// next, for the helpers claiming the newest as for those claiming the oldest.
TEST(OrderedWork, HelpersWakeEachOtherForABurstWokenOnce) {
    for (Claim claim : {Claim::OLDEST, Claim::NEWEST}) {
        SCOPED_TRACE(claim == Claim::NEWEST ? "newest" : "oldest");
        WorkShape shape;
        shape.helpers = 4;
        shape.jobs = 16;
        shape.claim = claim;
        shape.wake_jobs = 1000;  // never by the caller's count
        shape.chain_jobs = 1;
        shape.caller_helps = false;
        // Each job waits for three to be under way at once, which only helpers woken by each
        // other can be: the caller does none of them before it asks for the first.
        std::atomic<int> inside{0}, most{0};
        Work work(shape, [&] {
            return [&](Job& job) {
                const int now = ++inside;
                for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
                }
                for (int i = 0; i < 500 && most < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --inside;
                job.result = job.n;
            };
        });
        for (int n = 0; n < 8; ++n) {
            Work::Draft draft = work.add();
            draft->n = n;
            work.hand(std::move(draft));
        }
        work.wake();
        for (int i = 0; i < 500 && most < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(most.load(), 3);
        for (int n = 0; n < 8; ++n) {
            EXPECT_EQ(work.first().result, n);
            work.pop();
        }
    }
}

}  // namespace
}  // namespace ostrel::test
