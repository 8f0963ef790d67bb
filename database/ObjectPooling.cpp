// The worker pool: lending, growth, the bounded wait of Stop, and the release guard.
#include "database/ObjectPooling.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/db/ConnectionManager.h"

namespace tessel {
namespace {

constexpr int kStopWaitRounds = 40;
constexpr auto kStopWaitStep = std::chrono::milliseconds(10);

}  // namespace

TObjectPool::TObjectPool() = default;

TObjectPool::~TObjectPool() {
    if (Active()) Stop();
    std::vector<std::unique_ptr<TDBHelper>> left;
    {
        std::lock_guard lock(FLock);
        left.swap(FDetached);
    }
    // The end of the process: a borrower that never gave its worker back cannot use it any more.
    for (auto& object : left) DestroyObject(std::move(object));
}

void TObjectPool::Misuse(const char* AText) const {
    if (FRaiseExceptions) throw EObjectPoolError(AText);
}

std::unique_ptr<TDBHelper> TObjectPool::CreateObject() {
    std::unique_ptr<TDBHelper> object;
    FOnCreateObject(*this, object);
    if (!object) throw EObjectPoolError("The OnCreateObject event built no object");
    return object;
}

void TObjectPool::DestroyObject(std::unique_ptr<TDBHelper> AObject) noexcept {
    if (!AObject) return;
    try {
        if (FOnDestroyObject) {
            FOnDestroyObject(*this, std::move(AObject));
            return;
        }
    } catch (...) {
        // A failing destroy event must not stop the others; whatever it left is freed below.
    }
    AObject.reset();
}

std::ptrdiff_t TObjectPool::IndexOf(const TDBHelper* AObject) const {
    for (std::size_t i = 0; i < FObjectList.size(); ++i) {
        if (FObjectList[i].get() == AObject) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

void TObjectPool::Start(bool ARaiseExceptions) {
    std::lock_guard lock(FLock);
    if (!FOnCreateObject) throw EObjectPoolError("There must be an OnCreateObject event before calling Start");
    if (!FOnDestroyObject) throw EObjectPoolError("There must be an OnDestroyObject event before calling Start");
    if (FActive) {
        // Building a second set would break the pairing of workers and slots.
        FRaiseExceptions = ARaiseExceptions;
        return;
    }
    // Build all before taking any: a failure leaves the pool as it was, inactive and empty.
    std::vector<std::unique_ptr<TDBHelper>> built;
    built.reserve(static_cast<std::size_t>(std::max(FPoolSize, 0)));
    try {
        for (int32_t i = 0; i < FPoolSize; ++i) built.push_back(CreateObject());
    } catch (...) {
        for (auto& object : built) DestroyObject(std::move(object));
        throw;
    }
    FObjectList = std::move(built);
    FObjectInUse.assign(FObjectList.size(), kFree);
    FUsageCount = 0;
    FActive = true;
    FRaiseExceptions = ARaiseExceptions;
}

void TObjectPool::Stop() {
    for (int round = 0; round < kStopWaitRounds; ++round) {
        {
            std::lock_guard lock(FLock);
            FActive = false;
            if (FUsageCount == 0) break;
        }
        std::this_thread::sleep_for(kStopWaitStep);
    }
    std::vector<std::unique_ptr<TDBHelper>> destroy;
    {
        std::lock_guard lock(FLock);
        FActive = false;
        for (std::size_t i = 0; i < FObjectList.size(); ++i) {
            if (FObjectInUse[i] != kFree) {
                FDetached.push_back(std::move(FObjectList[i]));
            } else {
                destroy.push_back(std::move(FObjectList[i]));
            }
        }
        FObjectList.clear();
        FObjectInUse.clear();
        FUsageCount = 0;
    }
    for (auto& object : destroy) DestroyObject(std::move(object));
    std::lock_guard lock(FLock);
    FRaiseExceptions = true;
}

TDBHelper* TObjectPool::Acquire(std::string_view AConnectionDefName) {
    TDBHelper* object = nullptr;
    {
        std::lock_guard lock(FLock);
        if (!FActive) {
            Misuse("Cannot acquire an object before calling Start");
            return nullptr;
        }
        ++FUsageCount;
        std::size_t index = 0;
        while (index < FObjectInUse.size() && FObjectInUse[index] != kFree) ++index;
        if (index < FObjectList.size()) {
            FObjectInUse[index] = kLent;
            object = FObjectList[index].get();
        } else if (FAutoGrow && (FGrowToSize <= 0 || FPoolSize < FGrowToSize)) {
            std::unique_ptr<TDBHelper> grown;
            try {
                grown = CreateObject();
            } catch (...) {
                --FUsageCount;
                throw;
            }
            object = grown.get();
            FObjectList.push_back(std::move(grown));
            FObjectInUse.push_back(kLent);
            ++FPoolSize;
        } else {
            --FUsageCount;  // nothing was lent
            Misuse("There are no available objects in the pool");
            return nullptr;
        }
    }
    // The worker is ours alone now; its connection was closed when it came back.
    object->SetConnectionDefName(std::string(AConnectionDefName));
    return object;
}

void TObjectPool::Release(TDBHelper* AObject) {
    std::unique_ptr<TDBHelper> orphan;
    {
        std::lock_guard lock(FLock);
        if (!AObject) {
            Misuse("Cannot release an object before calling Start");
            return;
        }
        const std::ptrdiff_t index = IndexOf(AObject);
        if (index < 0) {
            for (auto it = FDetached.begin(); it != FDetached.end(); ++it) {
                if (it->get() == AObject) {
                    orphan = std::move(*it);
                    FDetached.erase(it);
                    break;
                }
            }
            if (!orphan) {
                Misuse(FActive ? "Cannot release an object that is not in the pool"
                               : "Cannot release an object before calling Start");
                return;
            }
        } else if (FObjectInUse[index] != kLent) {
            Misuse("Cannot release an object that was not acquired");
            return;
        } else {
            FObjectInUse[index] = kReturning;  // still out: nobody else gets it while it is reset
        }
    }
    if (orphan) {
        // Taken out of the pool by a Stop that stopped waiting for it.
        DestroyObject(std::move(orphan));
        return;
    }

    AObject->RestoreDefaults();

    {
        std::lock_guard lock(FLock);
        const std::ptrdiff_t index = IndexOf(AObject);
        if (index >= 0) {
            FObjectInUse[index] = kFree;
            --FUsageCount;
            return;
        }
        // A Stop ran out of patience while the worker was being reset.
        for (auto it = FDetached.begin(); it != FDetached.end(); ++it) {
            if (it->get() == AObject) {
                orphan = std::move(*it);
                FDetached.erase(it);
                break;
            }
        }
    }
    DestroyObject(std::move(orphan));
}

bool TObjectPool::Active() const {
    std::lock_guard lock(FLock);
    return FActive;
}

bool TObjectPool::RaiseExceptions() const {
    std::lock_guard lock(FLock);
    return FRaiseExceptions;
}

int32_t TObjectPool::PoolSize() const {
    std::lock_guard lock(FLock);
    return FPoolSize;
}

int32_t TObjectPool::UsageCount() const {
    std::lock_guard lock(FLock);
    return FUsageCount;
}

bool TObjectPool::AutoGrow() const {
    std::lock_guard lock(FLock);
    return FAutoGrow;
}

int32_t TObjectPool::GrowToSize() const {
    std::lock_guard lock(FLock);
    return FGrowToSize;
}

void TObjectPool::SetAutoGrow(bool AValue) {
    std::lock_guard lock(FLock);
    FAutoGrow = AValue;
}

void TObjectPool::SetGrowToSize(int32_t AValue) {
    std::lock_guard lock(FLock);
    FGrowToSize = AValue;
}

void TObjectPool::SetPoolSize(int32_t AValue) {
    std::lock_guard lock(FLock);
    if (FActive) throw EObjectPoolError("The pool size cannot change while the pool is active");
    FPoolSize = AValue < 0 ? 0 : AValue;
}

void TObjectPool::SetOnCreateObject(TCreateObjectEvent AEvent) {
    std::lock_guard lock(FLock);
    FOnCreateObject = std::move(AEvent);
}

void TObjectPool::SetOnDestroyObject(TDestroyObjectEvent AEvent) {
    std::lock_guard lock(FLock);
    FOnDestroyObject = std::move(AEvent);
}

TObjectPool& GetObjectPool() {
    // The workers' connections give their links back to the process-wide manager when the pool is
    // freed at exit: make sure the manager is built first, so that it is destroyed after the pool.
    db::ConnectionManager::Instance();
    static TObjectPool pool;
    return pool;
}

// ---- TPooledDBHelper

TPooledDBHelper::TPooledDBHelper(TObjectPool& APool, std::string_view AConnectionDefName)
    : FPool(&APool), FObject(APool.Acquire(AConnectionDefName)) {
    if (!FObject) throw EObjectPoolError("Cannot acquire an object before calling Start");
}

TPooledDBHelper::~TPooledDBHelper() {
    try {
        Release();
    } catch (...) {
        // Only misuse can fail here (a pool stopped and restarted under us); nothing to give back.
    }
}

void TPooledDBHelper::Release() {
    TDBHelper* object = std::exchange(FObject, nullptr);
    if (object) FPool->Release(object);
}

}  // namespace tessel
