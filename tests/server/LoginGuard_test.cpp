#include "server/LoginGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

using std::chrono::seconds;

class LoginGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        guard.SetClock([this] { return now; });
        guard.SetLockLog([this](const std::string& AKey, seconds) { locks.push_back(AKey); });
    }
    void Advance(seconds ASeconds) { now += ASeconds; }

    TLoginClock::time_point now = TLoginClock::time_point(seconds(1'000'000));
    std::shared_ptr<TMemoryLoginFailureStore> store = std::make_shared<TMemoryLoginFailureStore>();
    TLoginGuard guard{store};
    std::vector<std::string> locks;
    const TLoginKeys ann{LoginUserKey("lite", "Ann"), LoginAddressKey("10.0.0.1")};
};

TEST_F(LoginGuardTest, FreeTriesThenDoublingWaitsThenALock) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(guard.Admit(ann).Admitted) << i;
        guard.Failed(ann);
    }
    // Failures 6.. wait 1, 2, 4, 8, 16, 30, 30, ... seconds; a try inside the wait is refused.
    const int waits[] = {0, 1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30};
    for (int failures = 5; failures < 19; ++failures) {
        const seconds wait(waits[failures - 5]);
        if (wait.count() > 0) {
            Advance(wait - seconds(1));
            const TLoginAdmission early = guard.Admit(ann);
            EXPECT_FALSE(early.Admitted) << failures;
            EXPECT_EQ(early.Wait, seconds(1)) << failures;
            Advance(seconds(1));
        }
        ASSERT_TRUE(guard.Admit(ann).Admitted) << failures;
        guard.Failed(ann);
    }
    EXPECT_TRUE(locks.empty());
    Advance(seconds(30));
    guard.Failed(ann);  // the 20th: both keys locked, one log line each
    EXPECT_EQ(locks, (std::vector<std::string>{ann.User, ann.Address}));
    const TLoginAdmission locked = guard.Admit(ann);
    EXPECT_TRUE(locked.Locked);
    EXPECT_EQ(locked.Wait, seconds(15 * 60));
    // Another user from the address and the user from another address are refused as well.
    EXPECT_FALSE(guard.Admit({LoginUserKey("LITE", "ben"), ann.Address}).Admitted);
    EXPECT_FALSE(guard.Admit({LoginUserKey("LITE", "ANN"), LoginAddressKey("10.0.0.2")}).Admitted);
    Advance(seconds(15 * 60));
    EXPECT_TRUE(guard.Admit(ann).Admitted);
    guard.Failed(ann);  // after a lock the count starts over
    EXPECT_TRUE(guard.Admit(ann).Admitted);
    EXPECT_EQ(locks.size(), 2u);
}

TEST_F(LoginGuardTest, SuccessClearsTheUserNotTheAddressAndQuietCountersAreForgotten) {
    for (int i = 0; i < 6; ++i) guard.Failed(ann);
    EXPECT_FALSE(guard.Admit(ann).Admitted);
    guard.Succeeded(ann);
    EXPECT_EQ(store->Get(ann.User).Count, 0);
    EXPECT_EQ(store->Get(ann.Address).Count, 6);
    EXPECT_FALSE(guard.Admit(ann).Admitted) << "the address still waits";
    Advance(seconds(16 * 60));
    guard.Failed({LoginUserKey("LITE", "cy"), {}});
    guard.Failed(ann);
    EXPECT_EQ(store->Get(ann.Address).Count, 1) << "quiet for longer than a lock: started over";
    // Settings: no lock, no waits.
    TLoginThrottlePolicy off;
    off.DelayMax = seconds(0);
    off.LockTries = 0;
    guard.SetPolicy(off);
    for (int i = 0; i < 50; ++i) guard.Failed(ann);
    EXPECT_TRUE(guard.Admit(ann).Admitted);
    EXPECT_TRUE(locks.empty());
}

TEST_F(LoginGuardTest, TheStoreForgetsQuietKeysAsOthersArrive) {
    for (int i = 0; i < 3000; ++i) {
        guard.Failed({LoginUserKey("LITE", "u" + std::to_string(i)), {}});
        if (i == 1000) Advance(seconds(17 * 60));
    }
    EXPECT_LT(store->Size(), 2100u);
}

}  // namespace
}  // namespace tessel
