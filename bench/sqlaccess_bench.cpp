// The rights check's classifier (GetSQLAccess: every server's reading of the text and of the
// statements the script splitter finds), on a typical ExecSQL statement and on a 20 KiB script.
// Prints "sqlaccess_statements_per_s <value> statements/s" and "sqlaccess_script_mib_per_s <value> MiB/s".
#include <chrono>
#include <cstdio>
#include <string>

#include "database/SQLAccess.h"

namespace {

template <typename Fn>
double Seconds(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const std::string statement =
        "UPDATE orders SET status = :status, note = 'paid; thanks', changed = CURRENT_TIMESTAMP "
        "WHERE id = :id AND customer_id IN (SELECT id FROM customers WHERE region = :region) -- web";
    std::string script;
    while (script.size() < 20 * 1024)
        script += "INSERT INTO log (at, msg) VALUES (CURRENT_TIMESTAMP, 'step; done');\n"
                  "CREATE TRIGGER tr_" + std::to_string(script.size()) +
                  " AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.id); END;\n";
    unsigned sink = 0;
    constexpr int kStatements = 20000;
    const double s1 = Seconds([&] {
        for (int i = 0; i < kStatements; ++i) sink += tessel::GetSQLAccess(statement).Mask();
    });
    constexpr int kScripts = 50;
    const double s2 = Seconds([&] {
        for (int i = 0; i < kScripts; ++i) sink += tessel::GetSQLAccess(script).Mask();
    });
    std::fprintf(stderr, "sqlaccess_bench: %u\n", sink);
    std::printf("sqlaccess_statements_per_s %.0f statements/s\n", kStatements / s1);
    std::printf("sqlaccess_script_mib_per_s %.1f MiB/s\n",
                kScripts * static_cast<double>(script.size()) / (1024.0 * 1024.0) / s2);
    return 0;
}
