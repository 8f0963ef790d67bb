// TSettings: the server's configuration in the INI file beside the program, and GetSettings().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/RttiIniFile.h"

namespace tessel {

// Every setting is a pair of accessors named after its property (`Port()` / `SetPort(v)`); the
// section, key and default of each are in docs/settings.md. Reads and writes go to the in-memory
// copy of the file at once (thread-safe per call); the file is written by UpdateFile and when the
// object is destroyed. Most values take effect the next time the server starts listening.
class TSettings : public TRttiIniFile {
  public:
    // The INI file named AFileName; empty: the program path with the extension ".ini".
    explicit TSettings(std::string AFileName = {});
    // Another store type (tests and tools).
    TSettings(TStoreType AStoreType, std::string AFileName, std::string APassword = {});
    // A store given by the caller.
    TSettings(IniStore* AIniFile, bool AOwned);

    // The descriptor table of every setting (property, kind, index, section, key, default).
    static const std::vector<TPropInfo>& PropertyTable();

    int32_t Port() const { return GetInteger(0); }
    void SetPort(int32_t v) { SetInteger(0, v); }
    int32_t HttpsPort() const { return GetInteger(1); }
    void SetHttpsPort(int32_t v) { SetInteger(1, v); }
    int32_t CompressionLevel() const { return GetInteger(2); }
    void SetCompressionLevel(int32_t v) { SetInteger(2, v); }
    int32_t ClientAliveTimeOut() const { return GetInteger(3); }
    void SetClientAliveTimeOut(int32_t v) { SetInteger(3, v); }
    int32_t MaxConnectionNumber() const { return GetInteger(4); }
    void SetMaxConnectionNumber(int32_t v) { SetInteger(4, v); }
    int32_t ConnectionPeak() const { return GetInteger(5); }
    void SetConnectionPeak(int32_t v) { SetInteger(5, v); }
    int32_t SessionTimeout() const { return GetInteger(6); }
    void SetSessionTimeout(int32_t v) { SetInteger(6, v); }
    int32_t ServerIPVersion() const { return GetInteger(7); }
    void SetServerIPVersion(int32_t v) { SetInteger(7, v); }
    int32_t ThreadPoolMax() const { return GetInteger(8); }
    void SetThreadPoolMax(int32_t v) { SetInteger(8, v); }
    int32_t NetworkThreads() const { return GetInteger(37); }  // 0 = the CPUs the process may use
    void SetNetworkThreads(int32_t v) { SetInteger(37, v); }
    int32_t RecvBytesPerSec() const { return GetInteger(9); }
    void SetRecvBytesPerSec(int32_t v) { SetInteger(9, v); }
    int32_t SendBytesPerSec() const { return GetInteger(10); }
    void SetSendBytesPerSec(int32_t v) { SetInteger(10, v); }
    int64_t DataInTotal() const { return GetInt64(0); }
    void SetDataInTotal(int64_t v) { SetInt64(0, v); }
    int64_t DataOutTotal() const { return GetInt64(1); }
    void SetDataOutTotal(int64_t v) { SetInt64(1, v); }
    int32_t SessionLockType() const { return GetInteger(11); }
    void SetSessionLockType(int32_t v) { SetInteger(11, v); }
    double ConnectionPeakTime() const { return GetFloat(0); }
    void SetConnectionPeakTime(double v) { SetFloat(0, v); }
    bool MultiThreaded() const { return GetBoolean(0); }
    void SetMultiThreaded(bool v) { SetBoolean(0, v); }
    bool RestartOnListenLost() const { return GetBoolean(1); }
    void SetRestartOnListenLost(bool v) { SetBoolean(1, v); }
    bool RestartOnListenError() const { return GetBoolean(2); }
    void SetRestartOnListenError(bool v) { SetBoolean(2, v); }
    bool CheckSession() const { return GetBoolean(3); }
    void SetCheckSession(bool v) { SetBoolean(3, v); }
    bool CheckDBConnecion() const { return GetBoolean(4); }
    void SetCheckDBConnecion(bool v) { SetBoolean(4, v); }
    bool CountNetworkTraffic() const { return GetBoolean(5); }
    void SetCountNetworkTraffic(bool v) { SetBoolean(5, v); }
    std::string GlobalConnectionDefName() const { return GetString(0); }
    void SetGlobalConnectionDefName(std::string_view v) { SetString(0, v); }
    std::string ConnectionDefName() const { return GetString(1); }
    void SetConnectionDefName(std::string_view v) { SetString(1, v); }
    std::string MD5Salt() const { return GetString(2); }
    void SetMD5Salt(std::string_view v) { SetString(2, v); }
    int32_t EventKinds() const { return GetInteger(12); }
    void SetEventKinds(int32_t v) { SetInteger(12, v); }
    int32_t LogItemMax() const { return GetInteger(13); }
    void SetLogItemMax(int32_t v) { SetInteger(13, v); }
    int32_t LogBufferSize() const { return GetInteger(14); }
    void SetLogBufferSize(int32_t v) { SetInteger(14, v); }
    int32_t LogSaveTypes() const { return GetInteger(15); }
    void SetLogSaveTypes(int32_t v) { SetInteger(15, v); }
    int32_t SQLLogOptions() const { return GetInteger(16); }
    void SetSQLLogOptions(int32_t v) { SetInteger(16, v); }
    int32_t LogHistoryMax() const { return GetInteger(17); }
    void SetLogHistoryMax(int32_t v) { SetInteger(17, v); }
    int32_t SocketPacketSize() const { return GetInteger(18); }
    void SetSocketPacketSize(int32_t v) { SetInteger(18, v); }
    int32_t SocketMaxReadSize() const { return GetInteger(19); }
    void SetSocketMaxReadSize(int32_t v) { SetInteger(19, v); }
    int32_t SocketMaxSendSize() const { return GetInteger(20); }
    void SetSocketMaxSendSize(int32_t v) { SetInteger(20, v); }
    int32_t SocketSendBufferSize() const { return GetInteger(21); }
    void SetSocketSendBufferSize(int32_t v) { SetInteger(21, v); }
    int32_t SocketReadBufferSize() const { return GetInteger(22); }
    void SetSocketReadBufferSize(int32_t v) { SetInteger(22, v); }
    int32_t DatacenterId() const { return GetInteger(23); }
    void SetDatacenterId(int32_t v) { SetInteger(23, v); }
    int32_t WorkerId() const { return GetInteger(24); }
    void SetWorkerId(int32_t v) { SetInteger(24, v); }
    int64_t Epoch() const { return GetInt64(2); }
    void SetEpoch(int64_t v) { SetInt64(2, v); }
    int32_t UploadFileMaxSize() const { return GetInteger(25); }
    void SetUploadFileMaxSize(int32_t v) { SetInteger(25, v); }
    // MB an upload must leave free on its disk; 0 = no check.
    int32_t UploadMinFreeSpace() const { return GetInteger(90); }
    void SetUploadMinFreeSpace(int32_t v) { SetInteger(90, v); }
    // Section "login": the guessing throttle of every login path (server/LoginGuard.h).
    int32_t LoginFreeTries() const { return GetInteger(91); }  // failures answered without a wait
    void SetLoginFreeTries(int32_t v) { SetInteger(91, v); }
    int32_t LoginDelayMax() const { return GetInteger(92); }  // seconds; 0 = no waits
    void SetLoginDelayMax(int32_t v) { SetInteger(92, v); }
    int32_t LoginLockTries() const { return GetInteger(93); }  // failures that lock; 0 = never
    void SetLoginLockTries(int32_t v) { SetInteger(93, v); }
    int32_t LoginLockMinutes() const { return GetInteger(94); }
    void SetLoginLockMinutes(int32_t v) { SetInteger(94, v); }
    bool UseSingleDirectory() const { return GetBoolean(6); }
    void SetUseSingleDirectory(bool v) { SetBoolean(6, v); }
    std::string UploadFolder() const { return GetString(3); }
    void SetUploadFolder(std::string_view v) { SetString(3, v); }
    int32_t UIRefreshInterval() const { return GetInteger(26); }
    void SetUIRefreshInterval(int32_t v) { SetInteger(26, v); }
    bool AskNoMoreWhenQuit() const { return GetBoolean(7); }
    void SetAskNoMoreWhenQuit(bool v) { SetBoolean(7, v); }
    bool ShowIPAddress() const { return GetBoolean(8); }
    void SetShowIPAddress(bool v) { SetBoolean(8, v); }
    std::string AppTitle() const { return GetString(4); }
    void SetAppTitle(std::string_view v) { SetString(4, v); }
    int32_t GlobalDBAccessMode() const { return GetInteger(27); }
    void SetGlobalDBAccessMode(int32_t v) { SetInteger(27, v); }
    bool RestEnabled() const { return GetBoolean(9); }
    void SetRestEnabled(bool v) { SetBoolean(9, v); }
    bool ForceEncryption() const { return GetBoolean(10); }
    void SetForceEncryption(bool v) { SetBoolean(10, v); }
    std::string SecureKey() const { return GetString(5); }
    void SetSecureKey(std::string_view v) { SetString(5, v); }
    std::string DataServerModuleFileName() const { return GetString(6); }
    void SetDataServerModuleFileName(std::string_view v) { SetString(6, v); }
    bool WebSocketEnabled() const { return GetBoolean(11); }
    void SetWebSocketEnabled(bool v) { SetBoolean(11, v); }
    std::string WebSocketModuleFileName() const { return GetString(7); }
    void SetWebSocketModuleFileName(std::string_view v) { SetString(7, v); }
    int32_t WebSocketPingInterval() const { return GetInteger(36); }
    void SetWebSocketPingInterval(int32_t v) { SetInteger(36, v); }
    bool WebServerEnabled() const { return GetBoolean(12); }
    void SetWebServerEnabled(bool v) { SetBoolean(12, v); }
    std::string DocumentRootFolder() const { return GetString(8); }
    void SetDocumentRootFolder(std::string_view v) { SetString(8, v); }
    std::string ResponseHeaders() const { return GetString(9); }
    void SetResponseHeaders(std::string_view v) { SetString(9, v); }
    bool MessengerServerEnable() const { return GetBoolean(13); }
    void SetMessengerServerEnable(bool v) { SetBoolean(13, v); }
    std::string MessengerModuleFileName() const { return GetString(10); }
    void SetMessengerModuleFileName(std::string_view v) { SetString(10, v); }
    bool AllowExpiredCert() const { return GetBoolean(14); }
    void SetAllowExpiredCert(bool v) { SetBoolean(14, v); }
    bool UsePFXCert() const { return GetBoolean(15); }
    void SetUsePFXCert(bool v) { SetBoolean(15, v); }
    std::string RootCertFileName() const { return GetString(11); }
    void SetRootCertFileName(std::string_view v) { SetString(11, v); }
    std::string PFXCertFileName() const { return GetString(12); }
    void SetPFXCertFileName(std::string_view v) { SetString(12, v); }
    std::string PFXCertPassword() const { return GetString(13); }
    void SetPFXCertPassword(std::string_view v) { SetString(13, v); }
    std::string X509CertFileName() const { return GetString(14); }
    void SetX509CertFileName(std::string_view v) { SetString(14, v); }
    std::string X509CertKeyFileName() const { return GetString(15); }
    void SetX509CertKeyFileName(std::string_view v) { SetString(15, v); }
    std::string X509CertKey() const { return GetString(16); }
    void SetX509CertKey(std::string_view v) { SetString(16, v); }
    bool CheckMapTileVersion() const { return GetBoolean(16); }
    void SetCheckMapTileVersion(bool v) { SetBoolean(16, v); }
    int32_t CheckTileVerisonIntervalHours() const { return GetInteger(28); }
    void SetCheckTileVerisonIntervalHours(int32_t v) { SetInteger(28, v); }
    std::string AccessKeyId() const { return GetString(17); }
    void SetAccessKeyId(std::string_view v) { SetString(17, v); }
    std::string AccessKeySecret() const { return GetString(18); }
    void SetAccessKeySecret(std::string_view v) { SetString(18, v); }
    std::string TemplateCode() const { return GetString(19); }
    void SetTemplateCode(std::string_view v) { SetString(19, v); }
    std::string FreeSignName() const { return GetString(20); }
    void SetFreeSignName(std::string_view v) { SetString(20, v); }
    std::string DayuAppKey() const { return GetString(21); }
    void SetDayuAppKey(std::string_view v) { SetString(21, v); }
    std::string DayuAppSecret() const { return GetString(22); }
    void SetDayuAppSecret(std::string_view v) { SetString(22, v); }
    std::string DayuTemplateCode() const { return GetString(23); }
    void SetDayuTemplateCode(std::string_view v) { SetString(23, v); }
    std::string DayuSignName() const { return GetString(24); }
    void SetDayuSignName(std::string_view v) { SetString(24, v); }
    int32_t defaultLanguage() const { return GetInteger(29); }
    void SetdefaultLanguage(int32_t v) { SetInteger(29, v); }
    // Section "limits": what a hostile client can make the server hold (docs/settings.md).
    int32_t RemoteFunctionMaxBody() const { return GetInteger(30); }  // bytes; 0 = from UploadFileMaxSize
    void SetRemoteFunctionMaxBody(int32_t v) { SetInteger(30, v); }
    int32_t RemoteFunctionBatchMax() const { return GetInteger(31); }
    void SetRemoteFunctionBatchMax(int32_t v) { SetInteger(31, v); }
    int32_t WebSocketQueueMaxBytes() const { return GetInteger(32); }
    void SetWebSocketQueueMaxBytes(int32_t v) { SetInteger(32, v); }
    int32_t WebSocketQueueMaxMessages() const { return GetInteger(33); }
    void SetWebSocketQueueMaxMessages(int32_t v) { SetInteger(33, v); }
    int32_t MaxConnectionsPerAddress() const { return GetInteger(95); }  // 0 = no cap
    void SetMaxConnectionsPerAddress(int32_t v) { SetInteger(95, v); }
    int32_t RequestBodyMinRate() const { return GetInteger(34); }  // bytes per second; 0 = off
    void SetRequestBodyMinRate(int32_t v) { SetInteger(34, v); }
    int32_t RequestBodyRateWindow() const { return GetInteger(35); }  // seconds
    void SetRequestBodyRateWindow(int32_t v) { SetInteger(35, v); }
    // Section "operation": the path of the metrics text; "" turns it off.
    std::string MetricsPath() const { return GetString(25); }
    void SetMetricsPath(std::string_view v) { SetString(25, v); }

