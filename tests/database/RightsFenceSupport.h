// Helpers of the tests that run the rights bypasses against real engines: a statement goes through
// the rights check of a definition and runs only when the check lets it; the state it would change
// is read before and after through a second, writable definition.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/SQLAccess.h"
#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "server/ConnectionDefManager.h"

namespace tessel::rightstest {

// The four rights switched off, as an operator writes them.
inline constexpr const char* kNoRights = ";EnableInsert=False;EnableUpdate=False;EnableDelete=False;EnableDDL=False";

// One bypass: the statement text and what it would change, read as a text.
struct Bypass {
    std::string sql;
    std::function<std::string()> probe;
    // Also run it straight on the read-only link (as if the check had missed it): the database's
    // own fence must stop it. Off for statements the fence cannot stop by design (reads of server
    // files, COPY ... TO, a statement that first switches the session back to read-write).
    bool fenceToo = true;
};

// Registers OPEN (the target as written) and LOCKED (the same without rights); returns the text
// of LOCKED.
inline std::string AddOpenAndLocked(db::ConnectionManager& manager, const std::string& target) {
    manager.AddDefinition("Name=OPEN;" + target);
    const std::string locked = "Name=LOCKED;" + target + kNoRights;
    manager.AddDefinition(locked);
    return locked;
}

// The first value the query returns, as text ("(null)", "(none)" without a row).
inline std::string Text(db::Connection& c, const std::string& sql) {
    db::Query q(c);
    q.SetSQL(sql);
    q.Open();
    if (q.Data().RowCount() == 0) return "(none)";
    return q.Data().Value(0, 0).IsNull() ? "(null)" : q.Data().Value(0, 0).AsString();
}

inline void RunStatement(db::Connection& c, const std::string& sql) {
    db::Command cmd(c);
    cmd.SetSQL(sql);
    cmd.Execute();
}

// The rights check of the definition text, then the statement when the check lets it run; true
// when the check refused it.
inline bool CheckedRun(const std::string& definitionText, db::Connection& c, const std::string& sql) {
    const TConnectionDef def = ParseConnectionDef(definitionText);
    try {
        CheckSQLAccess(sql, def);
    } catch (const ESQLAccessError&) {
        return true;
    }
    RunStatement(c, sql);
    return false;
}

// Every bypass is refused by the check and changes nothing; those marked fenceToo fail (or change
// nothing) when run straight on the locked link, and the link is usable afterwards.
inline void ExpectNothingHappens(const std::string& definitionText, db::Connection& locked,
                                 const std::vector<Bypass>& cases) {
    for (const Bypass& b : cases) {
        SCOPED_TRACE(b.sql);
        const std::string before = b.probe();
        bool refused = false;
        try {
            refused = CheckedRun(definitionText, locked, b.sql);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the check let it run: " << e.what();
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(b.probe(), before);
        if (!b.fenceToo) continue;
        try {
            RunStatement(locked, b.sql);
        } catch (const std::exception&) {
            // the database's own refusal
        }
        EXPECT_EQ(b.probe(), before) << "the read-only link let it write";
        if (locked.InTransaction()) locked.Rollback();
    }
}

}  // namespace tessel::rightstest
