// Version numbers, bit helpers, the base component and the main-thread hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "system/Classes.h"
#include "system/FileVersion.h"
#include "system/NumericHelper.h"

using namespace tessel;

TEST(FileVersion, ParsesPrintsAndCompares) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2", "1.2.0.0"}, {"1.2.3.4", "1.2.3.4"}, {" 10 . 20 .3", "10.20.3.0"},
        {"", "0.0.0.0"},    {"7", "7.0.0.0"},       {"1.2.3.4.5", "1.2.3.4"}, {"65535.0.0.1", "65535.0.0.1"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(TFileVersion::FromString(in).ToString(), out) << in;
    for (const char* bad : {"1.x", "1..2", "a", "1.2.-3", "65536", "1.2.3.4x", "1."})
        EXPECT_THROW(TFileVersion::FromString(bad), EConvertError) << bad;
    auto v = [](const char* s) { return TFileVersion::FromString(s); };
    EXPECT_LT(v("1.2.3.4"), v("1.2.3.5"));
    EXPECT_LT(v("1.2.9.9"), v("1.3"));
    EXPECT_LT(v("1.65535"), v("2"));
    EXPECT_EQ(v("1.2"), v("1.2.0.0"));
    EXPECT_GT(v("10.0"), v("9.99"));
}

TEST(NumericHelper, BitsOfWordsAndCardinals) {
    EXPECT_TRUE(TCardinalHelper::GetBit(0x80000000u, 31));
    EXPECT_FALSE(TCardinalHelper::GetBit(0x7FFFFFFFu, 31));
    EXPECT_TRUE(TCardinalHelper::GetBit(1u, 0));
    EXPECT_EQ(TCardinalHelper::SetBit(0u, 31, true), 0x80000000u);
    EXPECT_EQ(TCardinalHelper::SetBit(0xFFFFFFFFu, 4, false), 0xFFFFFFEFu);
    EXPECT_EQ(TCardinalHelper::SetBit(5u, 0, true), 5u);
    EXPECT_EQ(TWordHelper::SetBit(0, 15, true), 0x8000);
    EXPECT_EQ(TWordHelper::SetBit(0xFFFF, 0, false), 0xFFFE);
    EXPECT_TRUE(TWordHelper::GetBit(0x0400, 10));
    for (int i = 0; i < 32; ++i) {
        std::uint32_t v = TCardinalHelper::SetBit(0, i, true);
        for (int j = 0; j < 32; ++j) EXPECT_EQ(TCardinalHelper::GetBit(v, j), i == j);
    }
    EXPECT_THROW(TCardinalHelper::GetBit(1, 32), ERangeError);
    EXPECT_THROW(TCardinalHelper::SetBit(1, -1, true), ERangeError);
    EXPECT_THROW(TWordHelper::GetBit(1, 16), ERangeError);
}

TEST(Classes, BaseComponent) {
    TBaseComponent c;
    EXPECT_STREQ(TBaseComponent::SDKVersion(), "21.8.11");
    EXPECT_EQ(c.LastError(), "");
    c.SetLastError("失败");
    EXPECT_EQ(c.LastError(), "失败");
}

namespace {

// A main thread stand-in: runs queued tasks until stopped.
class MainLoop {
public:
    MainLoop() {
        SetMainThreadDispatcher([this](std::function<void()> t) {
            std::lock_guard l(lock_);
            tasks_.push_back(std::move(t));
            cv_.notify_all();
        });
        thread_ = std::thread([this] {
            MarkMainThread();
            std::unique_lock l(lock_);
            while (!stop_) {
                cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
                while (!tasks_.empty()) {
                    auto t = std::move(tasks_.front());
                    tasks_.pop_front();
                    l.unlock();
                    t();
                    l.lock();
                }
            }
        });
    }
    ~MainLoop() {
        SetMainThreadDispatcher({});
        {
            std::lock_guard l(lock_);
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }
    std::thread::id Id() const { return thread_.get_id(); }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

TEST(Classes, SynchronizeRunsOnTheMainThreadAndCarriesErrors) {
    std::thread::id ran;
    Synchronize([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id());  // no dispatcher: on the caller
    {
        MainLoop loop;
        Synchronize([&] { ran = std::this_thread::get_id(); });
        EXPECT_EQ(ran, loop.Id());
        EXPECT_THROW(Synchronize([] { throw std::runtime_error("x"); }), std::runtime_error);
        std::atomic<bool> queued{false};
        Queue([&] { queued = true; });
        for (int i = 0; i < 2000 && !queued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(queued);
        // A main thread that is busy: the caller gives up when told to.
        std::atomic<bool> release{false};
        Queue([&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        auto start = std::chrono::steady_clock::now();
        std::atomic<int> polls{0};
        Synchronize([] {}, [&] { return ++polls >= 3; });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        release = true;
    }
}
