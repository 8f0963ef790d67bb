#include "server/UserMapping.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"
#include "platform/db/Query.h"
#include "platform/http/RemoteFunctions.h"
#include "platform/http/SessionStore.h"
#include "server/Sessions.h"
#include "system/Utils.h"

namespace tessel {

bool ConstantTimeEquals(std::string_view A, std::string_view B) {
    unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    if (EVP_Digest(A.data(), A.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(B.data(), B.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb)
        return false;
    return CRYPTO_memcmp(da, db, la) == 0;
}

namespace {

bool FieldBool(const db::Variant& AValue) {
    if (AValue.IsNull()) return false;
    if (AValue.kind() == db::Variant::Kind::Text) {
        const std::string& text = AValue.RawString();
        return SameText(text, "True") || SameText(text, "T") || SameText(text, "Y") ||
               SameText(text, "Yes") ||
               (!text.empty() && text != "0" && std::strtoll(text.c_str(), nullptr, 10) != 0);
    }
    return AValue.AsBool();
}

// Runs one look-up on a connection of its own and hands the open query to AReader.
template <typename Reader>
void LookUp(db::ConnectionManager* AManager, const std::string& ADefinition, const std::string& ASQL,
            std::string_view AParamName, const std::string& AValue, Reader&& AReader) {
    db::Connection connection(ADefinition, AManager);
    connection.SetAutoReconnect(true);
    db::Query query(connection);
    query.SetSQL(ASQL);
    // The value is bound, never spliced into the text; its type is left to the database (an
    // SQLCommandID column may be a number).
    query.Parameters().ParamByName(AParamName).SetValue(db::Variant(AValue));
    query.Open();
    AReader(query.Data());
    query.Close();
    connection.Close();
}

}  // namespace

bool IsCryptHash(std::string_view AStored) {
    if (AStored.empty() || AStored.front() != '$') return false;
    const std::string setting(AStored);
    const int check = crypt_checksalt(setting.c_str());
    return check == CRYPT_SALT_OK || check == CRYPT_SALT_METHOD_LEGACY || check == CRYPT_SALT_TOO_CHEAP;
}

bool PasswordMatches(std::string_view AStored, std::string_view AGiven) {
    if (!IsCryptHash(AStored)) return ConstantTimeEquals(AStored, AGiven);
    // crypt_data is 32 KiB: on the heap, zeroed as crypt_r requires on first use.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const std::string phrase(AGiven), setting(AStored);
    const char* hashed = crypt_r(phrase.c_str(), setting.c_str(), data.get());
    // A failure answers NULL or a text starting with "*", which never equals a stored hash.
    if (!hashed || hashed[0] == '*') return false;
    return ConstantTimeEquals(hashed, AStored);
}

TLoginState DecideLoginState(const TUser* AUser, std::string_view APassword, const std::string& ADeviceID) {
    if (!AUser) return lsUserNotExist;
    if (IsDeviceLocked(ADeviceID, AUser->EnableDeviceLocker, AUser->DeviceIDs)) return lsDeviceLocked;
    if (!PasswordMatches(AUser->Password, APassword)) return lsInvalidPassword;
    if (AUser->Unavailable) return lsUnavailable;
    return lsSucceed;
}

TUserMapping::TUserMapping(db::ConnectionManager* AManager) : FManager(AManager) {}

TUser TUserMapping::UserFromRow(const db::DataSet& AData, std::size_t ARow) {
    TUser user;
    if (ARow >= AData.RowCount()) return user;
    auto read = [&](std::string_view AName, auto&& AAssign) {
        const int index = AData.FindField(AName);
        if (index < 0) return;
        const db::Variant& value = AData.Value(ARow, static_cast<std::size_t>(index));
        if (value.IsNull()) return;
        try {
            AAssign(value);
        } catch (const std::exception&) {
            // A column of an unexpected kind keeps the member's default.
        }
    };
    auto text = [&](std::string_view AName, std::string& AField) {
        read(AName, [&](const db::Variant& v) { AField = v.AsString(); });
    };
    auto boolean = [&](std::string_view AName, bool& AField) {
        read(AName, [&](const db::Variant& v) { AField = FieldBool(v); });
    };
    text("UserID", user.UserID);
    text("UserName", user.UserName);
    text("Password", user.Password);
    text("AppSecret", user.AppSecret);
    text("Description", user.Description);
    boolean("EnableDelete", user.EnableDelete);
    boolean("EnableInsert", user.EnableInsert);
    boolean("EnableUpdate", user.EnableUpdate);
    boolean("EnableDDL", user.EnableDDL);
    read("CreatedTime", [&](const db::Variant& v) { user.CreatedTime = v.AsDateTime(); });
    read("LastUpdated", [&](const db::Variant& v) { user.LastUpdated = v.AsDateTime(); });
    read("DBAccessMode",
         [&](const db::Variant& v) { user.DBAccessMode = static_cast<int32_t>(v.AsInt64()); });
    boolean("CheckSign", user.CheckSign);
    boolean("EnableRepeatedLogin", user.EnableRepeatedLogin);
    read("MaxRowLimit", [&](const db::Variant& v) { user.MaxRowLimit = static_cast<int32_t>(v.AsInt64()); });
    read("MaxSizeLimit", [&](const db::Variant& v) { user.MaxSizeLimit = v.AsInt64(); });
    text("MobileNumber", user.MobileNumber);
    boolean("EnableDeviceLocker", user.EnableDeviceLocker);
    text("DeviceIDs", user.DeviceIDs);
    boolean("Unavailable", user.Unavailable);
    text("Salt", user.Salt);
    text("Token", user.Token);
    return user;
}

std::optional<TUser> TUserMapping::FindUser(const std::string& AConnectionDefName,
                                            const std::string& AUserName) {
    std::optional<TUser> user;
    LookUp(FManager, AConnectionDefName, "SELECT * FROM Users WHERE UserName=:UserName", "UserName",
           AUserName, [&](const db::DataSet& data) {
               if (data.RowCount() > 0) user = UserFromRow(data, 0);
           });
    return user;
}

TUser TUserMapping::GetUser(const http::Session* ASession) {
    if (!ASession) return {};
    const std::string definition = ASession->Values()["ConnectionDefName"].AsText();
    const std::string userName = ASession->Values()["UserName"].AsText();
    if (definition.empty()) return {};
    return FindUser(definition, userName).value_or(TUser{});
}

TUser TUserMapping::GetUser(http::Connection& ASender) {
    http::Session* session = nullptr;
    try {
        session = http::RemoteFunctions::CurrentSession(ASender);
    } catch (const std::exception&) {
        session = nullptr;  // not inside a remote-function call
    }
    return GetUser(session);
}

TSQLCommand TUserMapping::GetSQLCommand(const std::string& AConnectionDefName,
                                        const std::string& ACommandID) {
    TSQLCommand command;
    LookUp(FManager, AConnectionDefName,
           "SELECT SQLCommandID AS Id,SQLCommand AS Value,ConnectionDefName FROM SQLCommands WHERE "
           "SQLCommandID=:SQLCommandID",
           "SQLCommandID", ACommandID, [&](const db::DataSet& data) {
               if (data.RowCount() == 0) return;
               auto field = [&](std::string_view AName) {
                   const int index = data.FindField(AName);
                   if (index < 0) return std::string();
                   const db::Variant& v = data.Value(0, static_cast<std::size_t>(index));
                   return v.IsNull() ? std::string() : v.AsString();
               };
               command.Id = field("Id");
               command.Value = field("Value");
               command.ConnectionDefName = field("ConnectionDefName");
           });
    return command;
}

TUserMapping& GetUserMapping() {
    static TUserMapping instance;
    return instance;
}

}  // namespace tessel
