#include "wechat/Types.h"

namespace tessel {

const char* WechatMediaTypeName(TWechatMediaType AType) noexcept {
    switch (AType) {
        case mtImage:
            return "image";
        case mtVoice:
            return "voice";
        case mtVideo:
            return "video";
        case mtThumb:
            return "thumb";
    }
    return "image";
}

}  // namespace tessel
