// Times the binary storage format on a 100000-row SQLite result: integer, text, float, ISO date text
// and a small blob per row. Prints `sqlite_binary_write_ms <v> ms` and `sqlite_binary_read_ms <v> ms`
// (best of five runs each).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/StorageFormat.h"

namespace {

template <class F>
double BestMs(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main() {
  using namespace tessel::db;
  const char* work = std::getenv("NIMBO_BENCH_WORK");
  const std::filesystem::path dir =
      work ? std::filesystem::path(work) : std::filesystem::temp_directory_path() / "storage_bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "storage_bench.db";
  std::filesystem::remove(file);
  try {
    Connection conn;
    conn.SetParams(ConnectionParams::Parse("DriverID=SQLite;Database=" + file.string()));
    Query q(conn);
    q.SetSQL("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME TEXT, PRICE REAL, CREATED TEXT, DATA BLOB)");
    q.Execute();
    q.SetSQL(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
        "INSERT INTO T SELECT x, 'name ' || x, x * 0.25, "
        "strftime('%Y-%m-%dT%H:%M:%S', 1600000000 + x, 'unixepoch'), randomblob(16) FROM c");
    q.Execute();
    q.SetSQL("SELECT ID, NAME, PRICE, CREATED, DATA FROM T");
    q.Open();
    const DataSet& ds = q.Data();
    if (ds.RowCount() != 100000) {
      std::fprintf(stderr, "storage_bench: expected 100000 rows, got %zu\n", ds.RowCount());
      return 1;
    }
    std::string saved;
    const double writeMs = BestMs([&] { saved = SaveBinary(ds); });
    DataSet back;
    const double readMs = BestMs([&] { LoadBinary(saved, back); });
    if (!(back == ds)) {
      std::fprintf(stderr, "storage_bench: the data set read back differs from the one written\n");
      return 1;
    }
    std::printf("sqlite_binary_write_ms %.2f ms\n", writeMs);
    std::printf("sqlite_binary_read_ms %.2f ms\n", readMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage_bench: %s\n", e.what());
    return 1;
  }
  std::filesystem::remove(file);
  return 0;
}
