#include "platform/http/WebSocketCloseCheck.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/beast/websocket/detail/frame.hpp>

#include "system/Utils.h"

namespace tessel::http {

std::size_t CloseFrameScanner::Scan(unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        if (skip_ > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
            skip_ -= k;
            i += k;
            continue;
        }
        head_[headHave_++] = p[i++];
        if (headHave_ == 2) {
            const unsigned len7 = head_[1] & 0x7F;
            headNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        }
        if (headHave_ < headNeed_) continue;
        HeaderDone();
        if (!holding_) continue;
        if (n - i >= length_) {
            CheckClose(p + i);
            i += static_cast<std::size_t>(length_);
            holding_ = false;
        } else {
            have_ = n - i;
            std::memcpy(hold_, p + i, have_);
            return i;
        }
    }
    return n;
}

void CloseFrameScanner::HeaderDone() noexcept {
    const std::size_t extra = headNeed_ - 2 - ((head_[1] & 0x80) ? 4 : 0);
    std::uint64_t length = head_[1] & 0x7F;
    if (extra > 0) {
        length = 0;
        for (std::size_t k = 0; k < extra; ++k) length = (length << 8) | head_[2 + k];
    }
    const bool fin = (head_[0] & 0x80) != 0, rsv = (head_[0] & 0x70) != 0, masked = (head_[1] & 0x80) != 0;
    const unsigned opcode = head_[0] & 0x0F;
    headHave_ = 0;
    headNeed_ = 2;
    // Anything else about a close frame Beast refuses on its header, before the payload counts.
    if (opcode == 8 && fin && !rsv && masked && length > 2 && length <= sizeof hold_) {
        std::memcpy(key_, head_ + 2 + extra, 4);
        holding_ = true;
        length_ = length;
        have_ = 0;
    } else {
        skip_ = length;
    }
}

void CloseFrameScanner::HoldFilled(std::size_t n) noexcept {
    have_ += n;
    if (have_ < length_) return;
    CheckClose(hold_);
    holding_ = false;
    readyBegin_ = 0;
    readyEnd_ = static_cast<std::size_t>(length_);
}

std::size_t CloseFrameScanner::TakeReady(unsigned char* out, std::size_t room) noexcept {
    const std::size_t k = std::min(room, readyEnd_ - readyBegin_);
    if (k > 0) std::memcpy(out, hold_ + readyBegin_, k);
    readyBegin_ += k;
    return k;
}

void CloseFrameScanner::CheckClose(unsigned char* payload) const noexcept {
    const auto n = static_cast<std::size_t>(length_);
    // HeaderDone holds only codes with a reason (more than 2 bytes); said here as well, so that the
    // optimiser does not see n - 2 wrap in the memset below (GCC 12 warns at -O1).
    if (n <= 2) return;
    unsigned char plain[sizeof hold_];
    for (std::size_t k = 0; k < n; ++k) plain[k] = payload[k] ^ key_[k % 4];
    const auto code = static_cast<std::uint16_t>(plain[0] << 8 | plain[1]);
    // A code Beast refuses stays a protocol error (1002), as it should.
    if (!boost::beast::websocket::detail::is_valid_close_code(code)) return;
    if (IsValidUtf8(std::string_view(reinterpret_cast<const char*>(plain + 2), n - 2))) return;
    plain[0] = 1007 >> 8;
    plain[1] = 1007 & 0xFF;
    std::memset(plain + 2, ' ', n - 2);
    for (std::size_t k = 0; k < n; ++k) payload[k] = plain[k] ^ key_[k % 4];
}

}  // namespace tessel::http
