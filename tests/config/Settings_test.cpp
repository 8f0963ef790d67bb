#include "config/Settings.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <thread>

#include "tests/config/TempDir.h"

namespace tessel {
namespace {

using test::TempDir;

std::string Float(double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, p);
}

struct MappingCase {
    const char* property;
    const char* section;
    const char* key;
    const char* value;  // written to the file
    std::function<std::string(const TSettings&)> read;
};

// The operator's view: an INI file written by hand with the documented section and key of every
// setting, each with a value unlike its default; every accessor must read its own entry.
const std::vector<MappingCase>& MappingCases() {
    static const std::vector<MappingCase> cases = {
        {"Port", "general", "http_port", "1000", [](const TSettings& s) { return std::to_string(s.Port()); }},
        {"HttpsPort", "general", "https_port", "1001",
         [](const TSettings& s) { return std::to_string(s.HttpsPort()); }},
        {"CompressionLevel", "general", "compression_level", "1002",
         [](const TSettings& s) { return std::to_string(s.CompressionLevel()); }},
        {"ClientAliveTimeOut", "general", "client_alive_timeout", "1003",
         [](const TSettings& s) { return std::to_string(s.ClientAliveTimeOut()); }},
        {"MaxConnectionNumber", "general", "max_connection", "1004",
         [](const TSettings& s) { return std::to_string(s.MaxConnectionNumber()); }},
        {"ConnectionPeak", "general", "connection_peak", "1005",
         [](const TSettings& s) { return std::to_string(s.ConnectionPeak()); }},
        {"SessionTimeout", "general", "session_timeout", "1006",
         [](const TSettings& s) { return std::to_string(s.SessionTimeout()); }},
        {"ServerIPVersion", "general", "server_ip_version", "1007",
         [](const TSettings& s) { return std::to_string(s.ServerIPVersion()); }},
        {"ThreadPoolMax", "general", "thread_pool_max", "1008",
         [](const TSettings& s) { return std::to_string(s.ThreadPoolMax()); }},
        {"RecvBytesPerSec", "general", "recv_bytes_per_sec", "1009",
         [](const TSettings& s) { return std::to_string(s.RecvBytesPerSec()); }},
        {"SendBytesPerSec", "general", "send_bytes_per_sec", "1010",
         [](const TSettings& s) { return std::to_string(s.SendBytesPerSec()); }},
        {"DataInTotal", "general", "data_in_total", "5000000011",
         [](const TSettings& s) { return std::to_string(s.DataInTotal()); }},
        {"DataOutTotal", "general", "data_out_total", "5000000012",
         [](const TSettings& s) { return std::to_string(s.DataOutTotal()); }},
        {"SessionLockType", "general", "session_lock_type", "1013",
         [](const TSettings& s) { return std::to_string(s.SessionLockType()); }},
        {"ConnectionPeakTime", "general", "connection_peak_time", "45000.25",
         [](const TSettings& s) { return Float(s.ConnectionPeakTime()); }},
        {"MultiThreaded", "general", "multi_threaded", "0",
         [](const TSettings& s) { return std::string(s.MultiThreaded() ? "1" : "0"); }},
        {"RestartOnListenLost", "general", "restart_on_listen_lost", "0",
         [](const TSettings& s) { return std::string(s.RestartOnListenLost() ? "1" : "0"); }},
        {"RestartOnListenError", "general", "restart_on_listen_error", "0",
         [](const TSettings& s) { return std::string(s.RestartOnListenError() ? "1" : "0"); }},
        {"CheckSession", "general", "check_session", "1",
         [](const TSettings& s) { return std::string(s.CheckSession() ? "1" : "0"); }},
        {"CheckDBConnecion", "general", "check_db_connection", "1",
         [](const TSettings& s) { return std::string(s.CheckDBConnecion() ? "1" : "0"); }},
        {"CountNetworkTraffic", "general", "count_network_traffic", "0",
         [](const TSettings& s) { return std::string(s.CountNetworkTraffic() ? "1" : "0"); }},
        {"GlobalConnectionDefName", "general", "global_connection_def_name", "v_GlobalConnectionDefName",
         [](const TSettings& s) { return s.GlobalConnectionDefName(); }},
        {"ConnectionDefName", "general", "connection_def_name", "v_ConnectionDefName",
         [](const TSettings& s) { return s.ConnectionDefName(); }},
        {"MD5Salt", "general", "md5_salt", "v_MD5Salt", [](const TSettings& s) { return s.MD5Salt(); }},
        {"EventKinds", "log", "event_kinds", "1024",
         [](const TSettings& s) { return std::to_string(s.EventKinds()); }},
        {"LogItemMax", "log", "max_item", "1025",
         [](const TSettings& s) { return std::to_string(s.LogItemMax()); }},
        {"LogBufferSize", "log", "buffer_size", "1026",
         [](const TSettings& s) { return std::to_string(s.LogBufferSize()); }},
        {"LogSaveTypes", "log", "save_types", "1027",
         [](const TSettings& s) { return std::to_string(s.LogSaveTypes()); }},
        {"SQLLogOptions", "log", "sql_log_options", "1028",
         [](const TSettings& s) { return std::to_string(s.SQLLogOptions()); }},
        {"LogHistoryMax", "log", "history_max", "1029",
         [](const TSettings& s) { return std::to_string(s.LogHistoryMax()); }},
        {"SocketPacketSize", "socket", "SocketPacketSize", "1030",
         [](const TSettings& s) { return std::to_string(s.SocketPacketSize()); }},
        {"SocketMaxReadSize", "socket", "SocketMaxReadSize", "1031",
         [](const TSettings& s) { return std::to_string(s.SocketMaxReadSize()); }},
        {"SocketMaxSendSize", "socket", "SocketMaxSendSize", "1032",
         [](const TSettings& s) { return std::to_string(s.SocketMaxSendSize()); }},
        {"SocketSendBufferSize", "socket", "SocketSendBufferSize", "1033",
         [](const TSettings& s) { return std::to_string(s.SocketSendBufferSize()); }},
        {"SocketReadBufferSize", "socket", "SocketReadBufferSize", "1034",
         [](const TSettings& s) { return std::to_string(s.SocketReadBufferSize()); }},
        {"DatacenterId", "snowflake", "data_center_id", "1035",
         [](const TSettings& s) { return std::to_string(s.DatacenterId()); }},
        {"WorkerId", "snowflake", "worker_id", "1036",
         [](const TSettings& s) { return std::to_string(s.WorkerId()); }},
        {"Epoch", "snowflake", "epoch", "5000000037",
         [](const TSettings& s) { return std::to_string(s.Epoch()); }},
        {"UploadFileMaxSize", "file_transfer", "upload_file_size_max", "1038",
         [](const TSettings& s) { return std::to_string(s.UploadFileMaxSize()); }},
        {"UploadMinFreeSpace", "file_transfer", "upload_min_free_space", "77",
         [](const TSettings& s) { return std::to_string(s.UploadMinFreeSpace()); }},
        {"LoginFreeTries", "login", "free_tries", "78", [](const TSettings& s) { return std::to_string(s.LoginFreeTries()); }},
        {"MaxConnectionsPerAddress", "limits", "max_connections_per_address", "82",
         [](const TSettings& s) { return std::to_string(s.MaxConnectionsPerAddress()); }},
        {"LoginDelayMax", "login", "delay_max", "79", [](const TSettings& s) { return std::to_string(s.LoginDelayMax()); }},
        {"LoginLockTries", "login", "lock_tries", "80", [](const TSettings& s) { return std::to_string(s.LoginLockTries()); }},
        {"LoginLockMinutes", "login", "lock_minutes", "81",
         [](const TSettings& s) { return std::to_string(s.LoginLockMinutes()); }},
        {"UseSingleDirectory", "file_transfer", "use_single_directory", "1",
         [](const TSettings& s) { return std::string(s.UseSingleDirectory() ? "1" : "0"); }},
        {"UploadFolder", "file_transfer", "upload_folder", "v_UploadFolder",
         [](const TSettings& s) { return s.UploadFolder(); }},
        {"UIRefreshInterval", "ui", "ui_refresh_interval", "1041",
         [](const TSettings& s) { return std::to_string(s.UIRefreshInterval()); }},
        {"AskNoMoreWhenQuit", "ui", "ask_no_more_when_quit", "1",
         [](const TSettings& s) { return std::string(s.AskNoMoreWhenQuit() ? "1" : "0"); }},
        {"ShowIPAddress", "ui", "show_ip_address", "0",
         [](const TSettings& s) { return std::string(s.ShowIPAddress() ? "1" : "0"); }},
        {"AppTitle", "ui", "app_title", "v_AppTitle", [](const TSettings& s) { return s.AppTitle(); }},
        {"GlobalDBAccessMode", "rest", "db_access_mode", "1045",
         [](const TSettings& s) { return std::to_string(s.GlobalDBAccessMode()); }},
        {"RestEnabled", "rest", "enabled", "0",
         [](const TSettings& s) { return std::string(s.RestEnabled() ? "1" : "0"); }},
        {"ForceEncryption", "remote_function", "force_encryption", "1",
         [](const TSettings& s) { return std::string(s.ForceEncryption() ? "1" : "0"); }},
        {"SecureKey", "remote_function", "secure_key", "v_SecureKey",
         [](const TSettings& s) { return s.SecureKey(); }},
        {"DataServerModuleFileName", "remote_function", "module_file_name", "v_DataServerModuleFileName",
         [](const TSettings& s) { return s.DataServerModuleFileName(); }},
        {"WebSocketEnabled", "websocket", "enabled", "0",
         [](const TSettings& s) { return std::string(s.WebSocketEnabled() ? "1" : "0"); }},
        {"WebSocketModuleFileName", "websocket", "module_file_name", "v_WebSocketModuleFileName",
         [](const TSettings& s) { return s.WebSocketModuleFileName(); }},
        {"WebSocketPingInterval", "websocket", "ping_interval", "1077",
         [](const TSettings& s) { return std::to_string(s.WebSocketPingInterval()); }},
        {"NetworkThreads", "general", "network_threads", "1099",
         [](const TSettings& s) { return std::to_string(s.NetworkThreads()); }},
        {"WebServerEnabled", "webserver", "enabled", "0",
         [](const TSettings& s) { return std::string(s.WebServerEnabled() ? "1" : "0"); }},
        {"DocumentRootFolder", "webserver", "document_root", "v_DocumentRootFolder",
         [](const TSettings& s) { return s.DocumentRootFolder(); }},
        {"ResponseHeaders", "webserver", "response_headers", "v_ResponseHeaders",
         [](const TSettings& s) { return s.ResponseHeaders(); }},
        {"MessengerServerEnable", "messenger", "enable", "0",
         [](const TSettings& s) { return std::string(s.MessengerServerEnable() ? "1" : "0"); }},
        {"MessengerModuleFileName", "messenger", "module_file_name", "v_MessengerModuleFileName",
         [](const TSettings& s) { return s.MessengerModuleFileName(); }},
        {"AllowExpiredCert", "cert", "allow_expired_cert", "1",
         [](const TSettings& s) { return std::string(s.AllowExpiredCert() ? "1" : "0"); }},
        {"UsePFXCert", "cert", "use_pfx_cert", "0",
         [](const TSettings& s) { return std::string(s.UsePFXCert() ? "1" : "0"); }},
        {"RootCertFileName", "cert", "root_cert_file", "v_RootCertFileName",
         [](const TSettings& s) { return s.RootCertFileName(); }},
        {"PFXCertFileName", "cert", "pfx_cert_file", "v_PFXCertFileName",
         [](const TSettings& s) { return s.PFXCertFileName(); }},
        {"PFXCertPassword", "cert", "pfx_cert_password", "v_PFXCertPassword",
         [](const TSettings& s) { return s.PFXCertPassword(); }},
        {"X509CertFileName", "cert", "x509_cert_file", "v_X509CertFileName",
         [](const TSettings& s) { return s.X509CertFileName(); }},
        {"X509CertKeyFileName", "cert", "X509_cert_key_file", "v_X509CertKeyFileName",
         [](const TSettings& s) { return s.X509CertKeyFileName(); }},
        {"X509CertKey", "cert", "X509_cert_key", "v_X509CertKey",
         [](const TSettings& s) { return s.X509CertKey(); }},
        {"CheckMapTileVersion", "maps", "check_maptile_version", "1",
         [](const TSettings& s) { return std::string(s.CheckMapTileVersion() ? "1" : "0"); }},
        {"CheckTileVerisonIntervalHours", "maps", "check_tile_ver_interval_hours", "1066",
         [](const TSettings& s) { return std::to_string(s.CheckTileVerisonIntervalHours()); }},
        {"AccessKeyId", "aliyun_sms", "access_key_id", "v_AccessKeyId",
         [](const TSettings& s) { return s.AccessKeyId(); }},
        {"AccessKeySecret", "aliyun_sms", "access_key_secret", "v_AccessKeySecret",
         [](const TSettings& s) { return s.AccessKeySecret(); }},
        {"TemplateCode", "aliyun_sms", "template_code", "v_TemplateCode",
         [](const TSettings& s) { return s.TemplateCode(); }},
        {"FreeSignName", "aliyun_sms", "free_sign_name", "v_FreeSignName",
         [](const TSettings& s) { return s.FreeSignName(); }},
        {"DayuAppKey", "ali_dayu", "app_key", "v_DayuAppKey",
         [](const TSettings& s) { return s.DayuAppKey(); }},
        {"DayuAppSecret", "ali_dayu", "app_secret", "v_DayuAppSecret",
         [](const TSettings& s) { return s.DayuAppSecret(); }},
        {"DayuTemplateCode", "ali_dayu", "template_code", "v_DayuTemplateCode",
         [](const TSettings& s) { return s.DayuTemplateCode(); }},
        {"DayuSignName", "ali_dayu", "sign_name", "v_DayuSignName",
         [](const TSettings& s) { return s.DayuSignName(); }},
        {"defaultLanguage", "language", "defaultLanguage", "1075",
         [](const TSettings& s) { return std::to_string(s.defaultLanguage()); }},
        {"RemoteFunctionMaxBody", "limits", "remote_function_max_body", "1076",
         [](const TSettings& s) { return std::to_string(s.RemoteFunctionMaxBody()); }},
        {"RemoteFunctionBatchMax", "limits", "remote_function_batch_max", "1077",
         [](const TSettings& s) { return std::to_string(s.RemoteFunctionBatchMax()); }},
        {"WebSocketQueueMaxBytes", "limits", "websocket_queue_max_bytes", "1078",
         [](const TSettings& s) { return std::to_string(s.WebSocketQueueMaxBytes()); }},
        {"WebSocketQueueMaxMessages", "limits", "websocket_queue_max_messages", "1079",
         [](const TSettings& s) { return std::to_string(s.WebSocketQueueMaxMessages()); }},
        {"RequestBodyMinRate", "limits", "body_min_rate", "1080",
         [](const TSettings& s) { return std::to_string(s.RequestBodyMinRate()); }},
        {"RequestBodyRateWindow", "limits", "body_rate_window", "1081",
         [](const TSettings& s) { return std::to_string(s.RequestBodyRateWindow()); }},
        {"MetricsPath", "operation", "metrics_path", "/ops/metrics", [](const TSettings& s) { return s.MetricsPath(); }},
        {"SmsAliYunEndpoint", "sms", "aliyun_endpoint", "v_SmsAliYunEndpoint",
         [](const TSettings& s) { return s.SmsAliYunEndpoint(); }},
        {"SmsAliDayuEndpoint", "sms", "alidayu_endpoint", "v_SmsAliDayuEndpoint",
         [](const TSettings& s) { return s.SmsAliDayuEndpoint(); }},
        {"SurveyConnectionDefName", "sms", "survey_connection_def_name", "v_SurveyConnectionDefName",
         [](const TSettings& s) { return s.SurveyConnectionDefName(); }},
        {"SurveyPasswordSQL", "sms", "survey_password_sql", "v_SurveyPasswordSQL",
         [](const TSettings& s) { return s.SurveyPasswordSQL(); }},
        {"SmsConnectTimeout", "sms", "connect_timeout", "1082",
         [](const TSettings& s) { return std::to_string(s.SmsConnectTimeout()); }},
        {"SmsTimeout", "sms", "timeout", "1083", [](const TSettings& s) { return std::to_string(s.SmsTimeout()); }},
        {"SmsPhoneInterval", "sms", "phone_interval", "1084",
         [](const TSettings& s) { return std::to_string(s.SmsPhoneInterval()); }},
        {"SmsPhoneDailyMax", "sms", "phone_daily_max", "1085",
         [](const TSettings& s) { return std::to_string(s.SmsPhoneDailyMax()); }},
        {"SmsPeerHourlyMax", "sms", "peer_hourly_max", "1086",
         [](const TSettings& s) { return std::to_string(s.SmsPeerHourlyMax()); }},
        {"CorsAllowedOrigins", "http", "cors_allowed_origins", "v_CorsAllowedOrigins",
         [](const TSettings& s) { return s.CorsAllowedOrigins(); }},
        {"CorsAllowCredentials", "http", "cors_allow_credentials", "1",
         [](const TSettings& s) { return std::to_string(s.CorsAllowCredentials()); }},
        {"CorsMaxAge", "http", "cors_max_age", "1087", [](const TSettings& s) { return std::to_string(s.CorsMaxAge()); }},
        {"WechatEnabled", "wechat", "enabled", "1", [](const TSettings& s) { return std::to_string(s.WechatEnabled()); }},
        {"WechatApiBase", "wechat", "api_base", "v_WechatApiBase", [](const TSettings& s) { return s.WechatApiBase(); }},
        {"WechatQRCodeUrl", "wechat", "qrcode_url", "v_WechatQRCodeUrl",
         [](const TSettings& s) { return s.WechatQRCodeUrl(); }},
        {"WechatConnectTimeout", "wechat", "connect_timeout", "1087",
         [](const TSettings& s) { return std::to_string(s.WechatConnectTimeout()); }},
        {"WechatTimeout", "wechat", "timeout", "1088", [](const TSettings& s) { return std::to_string(s.WechatTimeout()); }},
        {"RedisUrl", "cluster", "redis_url", "v_RedisUrl", [](const TSettings& s) { return s.RedisUrl(); }},
        {"ClusterInstanceName", "cluster", "instance_name", "v_ClusterInstanceName",
         [](const TSettings& s) { return s.ClusterInstanceName(); }},
        {"ClusterKeyPrefix", "cluster", "key_prefix", "v_ClusterKeyPrefix",
         [](const TSettings& s) { return s.ClusterKeyPrefix(); }},
        {"ClusterCommandTimeout", "cluster", "command_timeout", "1089",
         [](const TSettings& s) { return std::to_string(s.ClusterCommandTimeout()); }},
        {"ClusterTrustedProxies", "cluster", "trusted_proxies", "v_ClusterTrustedProxies",
         [](const TSettings& s) { return s.ClusterTrustedProxies(); }},
    };
    return cases;
}

TEST(Settings, EveryAccessorReadsItsDocumentedSectionAndKey) {
    TempDir dir;
    const std::string path = dir.File("NimboConsole.ini");
    std::string text;
    for (const auto& c : MappingCases())
        text += std::string("[") + c.section + "]\n" + c.key + "=" + c.value + "\n";
    test::WriteText(path, text);
    TSettings s(path);
    for (const auto& c : MappingCases()) EXPECT_EQ(c.read(s), c.value) << c.property;
    EXPECT_EQ(TSettings::PropertyTable().size(), MappingCases().size());
}

struct DefaultCase {
    const char* property;
    const char* expected;
    std::function<std::string(const TSettings&)> read;
};

TEST(Settings, FixedDefaultsWithoutAFile) {
    static const std::vector<DefaultCase> cases = {
        {"Port", "8809", [](const TSettings& s) { return std::to_string(s.Port()); }},
        {"HttpsPort", "443", [](const TSettings& s) { return std::to_string(s.HttpsPort()); }},
        {"CompressionLevel", "1", [](const TSettings& s) { return std::to_string(s.CompressionLevel()); }},
        {"ClientAliveTimeOut", "3600",
         [](const TSettings& s) { return std::to_string(s.ClientAliveTimeOut()); }},
        {"MaxConnectionNumber", "500000",
         [](const TSettings& s) { return std::to_string(s.MaxConnectionNumber()); }},
        {"ConnectionPeak", "0", [](const TSettings& s) { return std::to_string(s.ConnectionPeak()); }},
        {"SessionTimeout", "1440", [](const TSettings& s) { return std::to_string(s.SessionTimeout()); }},
        {"ServerIPVersion", "0", [](const TSettings& s) { return std::to_string(s.ServerIPVersion()); }},
        {"WebSocketPingInterval", "30",
         [](const TSettings& s) { return std::to_string(s.WebSocketPingInterval()); }},
        {"ThreadPoolMax", "512", [](const TSettings& s) { return std::to_string(s.ThreadPoolMax()); }},
        {"NetworkThreads", "0", [](const TSettings& s) { return std::to_string(s.NetworkThreads()); }},
        {"RecvBytesPerSec", "0", [](const TSettings& s) { return std::to_string(s.RecvBytesPerSec()); }},
        {"SendBytesPerSec", "0", [](const TSettings& s) { return std::to_string(s.SendBytesPerSec()); }},
        {"DataInTotal", "0", [](const TSettings& s) { return std::to_string(s.DataInTotal()); }},
        {"DataOutTotal", "0", [](const TSettings& s) { return std::to_string(s.DataOutTotal()); }},
        {"SessionLockType", "3", [](const TSettings& s) { return std::to_string(s.SessionLockType()); }},
        {"ConnectionPeakTime", "0", [](const TSettings& s) { return Float(s.ConnectionPeakTime()); }},
        {"MultiThreaded", "1", [](const TSettings& s) { return std::string(s.MultiThreaded() ? "1" : "0"); }},
        {"RestartOnListenLost", "1",
         [](const TSettings& s) { return std::string(s.RestartOnListenLost() ? "1" : "0"); }},
        {"RestartOnListenError", "1",
         [](const TSettings& s) { return std::string(s.RestartOnListenError() ? "1" : "0"); }},
        {"CheckSession", "0", [](const TSettings& s) { return std::string(s.CheckSession() ? "1" : "0"); }},
        {"CheckDBConnecion", "0",
         [](const TSettings& s) { return std::string(s.CheckDBConnecion() ? "1" : "0"); }},
        {"CountNetworkTraffic", "1",
         [](const TSettings& s) { return std::string(s.CountNetworkTraffic() ? "1" : "0"); }},
        {"GlobalConnectionDefName", "ORVA", [](const TSettings& s) { return s.GlobalConnectionDefName(); }},
        {"ConnectionDefName", "", [](const TSettings& s) { return s.ConnectionDefName(); }},
        {"MD5Salt", "", [](const TSettings& s) { return s.MD5Salt(); }},
        {"EventKinds", "3071", [](const TSettings& s) { return std::to_string(s.EventKinds()); }},
        {"LogItemMax", "1024", [](const TSettings& s) { return std::to_string(s.LogItemMax()); }},
        {"LogBufferSize", "4", [](const TSettings& s) { return std::to_string(s.LogBufferSize()); }},
        {"LogSaveTypes", "127", [](const TSettings& s) { return std::to_string(s.LogSaveTypes()); }},
        {"SQLLogOptions", "31", [](const TSettings& s) { return std::to_string(s.SQLLogOptions()); }},
        {"LogHistoryMax", "7", [](const TSettings& s) { return std::to_string(s.LogHistoryMax()); }},
        {"SocketPacketSize", "11680",
         [](const TSettings& s) { return std::to_string(s.SocketPacketSize()); }},
        {"SocketMaxReadSize", "513920",
         [](const TSettings& s) { return std::to_string(s.SocketMaxReadSize()); }},
        {"SocketMaxSendSize", "513920",
         [](const TSettings& s) { return std::to_string(s.SocketMaxSendSize()); }},
        {"SocketSendBufferSize", "513920",
         [](const TSettings& s) { return std::to_string(s.SocketSendBufferSize()); }},
        {"SocketReadBufferSize", "513920",
         [](const TSettings& s) { return std::to_string(s.SocketReadBufferSize()); }},
        {"DatacenterId", "9", [](const TSettings& s) { return std::to_string(s.DatacenterId()); }},
        {"WorkerId", "9", [](const TSettings& s) { return std::to_string(s.WorkerId()); }},
        {"Epoch", "1544572800", [](const TSettings& s) { return std::to_string(s.Epoch()); }},
        {"UploadFileMaxSize", "32", [](const TSettings& s) { return std::to_string(s.UploadFileMaxSize()); }},
        {"UploadMinFreeSpace", "1024", [](const TSettings& s) { return std::to_string(s.UploadMinFreeSpace()); }},
        {"LoginFreeTries", "5", [](const TSettings& s) { return std::to_string(s.LoginFreeTries()); }},
        {"MaxConnectionsPerAddress", "0",
         [](const TSettings& s) { return std::to_string(s.MaxConnectionsPerAddress()); }},
        {"LoginDelayMax", "30", [](const TSettings& s) { return std::to_string(s.LoginDelayMax()); }},
        {"LoginLockTries", "20", [](const TSettings& s) { return std::to_string(s.LoginLockTries()); }},
        {"LoginLockMinutes", "15", [](const TSettings& s) { return std::to_string(s.LoginLockMinutes()); }},
        {"UseSingleDirectory", "0",
         [](const TSettings& s) { return std::string(s.UseSingleDirectory() ? "1" : "0"); }},
        {"UIRefreshInterval", "2", [](const TSettings& s) { return std::to_string(s.UIRefreshInterval()); }},
        {"AskNoMoreWhenQuit", "0",
         [](const TSettings& s) { return std::string(s.AskNoMoreWhenQuit() ? "1" : "0"); }},
        {"ShowIPAddress", "1", [](const TSettings& s) { return std::string(s.ShowIPAddress() ? "1" : "0"); }},
        {"GlobalDBAccessMode", "1",
         [](const TSettings& s) { return std::to_string(s.GlobalDBAccessMode()); }},
        {"RestEnabled", "1", [](const TSettings& s) { return std::string(s.RestEnabled() ? "1" : "0"); }},
        {"ForceEncryption", "0",
         [](const TSettings& s) { return std::string(s.ForceEncryption() ? "1" : "0"); }},
        {"SecureKey", "", [](const TSettings& s) { return s.SecureKey(); }},
        {"WebSocketEnabled", "1",
         [](const TSettings& s) { return std::string(s.WebSocketEnabled() ? "1" : "0"); }},
        {"WebServerEnabled", "1",
         [](const TSettings& s) { return std::string(s.WebServerEnabled() ? "1" : "0"); }},
        {"MessengerServerEnable", "1",
         [](const TSettings& s) { return std::string(s.MessengerServerEnable() ? "1" : "0"); }},
        {"AllowExpiredCert", "0",
         [](const TSettings& s) { return std::string(s.AllowExpiredCert() ? "1" : "0"); }},
        {"UsePFXCert", "1", [](const TSettings& s) { return std::string(s.UsePFXCert() ? "1" : "0"); }},
        {"RootCertFileName", "", [](const TSettings& s) { return s.RootCertFileName(); }},
        {"PFXCertFileName", "", [](const TSettings& s) { return s.PFXCertFileName(); }},
        {"PFXCertPassword", "", [](const TSettings& s) { return s.PFXCertPassword(); }},
        {"X509CertFileName", "", [](const TSettings& s) { return s.X509CertFileName(); }},
        {"X509CertKeyFileName", "", [](const TSettings& s) { return s.X509CertKeyFileName(); }},
        {"X509CertKey", "", [](const TSettings& s) { return s.X509CertKey(); }},
        {"CheckMapTileVersion", "0",
         [](const TSettings& s) { return std::string(s.CheckMapTileVersion() ? "1" : "0"); }},
        {"CheckTileVerisonIntervalHours", "3",
         [](const TSettings& s) { return std::to_string(s.CheckTileVerisonIntervalHours()); }},
        {"AccessKeyId", "", [](const TSettings& s) { return s.AccessKeyId(); }},
        {"AccessKeySecret", "", [](const TSettings& s) { return s.AccessKeySecret(); }},
        {"TemplateCode", "", [](const TSettings& s) { return s.TemplateCode(); }},
        {"FreeSignName", "", [](const TSettings& s) { return s.FreeSignName(); }},
        {"DayuAppKey", "", [](const TSettings& s) { return s.DayuAppKey(); }},
        {"DayuAppSecret", "", [](const TSettings& s) { return s.DayuAppSecret(); }},
        {"DayuTemplateCode", "", [](const TSettings& s) { return s.DayuTemplateCode(); }},
        {"DayuSignName", "", [](const TSettings& s) { return s.DayuSignName(); }},
        {"defaultLanguage", "0", [](const TSettings& s) { return std::to_string(s.defaultLanguage()); }},
        {"RemoteFunctionMaxBody", "0", [](const TSettings& s) { return std::to_string(s.RemoteFunctionMaxBody()); }},
        {"RemoteFunctionBatchMax", "1000",
         [](const TSettings& s) { return std::to_string(s.RemoteFunctionBatchMax()); }},
        {"WebSocketQueueMaxBytes", "16777216",
         [](const TSettings& s) { return std::to_string(s.WebSocketQueueMaxBytes()); }},
        {"WebSocketQueueMaxMessages", "1024",
         [](const TSettings& s) { return std::to_string(s.WebSocketQueueMaxMessages()); }},
        {"RequestBodyMinRate", "1024", [](const TSettings& s) { return std::to_string(s.RequestBodyMinRate()); }},
        {"RequestBodyRateWindow", "30", [](const TSettings& s) { return std::to_string(s.RequestBodyRateWindow()); }},
        {"MetricsPath", "/metrics", [](const TSettings& s) { return s.MetricsPath(); }},
        {"SmsAliYunEndpoint", "https://dysmsapi.aliyuncs.com", [](const TSettings& s) { return s.SmsAliYunEndpoint(); }},
        {"SmsAliDayuEndpoint", "https://gw.api.taobao.com", [](const TSettings& s) { return s.SmsAliDayuEndpoint(); }},
        {"SurveyConnectionDefName", "qmz-Survey", [](const TSettings& s) { return s.SurveyConnectionDefName(); }},
        {"SurveyPasswordSQL", "UPDATE [SurveyBase].[dbo].[SurveyPerson] SET [password]=? WHERE surveyPersonID=?",
         [](const TSettings& s) { return s.SurveyPasswordSQL(); }},
        {"SmsConnectTimeout", "5", [](const TSettings& s) { return std::to_string(s.SmsConnectTimeout()); }},
        {"SmsTimeout", "15", [](const TSettings& s) { return std::to_string(s.SmsTimeout()); }},
        {"SmsPhoneInterval", "60", [](const TSettings& s) { return std::to_string(s.SmsPhoneInterval()); }},
        {"SmsPhoneDailyMax", "10", [](const TSettings& s) { return std::to_string(s.SmsPhoneDailyMax()); }},
        {"SmsPeerHourlyMax", "20", [](const TSettings& s) { return std::to_string(s.SmsPeerHourlyMax()); }},
        {"CorsAllowedOrigins", "", [](const TSettings& s) { return s.CorsAllowedOrigins(); }},
        {"CorsAllowCredentials", "0", [](const TSettings& s) { return std::to_string(s.CorsAllowCredentials()); }},
        {"CorsMaxAge", "600", [](const TSettings& s) { return std::to_string(s.CorsMaxAge()); }},
        {"WechatEnabled", "0", [](const TSettings& s) { return std::to_string(s.WechatEnabled()); }},
        {"WechatApiBase", "https://api.weixin.qq.com/cgi-bin/", [](const TSettings& s) { return s.WechatApiBase(); }},
        {"WechatQRCodeUrl", "https://mp.weixin.qq.com/cgi-bin/showqrcode",
         [](const TSettings& s) { return s.WechatQRCodeUrl(); }},
        {"WechatConnectTimeout", "5", [](const TSettings& s) { return std::to_string(s.WechatConnectTimeout()); }},
        {"WechatTimeout", "15", [](const TSettings& s) { return std::to_string(s.WechatTimeout()); }},
        {"RedisUrl", "", [](const TSettings& s) { return s.RedisUrl(); }},
        {"ClusterInstanceName", "", [](const TSettings& s) { return s.ClusterInstanceName(); }},
        {"ClusterKeyPrefix", "nimbo:", [](const TSettings& s) { return s.ClusterKeyPrefix(); }},
        {"ClusterCommandTimeout", "200", [](const TSettings& s) { return std::to_string(s.ClusterCommandTimeout()); }},
        {"ClusterTrustedProxies", "", [](const TSettings& s) { return s.ClusterTrustedProxies(); }},
    };
    TempDir dir;
    TSettings s(dir.File("NimboConsole.ini"));
    for (const auto& c : cases) EXPECT_EQ(c.read(s), c.expected) << c.property;
}

TEST(Settings, RegisteredDefaultsWithoutAFile) {
    TempDir dir;
    TSettings s(dir.File("NimboConsole.ini"));
    const std::string programDir = TRttiIniFile::ProgramDir();
    EXPECT_EQ(s.Port(), 8809);
    EXPECT_EQ(s.GlobalConnectionDefName(), "ORVA");
    EXPECT_EQ(s.DocumentRootFolder(), programDir + "www");
    EXPECT_EQ(s.UploadFolder(), programDir + "www/Downloads");
    EXPECT_EQ(s.AppTitle(), "ORVA for Linux");
    EXPECT_EQ(s.DataServerModuleFileName(), "/RemoteFunction");
    EXPECT_EQ(s.WebSocketModuleFileName(), "/WebSocket");
    EXPECT_EQ(s.MessengerModuleFileName(), "/$Messenger");
    EXPECT_EQ(s.ResponseHeaders(),
              "Access-Control-Allow-Origin:*\n"
              "Access-Control-Allow-Methods:GET,HEAD,OPTIONS,POST,PUT\n"
              "Access-Control-Allow-Headers:Origin,X-Requested-With,cache-control,Content-Type,Accept,"
              "Authorization");
    EXPECT_EQ(s.ConnectionDefCount(), 0);
}

TEST(Settings, SocketSettingsUseThePropertyNamesAsKeys) {
    TempDir dir;
    const std::string path = dir.File("NimboConsole.ini");
    {
        TSettings s(path);
        s.SetSocketPacketSize(4096);
        s.SetSocketReadBufferSize(65536);
    }
    EXPECT_EQ(test::ReadText(path), "[socket]\nSocketPacketSize=4096\nSocketReadBufferSize=65536\n");
}

TEST(Settings, MalformedNumbersInTheFile) {
    TempDir dir;
    const std::string path = dir.File("NimboConsole.ini");
    test::WriteText(path,
                    "[general]\nhttp_port=80a\ncheck_session=maybe\ndata_in_total=lots\n"
                    "[snowflake]\nepoch=12.5\n");
    TSettings s(path);
    EXPECT_EQ(s.Port(), 8809);
    EXPECT_FALSE(s.CheckSession());
    EXPECT_THROW(s.DataInTotal(), EConvertError);
    EXPECT_THROW(s.Epoch(), EConvertError);
    EXPECT_EQ(s.DataOutTotal(), 0);
}

TEST(Settings, TrafficTotalsAndMultiLineValuesSurviveAWriteAndReload) {
    TempDir dir;
    const std::string path = dir.File("NimboConsole.ini");
    const std::string headers = "X-A:1\nX-B:2";
    {
        TSettings s(path);
        s.SetDataInTotal(9007199254740993LL);
        s.SetConnectionPeakTime(45292.5625);
        s.SetResponseHeaders(headers);
        s.SetAppTitle("  服务器  ");
        s.UpdateFile();
    }
    EXPECT_EQ(test::FileMode(path), 0600u);
    TSettings s(path);
    EXPECT_EQ(s.DataInTotal(), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(s.ConnectionPeakTime(), 45292.5625);
    EXPECT_EQ(s.ResponseHeaders(), headers);
    EXPECT_EQ(s.AppTitle(), "  服务器  ");
    EXPECT_EQ(s.Port(), 8809);
}

TEST(Settings, IndexedListsLoadInFileOrderAndReplaceTheCallersList) {
    TempDir dir;
    const std::string path = dir.File("NimboConsole.ini");
    test::WriteText(path,
                    "[index_pages]\n0=index.html\n1=default.htm\n"
                    "[blackList]\n0=10.0.0.1\n1=192.168.1.*\n"
                    "[content_types]\n0=.json=application/json\n"
                    "[virtual_directories]\nimages=/srv/img|/img\ndocs=/srv/docs|/docs\n");
    TSettings s(path);
    std::vector<std::string> list = {"stale"};
    s.LoadIndexPages(list);
    EXPECT_EQ(list, (std::vector<std::string>{"index.html", "default.htm"}));
    s.LoadContentTypes(list);
    EXPECT_EQ(list, (std::vector<std::string>{".json=application/json"}));
    s.LoadVirtualDirectories(list);
    EXPECT_EQ(list, (std::vector<std::string>{"/srv/img|/img", "/srv/docs|/docs"}));
    s.LoadBlackList(list);
    EXPECT_EQ(list.size(), 2u);

    s.ClearBlackList();
    s.LoadBlackList(list);
    EXPECT_TRUE(list.empty());
    s.SetIPBlackLists(0, "10.1.1.1");
    s.SetIPBlackLists(1, "10.1.1.2");
    s.ClearIndexPages();
    s.SetIndexPages(0, "home.html");
    s.ClearContentTypes();
    s.SetContentTypes(3, ".txt=text/plain");
    s.UpdateFile();

    TSettings again(path);
    again.LoadBlackList(list);
    EXPECT_EQ(list, (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
    again.LoadIndexPages(list);
    EXPECT_EQ(list, (std::vector<std::string>{"home.html"}));
    again.LoadContentTypes(list);
    EXPECT_EQ(list, (std::vector<std::string>{".txt=text/plain"}));
    EXPECT_NE(test::ReadText(path).find("[content_types]\n3=.txt=text/plain\n"), std::string::npos);
}

TEST(Settings, ConnectionDefinitionStrings) {
    TempDir dir;
    const std::string path = dir.File("NimboConsole.ini");
    TSettings s(path);
    EXPECT_EQ(s.ConnectionDefCount(), 0);
    s.SetConnectionDefString("ORVA", "DriverID=SQLite;Name=ORVA;Database=./ORVA.db");
    s.SetConnectionDefString("Sales", "DriverID=PG;Name=Sales");
    s.SetConnectionDefString("orva", "DriverID=SQLite;Name=ORVA;Database=./other.db");  // same name, any case
    EXPECT_EQ(s.ConnectionDefCount(), 2);
    std::vector<std::string> lines = {"stale"};
    s.LoadConnectionDefStrings(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"ORVA=DriverID=SQLite;Name=ORVA;Database=./other.db",
                                               "Sales=DriverID=PG;Name=Sales"}));
    s.DeleteConnectionDefString("SALES");
    EXPECT_EQ(s.ConnectionDefCount(), 1);
    EXPECT_THROW(s.SetConnectionDefString("bad\n[general]", "x"), EIniStoreError);
    EXPECT_EQ(s.ConnectionDefCount(), 1);
}

// Request threads read settings while the desktop writes lists; the store is guarded per call.
TEST(Settings, ConcurrentReadsAndWritesStayConsistent) {
    TempDir dir;
    TSettings s(dir.File("NimboConsole.ini"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s, t] {
            std::vector<std::string> list;
            for (int i = 0; i < 300; ++i) {
                s.SetIPBlackLists(t * 1000 + i, "10.0." + std::to_string(t) + "." + std::to_string(i % 250));
                s.SetContentTypes(i, ".x" + std::to_string(i) + "=a/b");
                EXPECT_EQ(s.Port(), 8809);
                s.LoadBlackList(list);
                if (i % 50 == 0) s.ClearContentTypes();
            }
        });
    for (auto& th : threads) th.join();
    std::vector<std::string> list;
    s.LoadBlackList(list);
    EXPECT_EQ(list.size(), 1200u);
}

TEST(Settings, GetSettingsIsOneInstance) {
    EXPECT_EQ(&GetSettings(), &GetSettings());
    EXPECT_EQ(GetSettings().FileName(), TRttiIniFile::ProgramPath() + ".ini");
}

}  // namespace
}  // namespace tessel
