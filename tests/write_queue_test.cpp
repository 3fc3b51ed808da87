// The write queue's job contract: a job joins the queue only when handed over or kept, so
// that a throw while it is filled in leaves nothing for the judging to wait on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "codec/write_queue.h"

namespace ostrel::test {
namespace {

TEST(WriteQueue, ADraftDroppedByAThrowLeavesNothingToWaitFor) {
    WriteQueue queue([](WriteJob& job) {
        job.out = FileHandle();
        job.state.store(WriteJob::WRITTEN, std::memory_order_release);
    });
    int descriptor = -1;
    try {
        WriteQueue::Draft draft = queue.add(100);
        ASSERT_TRUE(draft);
        draft->out = FileHandle(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        descriptor = draft->out.get();
        throw std::runtime_error("reading the entry failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "the dropped draft's file was left open";

    // The next job takes its place, and waiting for the first job waits for it alone.
    WriteQueue::Draft next = queue.add(100);
    ASSERT_TRUE(next);
    next->entry = 2;
    queue.hand_over(std::move(next));
    auto waited = std::async(std::launch::async, [&] { return queue.wait_first().entry; });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "waiting for a job that was never handed over";
    EXPECT_EQ(waited.get(), 2u);
    queue.remove_first();
    EXPECT_TRUE(queue.empty());
}

// Room set aside for a draft stays its own while the jobs ahead leave, and the ring wraps
// around to the space they free.
TEST(WriteQueue, DraftsKeepTheirRoomWhileJobsAheadLeave) {
    WriteQueue queue([](WriteJob& job) { job.state.store(WriteJob::WRITTEN, std::memory_order_release); });
    const std::size_t third = WriteQueue::RING_SIZE / 3;
    std::vector<std::uint8_t*> content;
    for (int i = 0; i < 3; ++i) {
        WriteQueue::Draft draft = queue.add(third);
        ASSERT_TRUE(draft);
        content.push_back(draft->content);
        queue.keep(std::move(draft));
    }
    EXPECT_FALSE(queue.add(third)) << "a fourth third fits in a full ring";
    queue.remove_first();
    WriteQueue::Draft wrapped = queue.add(third);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->content, content[0]);
    queue.remove_first();
    queue.remove_first();
    queue.keep(std::move(wrapped));
    WriteQueue::Draft after = queue.add(third);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->content, content[1]);
}

}  // namespace
}  // namespace ostrel::test
