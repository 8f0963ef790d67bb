#include "database/DataServerHooks.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/DBHelper.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "server/ConnectionDefManager.h"
#include "server/DataServer.h"
#include "server/LogWriter.h"
#include "system/Utils.h"

namespace tessel {

namespace {

std::atomic<std::uint32_t> GSQLLogOptions{TFDAdaptedDataSetHelper::kAllSQLLogOptions};

// One definition as the check found it before probing.
struct TProbe {
    std::string Key;   // registry key (upper-cased name)
    std::string Name;  // the definition's name, as the database layer knows it
    bool WasDisconnected = false;
    bool WantVersion = false;
    // Outcome
    bool Opened = false;
    std::uint64_t Version = 0;
    std::string Error;
};

// Opens one unpooled link on the definition's parameters and reads the version when asked.
void Probe(TProbe& AProbe, db::ConnectionManager& AManager) {
    try {
        db::Connection connection({}, &AManager);
        connection.SetParams(AManager.Definition(AProbe.Name));
        connection.Open();
        AProbe.Opened = true;
        if (AProbe.WantVersion) {
            try {
                const std::int64_t version = connection.ServerVersion();
                if (version > 0) AProbe.Version = static_cast<std::uint64_t>(version);
            } catch (...) {
                // The database answered; the version is read again at the next check.
            }
        }
        connection.Close();
    } catch (const std::exception& e) {
        AProbe.Opened = false;
        AProbe.Error = ReplaceLineBreaks(db::LogTextOf(e));
    } catch (...) {
        AProbe.Opened = false;
        AProbe.Error = "unknown error";
    }
}

void LogQuietly(TLogType AType, const std::string& AText) noexcept {
    try {
        GetLogWriter().Write(AType, AText);
    } catch (...) {
        // A check never fails because of its log line.
    }
}

}  // namespace

std::uint32_t GetSQLLogOptions() noexcept {
    return GSQLLogOptions.load(std::memory_order_relaxed);
}

void SetSQLLogOptions(std::uint32_t AOptions) noexcept {
    GSQLLogOptions.store(AOptions & TFDAdaptedDataSetHelper::kAllSQLLogOptions, std::memory_order_relaxed);
}

void CheckConnectionDefs(TConnectionDefs& ARegistry, db::ConnectionManager& AManager) noexcept {
    try {
        std::vector<TProbe> probes;
        {
            std::lock_guard guard(ConnectionDefsLock());
            probes.reserve(ARegistry.size());
            for (const auto& [key, def] : ARegistry) {
                if (!def.Available) continue;
                TProbe probe;
                probe.Key = key;
                probe.Name = def.Name.empty() ? key : def.Name;
                probe.WasDisconnected = def.Disconnected;
                probe.WantVersion = def.DBVersion == 0;
                probes.push_back(std::move(probe));
            }
        }

        for (TProbe& probe : probes) {
            Probe(probe, AManager);
            bool lost = false, back = false;
            {
                std::lock_guard guard(ConnectionDefsLock());
                auto it = ARegistry.find(probe.Key);
                // Deleted, or replaced by a definition of another name, while the link was opened.
                if (it == ARegistry.end() ||
                    (it->second.Name.empty() ? probe.Key : it->second.Name) != probe.Name)
                    continue;
                TConnectionDef& def = it->second;
                lost = !probe.Opened && !def.Disconnected;
                back = probe.Opened && def.Disconnected;
                def.Disconnected = !probe.Opened;
                if (probe.Opened && def.DBVersion == 0) def.DBVersion = probe.Version;
            }
            if (!probe.Opened) {
                try {
                    AManager.CloseDefinition(probe.Name);
                } catch (...) {
                }
            }
            if (lost) LogQuietly(ltError, fmt::format("数据库连接“{}”无法打开：{}", probe.Name, probe.Error));
            if (back) LogQuietly(ltInfo, fmt::format("数据库连接“{}”已恢复", probe.Name));
        }
    } catch (const std::exception& e) {
        LogQuietly(ltError, std::string("数据库连接检查失败：") + e.what());
    } catch (...) {
        LogQuietly(ltError, "数据库连接检查失败");
    }
}

void CheckConnectionDefs() noexcept {
    CheckConnectionDefs(TGlobal::ConnectionDefs, db::ConnectionManager::Instance());
}

void InstallObjectPoolEvents(TObjectPool& APool) {
    APool.SetOnCreateObject(
        [](TObjectPool&, std::unique_ptr<TDBHelper>& AObject) { AObject = std::make_unique<TDBHelper>(); });
    APool.SetOnDestroyObject([](TObjectPool&, std::unique_ptr<TDBHelper> AObject) { AObject.reset(); });
}

void InstallDatabaseHooks() {
    InstallObjectPoolEvents(GetObjectPool());
    TDataServerHooks& hooks = TDataServer::Hooks();
    hooks.StartDatabasePool = [] { GetObjectPool().Start(false); };
    hooks.StopDatabasePool = [] { GetObjectPool().Stop(); };
    hooks.CheckConnections = [](TDataServer&) { CheckConnectionDefs(); };
    hooks.SetSQLLogOptions = [](std::uint32_t AOptions) { SetSQLLogOptions(AOptions); };
}

}  // namespace tessel