    // Section "sms": where the SMS requests go, how long they may take, the send limits of the
    // code entries, and the survey password update of "/rest/smscode/verify". Indexes from 60 on.
    std::string SmsAliYunEndpoint() const { return GetString(60); }
    void SetSmsAliYunEndpoint(std::string_view v) { SetString(60, v); }
    std::string SmsAliDayuEndpoint() const { return GetString(61); }
    void SetSmsAliDayuEndpoint(std::string_view v) { SetString(61, v); }
    std::string SurveyConnectionDefName() const { return GetString(62); }
    void SetSurveyConnectionDefName(std::string_view v) { SetString(62, v); }
    std::string SurveyPasswordSQL() const { return GetString(63); }
    void SetSurveyPasswordSQL(std::string_view v) { SetString(63, v); }
    int32_t SmsConnectTimeout() const { return GetInteger(60); }  // seconds
    void SetSmsConnectTimeout(int32_t v) { SetInteger(60, v); }
    int32_t SmsTimeout() const { return GetInteger(61); }  // seconds, the whole call
    void SetSmsTimeout(int32_t v) { SetInteger(61, v); }
    int32_t SmsPhoneInterval() const { return GetInteger(62); }  // seconds between sends to a number
    void SetSmsPhoneInterval(int32_t v) { SetInteger(62, v); }
    int32_t SmsPhoneDailyMax() const { return GetInteger(63); }
    void SetSmsPhoneDailyMax(int32_t v) { SetInteger(63, v); }
    int32_t SmsPeerHourlyMax() const { return GetInteger(64); }
    void SetSmsPeerHourlyMax(int32_t v) { SetInteger(64, v); }

