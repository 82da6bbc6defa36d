// The event journal on 1,000,000 events: a filtered page, the first and the 1,000th, through the
// server's own event storage, before and after the journal indexes migration. See README.md.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "storage/db/db.hpp"
#include "storage/db/event_storage.hpp"
#include "support.hpp"

namespace norvane::bench {
namespace {

// Passed to Open as the migration version, so the first database stops at schema 19 and the before
// run sees the events table at that schema; the same rows are then migrated on to the latest
// schema.
constexpr int64_t kLastSchemaWithoutIndexes = 19;

// Defaults of a run; main can change events, runs, page_size and keep_database, while the database
// name is fixed and recreated on every run.
struct Settings {
  int events = 1'000'000;
  int runs = 200;
  int page_size = 20;
  std::string database = "norvane_journal_bench";
  bool keep_database = false;
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles on a sorted copy: index floor(q × n), clamped to n − 1. With the
// default 200 samples, p50 is ms[100], p99 is ms[198] and max is ms[199].
Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  return {at(0.50), at(0.99), ms.back()};
}

// The journal as an operator filters it: alarms of the device events in the last 90 days, about
// 24,600 of the 1,000,000 events, so that page 1,000 of 20 exists.
types::GetEventsRequest Query(int page, int size, int64_t now) {
  types::GetEventsRequest r;
  r.Begin = now - 90 * 86400;
  r.End = now;
  r.Page = page;
  r.Count = size;
  r.EventTypes = {"Device state"};
  r.Filters = types::GetEventsFilters{.EventState = {"alarm"}};
  return r;
}

// Runs the query runs + 5 times and times only GetEventsByFilter; the first five are warm-up and
// are dropped, so the default 200 runs make 205 queries. A page shorter than page_size stops with
// an error, because a short or empty page 1,000 would time a cheaper query than the one meant.
Result<Figures> Measure(storage::db::DB& db, int page, const Settings& s, int64_t now) {
  std::vector<double> ms;
  for (int i = 0; i < s.runs + 5; ++i) {
    auto request = Query(page, s.page_size, now);
    const auto start = std::chrono::steady_clock::now();
    auto result = db.EventsStorage().GetEventsByFilter(request);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!result) return Fail(result.error());
    if (result->Events.size() != size_t(s.page_size)) {
      return Fail("page " + std::to_string(page) + " holds " +
                  std::to_string(result->Events.size()) + " events of " +
                  std::to_string(result->Total) + " matching");
    }
    if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  return Summarise(ms);
}

// Version 0 migrates to the latest schema, any other number stops at that version. holder owns the
// DB and the returned pointer is valid only while holder is; the administrator hash and encryption
// key are random for each open.
Result<storage::db::DB*> Open(const std::string& dsn, int64_t version,
                              std::unique_ptr<storage::db::DB>& holder) {
  options::DatabaseOptions o;
  o.DSN = dsn;
  o.MigrateToLatest = version == 0;
  o.MigrationVersion = version;
  o.AdminPasswordHash = RandomHex(128);
  o.EncryptionKey = RandomHex(64);
  o.ConnectionTimeout = std::chrono::seconds(30);
  auto db = storage::db::DB::New(o, log::Discard(), "bench", "bench");
  if (!db) return Fail(db.error());
  holder = std::move(*db);
  return holder.get();
}

// Returns 2 when NORVANE_BENCH_DSN is unset or the name fails PlainDatabaseName, 1 on a database
// error or a p99 of 50 ms or more, else 0.
int Run(const Settings& s) {
  const char* base_dsn = std::getenv("NORVANE_BENCH_DSN");
  if (!base_dsn) {
    std::cerr << "NORVANE_BENCH_DSN is not set\n";
    return 2;
  }
  // The name is pasted unquoted into the DROP and CREATE statements, so it is checked first.
  if (!PlainDatabaseName(s.database)) return 2;
  auto admin = Pg::Connect(base_dsn);
  if (!admin) return std::cerr << admin.error().Message() << "\n", 1;
  admin->Query("DROP DATABASE IF EXISTS " + s.database);
  if (auto c = admin->Query("CREATE DATABASE " + s.database); !c) {
    return std::cerr << c.error().Message() << "\n", 1;
  }
  auto dsn = WithDatabase(base_dsn, s.database);
  if (!dsn) return 1;
  // One instant shared by the fill and every query, so the 90-day window covers the same rows
  // before and after the migration.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();

  int status = 0;
  {
    // The block's locals, both DB handles and pg, end before the database is dropped below.
    std::unique_ptr<storage::db::DB> holder;
    auto db = Open(*dsn, kLastSchemaWithoutIndexes, holder);
    if (!db) return std::cerr << db.error().Message() << "\n", 1;
    auto pg = Pg::Connect(*dsn);
    if (!pg) return std::cerr << pg.error().Message() << "\n", 1;
    // One year of events, newest last as they are stored: 90% device events over 500 devices
    // (one in ten an alarm), 10% segment events over 50 segments.
    // The private test cluster commits asynchronously, and VACUUM cannot mark rows all-visible
    // before their commit is on disk; a production server commits synchronously.
    if (auto sync = pg->Query("SET synchronous_commit = on"); !sync) {
      return std::cerr << sync.error().Message() << "\n", 1;
    }
    const auto fill = std::chrono::steady_clock::now();
    // Stamps step evenly over the year, 31.536 s apart for 1,000,000 events, the last at now. For
    // example n = 13 gives a device event of device 14 in the alarm state, and n = 20 a segment
    // event of segment 21; alarms come only from n % 10 = 3, so every alarm is a device event.
    auto filled = pg->Query(
        "INSERT INTO events (stamp, event_type, device_id, segment_id, segment_name, msg, "
        "event_state, processed, device_addr, q5_device_id) SELECT to_timestamp(" +
        std::to_string(now - 365 * 86400) + " + n * (365.0 * 86400 / " + std::to_string(s.events) +
        ")), CASE WHEN n % 10 = 0 THEN 'Segment state' ELSE 'Device state' END, "
        "CASE WHEN n % 10 = 0 THEN 0 ELSE n % 500 + 1 END, "
        "CASE WHEN n % 10 = 0 THEN n % 50 + 1 ELSE 0 END, "
        "CASE WHEN n % 10 = 0 THEN 'segment ' || n % 50 ELSE '' END, 'event ' || n, "
        "CASE WHEN n % 10 = 3 THEN 'alarm' ELSE 'normal' END, n % 3 = 0, "
        "'10.0.' || n % 250 || '.1', (n % 64)::text FROM generate_series(1, " +
        std::to_string(s.events) + ") AS n");
    if (!filled) return std::cerr << filled.error().Message() << "\n", 1;
    // As autovacuum keeps it in service: statistics, and the visibility map that lets a count be
    // answered from an index alone.
    if (auto vacuum = pg->Query("VACUUM ANALYZE events"); !vacuum) {
      return std::cerr << vacuum.error().Message() << "\n", 1;
    }
    std::printf("%d events stored in %.1fs\n", s.events,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - fill).count());

    // Measures page 1 and page 1,000 under the schema label; an error sets status and skips the
    // rest of that schema, while a p99 of 50 ms or more is printed, sets status, and measuring
    // goes on.
    auto report = [&](const char* schema) {
      for (int page : {1, 1000}) {
        auto f = Measure(**db, page, s, now);
        if (!f) {
          std::cerr << f.error().Message() << "\n";
          status = 1;
          return;
        }
        std::printf("%-22s page %4d of %d: p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  %s\n", schema,
                    page, s.page_size, f->p50, f->p99, f->max, f->p99 < 50 ? "ok" : "over 50 ms");
        if (f->p99 >= 50) status = 1;
      }
    };
    report("before (schema 19)");
    (*db)->Close();

    const auto migrate = std::chrono::steady_clock::now();
    std::unique_ptr<storage::db::DB> latest;
    // Opening with version 0 runs the migrations on the filled table, so the printed time covers
    // migrating s.events rows plus opening.
    auto migrated = Open(*dsn, 0, latest);
    if (!migrated) return std::cerr << migrated.error().Message() << "\n", 1;
    std::printf("migrated to the latest schema in %.1fs\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - migrate).count());
    // Refreshes the planner's statistics after the migration; its result is not checked.
    pg->Query("ANALYZE events");
    // report captures db by reference, so rebinding it here makes the second report use the
    // migrated handle that latest owns.
    db = migrated;
    report("after (latest schema)");
    (*db)->Close();
  }
  if (s.keep_database) {
    std::printf("database %s kept\n", s.database.c_str());
  } else {
    admin->Query("DROP DATABASE IF EXISTS " + s.database);
  }
  return status;
}

}  // namespace
}  // namespace norvane::bench

// Options come as name-value pairs, so i advances by two; --keep-database has no value and the --i
// steps back one. Each value must lie in 1 to 100,000,000, and an unknown name or a name without a
// value prints the usage and returns 2.
int main(int argc, char** argv) {
  norvane::bench::Settings s;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--keep-database") {
      s.keep_database = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      return std::cerr << "usage: event_journal [--events N] [--runs N] [--page-size N] "
                          "[--keep-database]\n",
             2;
    }
    auto value = norvane::bench::ParseIntegerOption(option, argv[i + 1], 1, 100'000'000);
    if (!value) return std::cerr << value.error().Message() << "\n", 2;
    if (option == "--events")
      s.events = *value;
    else if (option == "--runs")
      s.runs = *value;
    else if (option == "--page-size")
      s.page_size = *value;
    else
      return std::cerr << "usage: event_journal [--events N] [--runs N] [--page-size N] "
                          "[--keep-database]\n",
             2;
  }
  return norvane::bench::Run(s);
}
