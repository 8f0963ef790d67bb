// The records and enumerations of the WeChat official-account API: accounts, followers, tags,
// templates, and the kinds of users, tag and black-list actions, QR codes, media and head images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/DateTime.h"

namespace tessel {

// One row of wechat_account.
struct TWechatAccount {
    int64_t FAccountID = 0;
    std::string FAppid;
    std::string FAppsecret;
    std::string FToken;  // the message server's token (not the access token)
    std::string FEncodingAESKey;
    int32_t FPrimaryIndustryID = 0;
    int32_t FSecondaryIndustryID = 0;
    std::string FWechatID;
    std::string FName;
    std::string FServer;
    TDateTime FExpireTime = 0;  // of FAccessToken
    TDateTime FModified = 0;
    std::string FAccessToken;
    std::string FRemark;
    uint8_t FAvailable = 0;
};

// A follower as the API describes it (user/info, user/info/batchget), with the columns that only
// the tables hold (FUserid, FAccountID, FGroupName, FBlocked).
struct TWechatUser {
    int64_t FUserid = 0;
    int64_t FAccountID = 0;
    std::string FOpenid;
    std::string FName;  // "nickname"
    int32_t FSex = 0;
    std::string FCountry;
    std::string FProvince;
    std::string FCity;
    std::string FLanguage;
    std::string FHeadimgURL;
    int32_t FGroupID = 0;
    std::string FGroupName;
    std::vector<int32_t> FTagidList;
    int32_t FSubscribe = 0;
    int64_t FSubscribeTime = 0;  // Unix seconds
    std::string FSubscribeScene;
    std::string FUnionID;
    int32_t FQRScene = 0;
    std::string FQRSceneStr;
    std::string FRemark;
    uint8_t FBlocked = 0;
};

struct TWechatTag {
    int32_t Id = 0;
    std::string Name;
    int32_t Count = 0;
};

struct TWechatTemplate {
    std::string FTemplateId;
    std::string FTitle;
    std::string FPrimaryIndustry;
    std::string FDeputyIndustry;
    std::string FContent;
    std::string FExample;
};

// template/get_industry: the primary and the secondary industry, each a first and a second class.
struct TWechatIndustry {
    std::string FPrimaryFirstClass;
    std::string FPrimarySecondClass;
    std::string FSecondaryFirstClass;
    std::string FSecondarySecondClass;
};

// One article of a news message.
struct TWechatArticle {
    std::string FTitle;
    std::string FDescription;
    std::string FUrl;
    std::string FPicUrl;
};

enum TWechatUserType { utNormal, utBlocked };
enum TWechatTagAction { taAdd, taRemove };
enum TWechatBlacklistAction { baAdd, baRemove };
enum TWechatQRCodeType { QR_SCENE, QR_LIMIT_SCENE };
enum TWechatMediaType { mtImage, mtVoice, mtVideo, mtThumb };
enum TWechatHeadImageSize { hi46, hi64, hi96, hi132, hi640 };

// "image", "voice", "video", "thumb": the type= value of media/upload.
const char* WechatMediaTypeName(TWechatMediaType AType) noexcept;

}  // namespace tessel
