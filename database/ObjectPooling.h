// TObjectPool: the process-wide pool of database workers that lends one worker to one call at a
// time, growing when every worker is out; and TPooledDBHelper, the guard that gives it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "database/DBHelper.h"

namespace tessel {

// Misuse of the pool (before Start, a worker it did not lend, no worker left); raised only while
// the pool's RaiseExceptions is on. The texts are the pool's own.
class EObjectPoolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thread-safe. Acquire and Release hold the pool's lock only to pick or return a worker; the SQL
// and the worker's reset run outside it.
//
// The two events build and free workers. They run under the pool's lock (or during Start/Stop)
// and must not call back into the pool. Errors of the create event (a database error while
// building a worker) propagate to the caller of Start or Acquire.
//
// Stop waits up to about 400 ms for lent workers to come back. A worker still lent out after that
// is taken out of the pool but not destroyed under its borrower: it is destroyed when that
// borrower releases it.
class TObjectPool {
  public:
    // Builds a new worker into AObject.
    using TCreateObjectEvent = std::function<void(TObjectPool& ASender, std::unique_ptr<TDBHelper>& AObject)>;
    // Takes a worker over and frees it.
    using TDestroyObjectEvent = std::function<void(TObjectPool& ASender, std::unique_ptr<TDBHelper> AObject)>;

    TObjectPool();
    // Stops the pool first when it is active.
    virtual ~TObjectPool();
    TObjectPool(const TObjectPool&) = delete;
    TObjectPool& operator=(const TObjectPool&) = delete;

    // Builds PoolSize workers and activates the pool; ARaiseExceptions decides whether misuse
    // raises until the next Stop. Raises "There must be an OnCreateObject event before calling
    // Start" / "There must be an OnDestroyObject event before calling Start" when an event is
    // missing (always). On an active pool it only sets ARaiseExceptions.
    virtual void Start(bool ARaiseExceptions = true);
    // Deactivates the pool, waits up to 40 x 10 ms for lent workers, destroys the workers and turns
    // raising on again.
    virtual void Stop();
    // A worker bound to the definition (its connection uses it from its next use on). Grows the
    // pool by one when every worker is out and AutoGrow allows. Misuse raises "Cannot acquire an
    // object before calling Start" or "There are no available objects in the pool", or answers
    // nullptr silently while raising is off.
    virtual TDBHelper* Acquire(std::string_view AConnectionDefName);
    // Gives a lent worker back after RestoreDefaults (an open transaction is rolled back). Misuse
    // raises "Cannot release an object before calling Start" (nullptr, or a worker the pool does not
    // know while inactive), "Cannot release an object that is not in the pool", or "Cannot release
    // an object that was not acquired" (released twice), or is ignored while raising is off.
    virtual void Release(TDBHelper* AObject);

    bool Active() const;
    bool RaiseExceptions() const;
    int32_t PoolSize() const;
    int32_t UsageCount() const;
    bool AutoGrow() const;
    int32_t GrowToSize() const;
    // Settings; PoolSize only while the pool is inactive (EObjectPoolError otherwise).
    void SetAutoGrow(bool AValue);
    // Upper bound of growth: the pool never holds more than this many workers; 0 or less = none.
    void SetGrowToSize(int32_t AValue);
    void SetPoolSize(int32_t AValue);
    void SetOnCreateObject(TCreateObjectEvent AEvent);
    void SetOnDestroyObject(TDestroyObjectEvent AEvent);

  private:
    enum : uint8_t { kFree = 0, kLent = 1, kReturning = 2 };

    void Misuse(const char* AText) const;
    std::unique_ptr<TDBHelper> CreateObject();
    void DestroyObject(std::unique_ptr<TDBHelper> AObject) noexcept;
    std::ptrdiff_t IndexOf(const TDBHelper* AObject) const;

    mutable std::mutex FLock;
    std::vector<std::unique_ptr<TDBHelper>> FObjectList;  // every worker of the pool
    std::vector<uint8_t> FObjectInUse;                    // per worker: free, lent, being returned
    std::vector<std::unique_ptr<TDBHelper>> FDetached;    // out when Stop gave up waiting
    bool FActive = false;
    bool FAutoGrow = true;
    int32_t FGrowToSize = 0;
    int32_t FPoolSize = 5;
    int32_t FUsageCount = 0;
    bool FRaiseExceptions = true;
    TCreateObjectEvent FOnCreateObject;
    TDestroyObjectEvent FOnDestroyObject;
};

// The process-wide pool, created on first use (no events installed: the data server installs them).
TObjectPool& GetObjectPool();

// Holds a worker borrowed from a pool and gives it back on every path.
class TPooledDBHelper {
  public:
    // Throws EObjectPoolError "Cannot acquire an object before calling Start" also when the pool
    // answers nothing (raising off), so that a holder always has a worker.
    TPooledDBHelper(TObjectPool& APool, std::string_view AConnectionDefName);
    explicit TPooledDBHelper(std::string_view AConnectionDefName)
        : TPooledDBHelper(GetObjectPool(), AConnectionDefName) {}
    ~TPooledDBHelper();
    TPooledDBHelper(const TPooledDBHelper&) = delete;
    TPooledDBHelper& operator=(const TPooledDBHelper&) = delete;

    TDBHelper& operator*() const noexcept { return *FObject; }
    TDBHelper* operator->() const noexcept { return FObject; }
    TDBHelper* Get() const noexcept { return FObject; }
    // Gives the worker back now (the destructor then does nothing). Release errors propagate.
    void Release();

  private:
    TObjectPool* FPool;
    TDBHelper* FObject;
};

}  // namespace tessel
