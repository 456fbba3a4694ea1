#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelWithAndWithoutCause) {
  auto [plain, cancelPlain] = WithCancel(Context());
  cancelPlain();
  EXPECT_TRUE(plain.Done());
  EXPECT_TRUE(errors::Is(plain.Err(), ErrCanceled));
  EXPECT_TRUE(errors::Is(plain.Cause(), ErrCanceled));

  Error why = errors::New("settings changed");
  auto [caused, cancelCaused] = WithCancel(Context());
  cancelCaused(why);
  cancelCaused(errors::New("second cancel is ignored"));
  EXPECT_TRUE(errors::Is(caused.Err(), ErrCanceled));
  EXPECT_TRUE(caused.Cause().Same(why));
}

TEST(Context, ChildrenFollowParentNotTheOtherWay) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelSibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  Error why = errors::New("shutdown");
  cancelParent(why);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Cause().Same(why));

  // A child made from a finished parent starts finished.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Cause().Same(why));
}

TEST(Context, DeadlineExpiresAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  auto [child, cancelChild] = WithTimeout(ctx, 10s);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());  // the earlier deadline wins
  EXPECT_TRUE(child.WaitFor(5s));
  // A child made after the inherited deadline passed ends by itself, maybe before the
  // timer has ended the parent.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(errors::Is(child.Err(), ErrDeadlineExceeded));

  auto [past, cancelPast] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, WaitHonoursTimeLimit) {
  auto [ctx, cancel] = WithCancel(Context());
  auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_FALSE(Sleep(ctx, 1ms));
}

TEST(Context, WakeUpUnblocksBlockedOperation) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> woken{false};
  std::mutex mu;
  std::condition_variable cv;
  // A stand-in for a blocked read: it only returns when its wake-up runs.
  Registration reg = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  });
  std::thread reader([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return woken.load(); });
  });
  std::this_thread::sleep_for(5ms);
  cancel();
  reader.join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(reg.Stop());  // already ran

  // A stopped registration never runs; one made after the end runs at once.
  auto [ctx2, cancel2] = WithCancel(Context());
  bool ran = false;
  Registration r2 = ctx2.OnDone([&] { ran = true; });
  EXPECT_TRUE(r2.Stop());
  cancel2();
  EXPECT_FALSE(ran);
  Registration r3 = ctx2.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, StopWaitsForARunningWakeUp) {
  // Stopped while it runs on the cancelling thread: Stop returns after it, so its owner may
  // free what it captured right away.
  auto [ctx, cancel] = WithCancel(Context());
  // A promise, not std::atomic::wait: MinGW's libstdc++ 12 can lose that wait's wake-up.
  std::promise<void> entered;
  std::future<void> enteredF = entered.get_future();
  std::atomic<bool> finished{false};
  Registration reg = ctx.OnDone([&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);  // a slow wake-up; only makes a Stop that does not wait show
    finished = true;
  });
  std::thread canceller([&] { cancel(); });
  enteredF.wait();
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished);
  canceller.join();

  // A wake-up stopped by an earlier one never runs; a wake-up may stop itself.
  auto [ctx2, cancel2] = WithCancel(Context());
  bool ran = false;
  std::optional<Registration> second, self;
  Registration first = ctx2.OnDone([&] { EXPECT_TRUE(second->Stop()); });
  second = ctx2.OnDone([&] { ran = true; });
  self = ctx2.OnDone([&] { self->Stop(); });
  cancel2();
  EXPECT_FALSE(ran);
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = Clock::now();
  Error err = Sleep(ctx, 10s);
  t.join();
  EXPECT_TRUE(errors::Is(err, ErrCanceled));
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace kestrune::base