    // Section "http": the page origins that may call from a browser (docs/settings.md). Indexes
    // from 70 on.
    std::string CorsAllowedOrigins() const { return GetString(70); }  // comma- or blank-separated
    void SetCorsAllowedOrigins(std::string_view v) { SetString(70, v); }
    bool CorsAllowCredentials() const { return GetBoolean(70); }
    void SetCorsAllowCredentials(bool v) { SetBoolean(70, v); }
    int32_t CorsMaxAge() const { return GetInteger(70); }  // seconds a browser keeps a preflight answer
    void SetCorsMaxAge(int32_t v) { SetInteger(70, v); }
    // Section "wechat": whether NimboConsole offers the WeChat functions (NimboDesktop always does),
    // where the official-account API is and how long a call to it may take. Indexes from 80 on.
    bool WechatEnabled() const { return GetBoolean(80); }
    void SetWechatEnabled(bool v) { SetBoolean(80, v); }
    std::string WechatApiBase() const { return GetString(80); }
    void SetWechatApiBase(std::string_view v) { SetString(80, v); }
    std::string WechatQRCodeUrl() const { return GetString(81); }
    void SetWechatQRCodeUrl(std::string_view v) { SetString(81, v); }
    int32_t WechatConnectTimeout() const { return GetInteger(80); }  // seconds
    void SetWechatConnectTimeout(int32_t v) { SetInteger(80, v); }
    int32_t WechatTimeout() const { return GetInteger(81); }  // seconds, the whole call
    void SetWechatTimeout(int32_t v) { SetInteger(81, v); }

