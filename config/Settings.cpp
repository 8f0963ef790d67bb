#include "config/Settings.h"

#include <memory>
#include <mutex>

namespace tessel {

const std::vector<TPropInfo>& TSettings::PropertyTable() {
    // Property, kind, index (per kind), section, key (empty: the property name), default text
    // (empty: registered in InitDefaults).
    static const std::vector<TPropInfo> table = {
        {"Port", TPropKind::pkInteger, 0, "general", "http_port", "8809"},
        {"HttpsPort", TPropKind::pkInteger, 1, "general", "https_port", "443"},
        {"CompressionLevel", TPropKind::pkInteger, 2, "general", "compression_level", "1"},
        {"ClientAliveTimeOut", TPropKind::pkInteger, 3, "general", "client_alive_timeout", "3600"},
        {"MaxConnectionNumber", TPropKind::pkInteger, 4, "general", "max_connection", "500000"},
        {"ConnectionPeak", TPropKind::pkInteger, 5, "general", "connection_peak", "0"},
        {"SessionTimeout", TPropKind::pkInteger, 6, "general", "session_timeout", "1440"},
        {"ServerIPVersion", TPropKind::pkInteger, 7, "general", "server_ip_version", "0"},
        {"ThreadPoolMax", TPropKind::pkInteger, 8, "general", "thread_pool_max", "512"},
        {"NetworkThreads", TPropKind::pkInteger, 37, "general", "network_threads", "0"},
        {"RecvBytesPerSec", TPropKind::pkInteger, 9, "general", "recv_bytes_per_sec", "0"},
        {"SendBytesPerSec", TPropKind::pkInteger, 10, "general", "send_bytes_per_sec", "0"},
        {"DataInTotal", TPropKind::pkInt64, 0, "general", "data_in_total", "0"},
        {"DataOutTotal", TPropKind::pkInt64, 1, "general", "data_out_total", "0"},
        {"SessionLockType", TPropKind::pkInteger, 11, "general", "session_lock_type", "3"},
        {"ConnectionPeakTime", TPropKind::pkFloat, 0, "general", "connection_peak_time", "0.0"},
        {"MultiThreaded", TPropKind::pkBoolean, 0, "general", "multi_threaded", "1"},
        {"RestartOnListenLost", TPropKind::pkBoolean, 1, "general", "restart_on_listen_lost", "1"},
        {"RestartOnListenError", TPropKind::pkBoolean, 2, "general", "restart_on_listen_error", "1"},
        {"CheckSession", TPropKind::pkBoolean, 3, "general", "check_session", "0"},
        {"CheckDBConnecion", TPropKind::pkBoolean, 4, "general", "check_db_connection", "0"},
        {"CountNetworkTraffic", TPropKind::pkBoolean, 5, "general", "count_network_traffic", "1"},
        {"GlobalConnectionDefName", TPropKind::pkString, 0, "general", "global_connection_def_name", "ORVA"},
        {"ConnectionDefName", TPropKind::pkString, 1, "general", "connection_def_name", ""},
        {"MD5Salt", TPropKind::pkString, 2, "general", "md5_salt", ""},
        {"EventKinds", TPropKind::pkInteger, 12, "log", "event_kinds", "3071"},
        {"LogItemMax", TPropKind::pkInteger, 13, "log", "max_item", "1024"},
        {"LogBufferSize", TPropKind::pkInteger, 14, "log", "buffer_size", "4"},
        {"LogSaveTypes", TPropKind::pkInteger, 15, "log", "save_types", "127"},
        {"SQLLogOptions", TPropKind::pkInteger, 16, "log", "sql_log_options", "31"},
        {"LogHistoryMax", TPropKind::pkInteger, 17, "log", "history_max", "7"},
        {"SocketPacketSize", TPropKind::pkInteger, 18, "socket", "", "11680"},
        {"SocketMaxReadSize", TPropKind::pkInteger, 19, "socket", "", "513920"},
        {"SocketMaxSendSize", TPropKind::pkInteger, 20, "socket", "", "513920"},
        {"SocketSendBufferSize", TPropKind::pkInteger, 21, "socket", "", "513920"},
        {"SocketReadBufferSize", TPropKind::pkInteger, 22, "socket", "", "513920"},
        {"DatacenterId", TPropKind::pkInteger, 23, "snowflake", "data_center_id", "9"},
        {"WorkerId", TPropKind::pkInteger, 24, "snowflake", "worker_id", "9"},
        {"Epoch", TPropKind::pkInt64, 2, "snowflake", "epoch", "1544572800"},
        {"UploadFileMaxSize", TPropKind::pkInteger, 25, "file_transfer", "upload_file_size_max", "32"},
        {"UploadMinFreeSpace", TPropKind::pkInteger, 90, "file_transfer", "upload_min_free_space", "1024"},
        {"LoginFreeTries", TPropKind::pkInteger, 91, "login", "free_tries", "5"},
        {"LoginDelayMax", TPropKind::pkInteger, 92, "login", "delay_max", "30"},
        {"LoginLockTries", TPropKind::pkInteger, 93, "login", "lock_tries", "20"},
        {"LoginLockMinutes", TPropKind::pkInteger, 94, "login", "lock_minutes", "15"},
        {"UseSingleDirectory", TPropKind::pkBoolean, 6, "file_transfer", "use_single_directory", "0"},
        {"UploadFolder", TPropKind::pkString, 3, "file_transfer", "upload_folder", ""},
        {"UIRefreshInterval", TPropKind::pkInteger, 26, "ui", "ui_refresh_interval", "2"},
        {"AskNoMoreWhenQuit", TPropKind::pkBoolean, 7, "ui", "ask_no_more_when_quit", "0"},
        {"ShowIPAddress", TPropKind::pkBoolean, 8, "ui", "show_ip_address", "1"},
        {"AppTitle", TPropKind::pkString, 4, "ui", "app_title", ""},
        {"GlobalDBAccessMode", TPropKind::pkInteger, 27, "rest", "db_access_mode", "1"},
        {"RestEnabled", TPropKind::pkBoolean, 9, "rest", "enabled", "1"},
        {"ForceEncryption", TPropKind::pkBoolean, 10, "remote_function", "force_encryption", "0"},
        {"SecureKey", TPropKind::pkString, 5, "remote_function", "secure_key", ""},
        {"DataServerModuleFileName", TPropKind::pkString, 6, "remote_function", "module_file_name", ""},
        {"WebSocketEnabled", TPropKind::pkBoolean, 11, "websocket", "enabled", "1"},
        {"WebSocketModuleFileName", TPropKind::pkString, 7, "websocket", "module_file_name", ""},
        {"WebSocketPingInterval", TPropKind::pkInteger, 36, "websocket", "ping_interval", "30"},
        {"WebServerEnabled", TPropKind::pkBoolean, 12, "webserver", "enabled", "1"},
        {"DocumentRootFolder", TPropKind::pkString, 8, "webserver", "document_root", ""},
        {"ResponseHeaders", TPropKind::pkString, 9, "webserver", "response_headers", ""},
        {"MessengerServerEnable", TPropKind::pkBoolean, 13, "messenger", "enable", "1"},
        {"MessengerModuleFileName", TPropKind::pkString, 10, "messenger", "module_file_name", ""},
        {"AllowExpiredCert", TPropKind::pkBoolean, 14, "cert", "allow_expired_cert", "0"},
        {"UsePFXCert", TPropKind::pkBoolean, 15, "cert", "use_pfx_cert", "1"},
        {"RootCertFileName", TPropKind::pkString, 11, "cert", "root_cert_file", ""},
        {"PFXCertFileName", TPropKind::pkString, 12, "cert", "pfx_cert_file", ""},
        {"PFXCertPassword", TPropKind::pkString, 13, "cert", "pfx_cert_password", ""},
        {"X509CertFileName", TPropKind::pkString, 14, "cert", "x509_cert_file", ""},
        {"X509CertKeyFileName", TPropKind::pkString, 15, "cert", "X509_cert_key_file", ""},
        {"X509CertKey", TPropKind::pkString, 16, "cert", "X509_cert_key", ""},
        {"CheckMapTileVersion", TPropKind::pkBoolean, 16, "maps", "check_maptile_version", "0"},
        {"CheckTileVerisonIntervalHours", TPropKind::pkInteger, 28, "maps", "check_tile_ver_interval_hours",
         "3"},
        {"AccessKeyId", TPropKind::pkString, 17, "aliyun_sms", "access_key_id", ""},
        {"AccessKeySecret", TPropKind::pkString, 18, "aliyun_sms", "access_key_secret", ""},
        {"TemplateCode", TPropKind::pkString, 19, "aliyun_sms", "template_code", ""},
        {"FreeSignName", TPropKind::pkString, 20, "aliyun_sms", "free_sign_name", ""},
        {"DayuAppKey", TPropKind::pkString, 21, "ali_dayu", "app_key", ""},
        {"DayuAppSecret", TPropKind::pkString, 22, "ali_dayu", "app_secret", ""},
        {"DayuTemplateCode", TPropKind::pkString, 23, "ali_dayu", "template_code", ""},
        {"DayuSignName", TPropKind::pkString, 24, "ali_dayu", "sign_name", ""},
        {"defaultLanguage", TPropKind::pkInteger, 29, "language", "", "0"},
        {"RemoteFunctionMaxBody", TPropKind::pkInteger, 30, "limits", "remote_function_max_body", "0"},
        {"RemoteFunctionBatchMax", TPropKind::pkInteger, 31, "limits", "remote_function_batch_max", "1000"},
        {"WebSocketQueueMaxBytes", TPropKind::pkInteger, 32, "limits", "websocket_queue_max_bytes", "16777216"},
        {"WebSocketQueueMaxMessages", TPropKind::pkInteger, 33, "limits", "websocket_queue_max_messages", "1024"},
        {"MaxConnectionsPerAddress", TPropKind::pkInteger, 95, "limits", "max_connections_per_address", "0"},
        {"RequestBodyMinRate", TPropKind::pkInteger, 34, "limits", "body_min_rate", "1024"},
        {"RequestBodyRateWindow", TPropKind::pkInteger, 35, "limits", "body_rate_window", "30"},
        {"MetricsPath", TPropKind::pkString, 25, "operation", "metrics_path", "/metrics"},
        {"SmsAliYunEndpoint", TPropKind::pkString, 60, "sms", "aliyun_endpoint", "https://dysmsapi.aliyuncs.com"},
        {"SmsAliDayuEndpoint", TPropKind::pkString, 61, "sms", "alidayu_endpoint", "https://gw.api.taobao.com"},
        {"SurveyConnectionDefName", TPropKind::pkString, 62, "sms", "survey_connection_def_name", "qmz-Survey"},
        {"SurveyPasswordSQL", TPropKind::pkString, 63, "sms", "survey_password_sql",
         "UPDATE [SurveyBase].[dbo].[SurveyPerson] SET [password]=? WHERE surveyPersonID=?"},
        {"SmsConnectTimeout", TPropKind::pkInteger, 60, "sms", "connect_timeout", "5"},
        {"SmsTimeout", TPropKind::pkInteger, 61, "sms", "timeout", "15"},
        {"SmsPhoneInterval", TPropKind::pkInteger, 62, "sms", "phone_interval", "60"},
        {"SmsPhoneDailyMax", TPropKind::pkInteger, 63, "sms", "phone_daily_max", "10"},
        {"SmsPeerHourlyMax", TPropKind::pkInteger, 64, "sms", "peer_hourly_max", "20"},
        {"CorsAllowedOrigins", TPropKind::pkString, 70, "http", "cors_allowed_origins", ""},
        {"CorsAllowCredentials", TPropKind::pkBoolean, 70, "http", "cors_allow_credentials", "0"},
        {"CorsMaxAge", TPropKind::pkInteger, 70, "http", "cors_max_age", "600"},
        {"WechatEnabled", TPropKind::pkBoolean, 80, "wechat", "enabled", "0"},
        {"WechatApiBase", TPropKind::pkString, 80, "wechat", "api_base", "https://api.weixin.qq.com/cgi-bin/"},
        {"WechatQRCodeUrl", TPropKind::pkString, 81, "wechat", "qrcode_url", "https://mp.weixin.qq.com/cgi-bin/showqrcode"},
        {"WechatConnectTimeout", TPropKind::pkInteger, 80, "wechat", "connect_timeout", "5"},
        {"WechatTimeout", TPropKind::pkInteger, 81, "wechat", "timeout", "15"},
        {"RedisUrl", TPropKind::pkString, 100, "cluster", "redis_url", ""},
        {"ClusterInstanceName", TPropKind::pkString, 101, "cluster", "instance_name", ""},
        {"ClusterKeyPrefix", TPropKind::pkString, 102, "cluster", "key_prefix", "nimbo:"},
        {"ClusterCommandTimeout", TPropKind::pkInteger, 100, "cluster", "command_timeout", "200"},
        {"ClusterTrustedProxies", TPropKind::pkString, 103, "cluster", "trusted_proxies", ""},
    };
    return table;
}

TSettings::TSettings(std::string AFileName)
    : TRttiIniFile("TSettings", PropertyTable(), stIniFile, std::move(AFileName)) {
    InitDefaults();
}

TSettings::TSettings(TStoreType AStoreType, std::string AFileName, std::string APassword)
    : TRttiIniFile("TSettings", PropertyTable(), AStoreType, std::move(AFileName), std::move(APassword)) {
    InitDefaults();
}

TSettings::TSettings(IniStore* AIniFile, bool AOwned)
    : TRttiIniFile("TSettings", PropertyTable(), AIniFile, AOwned) {
    InitDefaults();
}

void TSettings::InitDefaults() {
    const std::string dir = ProgramDir();
    AddDefault("UploadFolder", dir + "www/Downloads");
    AddDefault("DocumentRootFolder", dir + "www");
    AddDefault("AppTitle", "ORVA for Linux");
    AddDefault("DataServerModuleFileName", "/RemoteFunction");
    AddDefault("WebSocketModuleFileName", "/WebSocket");
    AddDefault("MessengerModuleFileName", "/$Messenger");
    AddDefault("ResponseHeaders",
               "Access-Control-Allow-Origin:*\n"
               "Access-Control-Allow-Methods:GET,HEAD,OPTIONS,POST,PUT\n"
               "Access-Control-Allow-Headers:Origin,X-Requested-With,cache-control,Content-Type,Accept,"
               "Authorization");
}

namespace {
constexpr std::string_view kDefinitionSection = "definition";
constexpr std::string_view kBlackListSection = "blackList";
constexpr std::string_view kIndexPagesSection = "index_pages";
constexpr std::string_view kContentTypesSection = "content_types";
constexpr std::string_view kVirtualDirectoriesSection = "virtual_directories";
}  // namespace

void TSettings::LoadSection(std::string_view ASection, std::vector<std::string>& AList) const {
    std::lock_guard lock(FLock);
    AList.clear();
    if (!Store()) return;
    for (auto& [key, value] : Store()->ReadSectionValues(ASection)) AList.push_back(value);
}

void TSettings::ClearSection(std::string_view ASection) {
    std::lock_guard lock(FLock);
    if (Store()) Store()->EraseSection(ASection);
}

void TSettings::LoadConnectionDefStrings(std::vector<std::string>& AList) const {
    std::lock_guard lock(FLock);
    AList.clear();
    for (auto& [key, value] : ConnectionDefStrings()) AList.push_back(key + "=" + value);
}

TIniEntries TSettings::ConnectionDefStrings() const {
    std::lock_guard lock(FLock);
    return Store() ? Store()->ReadSectionValues(kDefinitionSection) : TIniEntries{};
}

void TSettings::SetConnectionDefString(std::string_view ADefName, std::string_view AValue) {
    std::lock_guard lock(FLock);
    if (Store()) Store()->WriteString(kDefinitionSection, ADefName, AValue);
}

void TSettings::DeleteConnectionDefString(std::string_view ADefName) {
    std::lock_guard lock(FLock);
    if (Store()) Store()->DeleteKey(kDefinitionSection, ADefName);
}

int TSettings::ConnectionDefCount() const {
    return static_cast<int>(ConnectionDefStrings().size());
}

void TSettings::LoadBlackList(std::vector<std::string>& AList) const {
    LoadSection(kBlackListSection, AList);
}
void TSettings::ClearBlackList() {
    ClearSection(kBlackListSection);
}
void TSettings::SetIPBlackLists(int AIndex, std::string_view AValue) {
    std::lock_guard lock(FLock);
    if (Store()) Store()->WriteString(kBlackListSection, std::to_string(AIndex), AValue);
}

void TSettings::LoadIndexPages(std::vector<std::string>& AList) const {
    LoadSection(kIndexPagesSection, AList);
}
void TSettings::ClearIndexPages() {
    ClearSection(kIndexPagesSection);
}
void TSettings::SetIndexPages(int AIndex, std::string_view AValue) {
    std::lock_guard lock(FLock);
    if (Store()) Store()->WriteString(kIndexPagesSection, std::to_string(AIndex), AValue);
}

void TSettings::LoadContentTypes(std::vector<std::string>& AList) const {
    LoadSection(kContentTypesSection, AList);
}
void TSettings::ClearContentTypes() {
    ClearSection(kContentTypesSection);
}
void TSettings::SetContentTypes(int AIndex, std::string_view AValue) {
    std::lock_guard lock(FLock);
    if (Store()) Store()->WriteString(kContentTypesSection, std::to_string(AIndex), AValue);
}

void TSettings::LoadVirtualDirectories(std::vector<std::string>& AList) const {
    LoadSection(kVirtualDirectoriesSection, AList);
}

TSettings& GetSettings() {
    static std::mutex lock;
    static std::unique_ptr<TSettings> instance;
    std::lock_guard guard(lock);
    if (!instance) instance = std::make_unique<TSettings>();
    return *instance;
}

}  // namespace tessel
