// The stored form of a session keeps every field and every value type.
#include <gtest/gtest.h>

#include "platform/redis/RedisSessionStore.h"

namespace tessel::redis {
namespace {

using http::Value;

TEST(SessionCodec, RoundTripKeepsOwnerTimesAndTypedValues) {
    const auto now = http::SessionClock::now();
    http::Session s("ABC", http::SessionLock::Both, {"10.0.0.1", "192.168.1.9"}, now, std::chrono::seconds(90));
    s.SetCreated(now - std::chrono::hours(1));
    s.SetFinalExpire(now + std::chrono::hours(2));
    http::Record& v = s.Values();
    v.Set("null", Value());
    v.SetBoolean("bool", true);
    v.SetInteger("int", -2147483647 - 1);
    v.SetLargeInt("large", 9007199254740993LL);
    v.SetFloat("float", 0.1 + 0.2);
    v.Set("money", Value::CurrencyScaled(-123456789));
    v.SetDateTime("when", 45123.5);
    v.SetText("text", "用户 \"quoted\"\n");
    v.SetStream("bytes", std::string("\0\xff\x01", 3));
    v.NewRecord("rec").SetText("inner", "x");
    v.NewArray("arr").Add(Value::Integer(7));
    v.Set("call", Value::Function("Fn", {}));
    v.Set("err", Value::Error("failed"));

    auto back = DecodeSession("ABC", EncodeSession(s));
    EXPECT_EQ(back->Id(), "ABC");
    EXPECT_EQ(back->LockType(), http::SessionLock::Both);
    EXPECT_EQ(back->Owner().clientAddress, "10.0.0.1");
    EXPECT_EQ(back->Owner().forwardedAddress, "192.168.1.9");
    EXPECT_EQ(back->KeepAlive(), std::chrono::seconds(90));
    using std::chrono::milliseconds;
    auto ms = [](auto t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); };
    EXPECT_EQ(ms(back->Created()), ms(s.Created()));
    EXPECT_EQ(ms(back->LastUsed()), ms(s.LastUsed()));
    EXPECT_EQ(ms(back->FinalExpire()), ms(s.FinalExpire()));
    ASSERT_EQ(back->Values().Count(), v.Count());
    for (const auto& m : v) {
        const Value* got = back->Values().Find(m.name);
        ASSERT_NE(got, nullptr) << m.name;
        EXPECT_EQ(got->Type(), m.value.Type()) << m.name;
        EXPECT_TRUE(*got == m.value) << m.name << ": " << got->DebugString() << " vs " << m.value.DebugString();
    }
}

TEST(SessionCodec, NoFinalExpiryStaysNone) {
    http::Session s("X", http::SessionLock::None, {}, http::SessionClock::now(), std::chrono::seconds(5));
    EXPECT_EQ(DecodeSession("X", EncodeSession(s))->FinalExpire(), http::SessionClock::time_point{});
}

TEST(SessionCodec, UnreadableTextIsASessionError) {
    for (const char* text : {"", "{", "[]", R"({"lock":9,"client":"","forwarded":""})",
                             R"({"lock":0,"client":"","forwarded":"","created":0,"used":0,"keep_alive":1,"final":0,"values":[["a",[99]]]})"})
        EXPECT_THROW(DecodeSession("X", text), http::SessionError) << text;
}

}  // namespace
}  // namespace tessel::redis