    // Section "cluster": shared state in Redis for several instances (docs/cluster.md); an empty
    // redis_url keeps everything in the process. Indexes from 100 on.
    std::string RedisUrl() const { return GetString(100); }
    void SetRedisUrl(std::string_view v) { SetString(100, v); }
    std::string ClusterInstanceName() const { return GetString(101); }  // "": host name and port
    void SetClusterInstanceName(std::string_view v) { SetString(101, v); }
    std::string ClusterKeyPrefix() const { return GetString(102); }
    void SetClusterKeyPrefix(std::string_view v) { SetString(102, v); }
    int32_t ClusterCommandTimeout() const { return GetInteger(100); }  // milliseconds
    void SetClusterCommandTimeout(int32_t v) { SetInteger(100, v); }
    // Addresses of the load balancers whose X-Forwarded-For is believed (comma-separated); "": none.
    std::string ClusterTrustedProxies() const { return GetString(103); }
    void SetClusterTrustedProxies(std::string_view v) { SetString(103, v); }

    // Section "definition": connection definition name = definition text.
    // All entries as "name=text" lines, in file order (the list is emptied first).
    void LoadConnectionDefStrings(std::vector<std::string>& AList) const;
    // All entries as (name, text) pairs, in file order.
    TIniEntries ConnectionDefStrings() const;
    void SetConnectionDefString(std::string_view ADefName, std::string_view AValue);
    void DeleteConnectionDefString(std::string_view ADefName);
    int ConnectionDefCount() const;

    // Section "blackList": index = address entry.
    void LoadBlackList(std::vector<std::string>& AList) const;
    void ClearBlackList();
    void SetIPBlackLists(int AIndex, std::string_view AValue);

    // Section "index_pages": index = page name.
    void LoadIndexPages(std::vector<std::string>& AList) const;
    void ClearIndexPages();
    void SetIndexPages(int AIndex, std::string_view AValue);

    // Section "content_types": index = "extensions=content type".
    void LoadContentTypes(std::vector<std::string>& AList) const;
    void ClearContentTypes();
    void SetContentTypes(int AIndex, std::string_view AValue);

    // Section "virtual_directories": any key = "folder|URL prefix".
    void LoadVirtualDirectories(std::vector<std::string>& AList) const;

  protected:
    void InitDefaults() override;

  private:
    void LoadSection(std::string_view ASection, std::vector<std::string>& AList) const;
    void ClearSection(std::string_view ASection);
};

// The process-wide settings (INI store, default file name), created on first use under a lock
// and destroyed, writing the file, at program end. Throws EIniStoreError when the file exists
// but cannot be read.
TSettings& GetSettings();

}  // namespace tessel
