// Plugin attribute texts in the display languages.
#include "rest/Attribute.h"

#include <array>
#include <utility>

namespace tessel {

namespace {

struct TTranslation {
  std::string_view Simplified;
  std::string_view Traditional;
  bool PluginNameOnly = false;
};

constexpr std::array<TTranslation, 31> kNames = {{
    {"数据", "數據"},
    {"查询数据", "查詢數據"},
    {"执行语句", "執行語句"},
    {"存储过程", "存儲過程"},
    {"获取SQL列表", "獲取SQL列表"},
    {"数据库连接列表", "數據庫連接列表"},
    {"批量入库", "批量入庫"},
    {"车辆定位", "車輛定位"},
    {"获取车辆位置数据", "獲取車輛位置數據"},
    {"保存位置数据", "保存位置數據", true},
    {"查询订单状态", "查詢訂單狀態", true},
    {"绑定或更新车辆", "綁定或更新車輛"},
    {"查询绑定的车辆", "查詢綁定的車輛"},
    {"删除绑定的车辆", "刪除綁定的車輛"},
    {"地图", "地圖"},
    {"谷歌地图", "谷歌地圖"},
    {"短信", "短訊"},
    {"短信验证", "短信驗證"},
    {"获取短信验证码", "獲取短信驗證碼"},
    {"验证短信验证码", "驗證短信驗證碼"},
    {"系统", "系統"},
    {"系统信息", "系統資訊"},
    {"系统时间", "系統時間"},
    {"帮助信息", "幫助資訊"},
    {"客户端IP", "客戶端IP"},
    {"获得64位唯一Id", "獲得64位唯一Id"},
    {"用户", "用戶"},
    {"用户登录", "用戶登入"},
    {"重置 Token", "重置 Token"},
    {"微信", "微信"},
    {"微信公众号", "微信公眾號"},
}};

constexpr std::array<TTranslation, 4> kDescriptions = {{
    {"password 为密码 MD5 后的值", "password 為密碼 MD5 後的值"},
    {"num 手机号，code 验证码", "num 手機號，code 驗證碼"},
    {"phone 手机号", "phone 手機號"},
    {"code 验证码", "code 驗證碼"},
}};

std::string Translated(std::string_view AText, std::string_view ATraditional) {
  return std::string(ATraditional.empty() ? AText : ATraditional);
}

}  // namespace

std::string_view TraditionalName(std::string_view ASimplified, bool APluginName) {
  for (const TTranslation& t : kNames)
    if (t.Simplified == ASimplified && (APluginName || !t.PluginNameOnly)) return t.Traditional;
  return {};
}

std::string_view TraditionalDescription(std::string_view ASimplified) {
  for (const TTranslation& t : kDescriptions)
    if (t.Simplified == ASimplified) return t.Traditional;
  return {};
}

TPluginInfo PluginInfoFromAttributes(const TPluginAttributes& AAttributes, int ALanguage) {
  TPluginInfo info;
  const bool traditional = ALanguage == plTraditionalChinese;
  info.FCategory = traditional ? Translated(AAttributes.Category, TraditionalName(AAttributes.Category, false))
                               : std::string(AAttributes.Category);
  info.FName = traditional ? Translated(AAttributes.Name, TraditionalName(AAttributes.Name, true))
                           : std::string(AAttributes.Name);
  info.FDescription = traditional
                          ? Translated(AAttributes.Description, TraditionalDescription(AAttributes.Description))
                          : std::string(AAttributes.Description);
  info.FMethod = AAttributes.Method;
  info.FFileName = AAttributes.FileName;
  info.FParams = AAttributes.Params;
  info.FKind = plgBuiltIn;
  info.FTokenRequired = AAttributes.TokenRequired;
  info.FAvailable = AAttributes.Available;
  return info;
}

}  // namespace tessel
