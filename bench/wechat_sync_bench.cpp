// The follower synchronisation of the WeChat module: 10 000 followers fetched from the fake API of
// tests/e2e/wechat_fake.py (ids in one user/get page, details 100 per user/info/batchget) and
// written into a SQLite table. Prints "wechat_sync_10000_ms <median of 5 rounds> ms".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include "database/DBHelper.h"
#include "tests/wechat/WechatDMSupport.h"

int main() {
    using namespace tessel;
    try {
        constexpr int kFollowers = 10000;
        test::TWechatModuleFixture fixture("WXBENCH",
                                           "DriverID=SQLite;Pooled=True;Database={folder}/wechat.db",
                                           "wechat-sqlite.sql", kFollowers);
        const TWechatAccount account = fixture.FModule.FindAccount("测试号");
        std::vector<double> ms;
        for (int round = 0; round < 6; ++round) {  // the first one warms up (token, caches)
            fixture.Script("DELETE FROM wechat_user");
            const auto start = std::chrono::steady_clock::now();
            auto request = fixture.FModule.NewRequest(account);
            const std::vector<TWechatUser> users = request->GetUserList(utNormal);
            if (users.size() != kFollowers) {
                std::fprintf(stderr, "# wechat_sync: %zu followers, %s\n", users.size(),
                             request->ErrorText().c_str());
                return 1;
            }
            {
                TPooledDBHelper worker(fixture.FName);
                TWechatDM::SaveUsers(*worker, account.FAccountID, users);
            }
            const double elapsed =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (round > 0) ms.push_back(elapsed);
        }
        const auto stored = fixture.Open("SELECT COUNT(*) AS n FROM wechat_user").Value(0, "n").AsInt64();
        if (stored != kFollowers)
            std::fprintf(stderr, "# wechat_sync: %lld rows stored\n", static_cast<long long>(stored));
        std::sort(ms.begin(), ms.end());
        std::printf("wechat_sync_10000_ms %.0f ms\n", ms[ms.size() / 2]);
        std::fprintf(stderr, "# wechat_sync: %.0f .. %.0f ms over %zu rounds\n", ms.front(), ms.back(),
                     ms.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "# wechat_sync failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
