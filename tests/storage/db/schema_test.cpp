/*
 * Checks the schema the migrations leave behind against fixed expectations by querying the
 * PostgreSQL catalogs. The checks cover every column in table order with its type, nullability and
 * default, every constraint with its name and definition, and the indexes on devices that back no
 * constraint. One TestDatabase is shared by the whole suite, and the tests only read from it.
 * Expectations are spelled the way format_type, pg_get_expr, pg_get_constraintdef and
 * pg_get_indexdef render them, so any difference in rendering fails too.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/database.hpp"

namespace norvane::testing {
namespace {

// One expected column; an empty default_value means the column has no default, and the two marker
// values select a timestamp comparison instead of a text match.
struct ColumnCase {
  std::string_view table;
  std::string_view column;
  std::string_view type;
  bool not_null;
  std::string_view default_value;
};

// Catalog renderings repeated across many columns, kept as constants for the table below.
constexpr std::string_view kVarchar = "character varying";
constexpr std::string_view kTstz = "timestamp with time zone";
constexpr std::string_view kEmptyVarchar = "''::character varying";
constexpr std::string_view kEmptyText = "''::text";
constexpr std::string_view kEmptyJson = "'{}'::jsonb";
// The two year-1 timestamp defaults, as migrations write them; compared by value below.
constexpr std::string_view kMakeTs = "@make_timestamptz";
constexpr std::string_view kOffsetTs = "@offset_timestamptz";

// Columns of every table in table order, as the migrations leave them.
const ColumnCase kColumns[] = {
    {"commands", "id", "character varying(36)", true, ""},
    {"commands", "command_json", "jsonb", true, kEmptyJson},
    {"commands", "name", "text", true, kEmptyText},
    {"commands", "description", "text", true, kEmptyText},
    {"commands", "created_at", kTstz, true, kOffsetTs},
    {"commands", "updated_at", kTstz, true, kOffsetTs},
    {"commands", "enabled", "boolean", true, "true"},
    {"devices", "id", "integer", true, "nextval('devices_id_seq'::regclass)"},
    {"devices", "descr", "text", true, ""},
    {"devices", "conn_timeout", "integer", true, "1000000000"},
    {"devices", "device_type", "character varying(50)", true, ""},
    {"devices", "parent_device_id", "integer", false, ""},
    {"devices", "device_params", "jsonb", true, kEmptyJson},
    {"devices", "device_last_state", "character varying(50)", true, kEmptyVarchar},
    {"devices", "service_mode", "boolean", true, "false"},
    {"devices", "alarms_disabled", "boolean", true, "false"},
    {"devices", "created", kTstz, true, kMakeTs},
    {"devices", "updated", kTstz, true, kMakeTs},
    {"devices", "last_state_ts", kTstz, true, kMakeTs},
    {"devices", "alarm_active", "boolean", true, "false"},
    {"devices", "state_description", "text", true, kEmptyText},
    {"devices", "main_parent_id", "integer", true, "0"},
    {"devices", "device_internal_addr", "character varying(200)", true, kEmptyVarchar},
    {"devices", "main_device_description", "text", true, kEmptyText},
    {"events", "id", "integer", true, "nextval('events_id_seq'::regclass)"},
    {"events", "stamp", kTstz, true, ""},
    {"events", "event_type", "character varying(50)", true, ""},
    {"events", "device_id", "integer", true, "0"},
    {"events", "msg", "text", true, ""},
    {"events", "event_state", "character varying(50)", true, kEmptyVarchar},
    {"events", "segment_id", "integer", true, "0"},
    {"events", "processed", "boolean", true, "false"},
    {"events", "processed_at", kTstz, false, ""},
    {"events", "event_object_params", "jsonb", true, kEmptyJson},
    {"events", "device_type", "character varying(50)", true, kEmptyVarchar},
    {"events", "segment_name", "text", true, kEmptyText},
    {"events", "device_addr", kVarchar, true, kEmptyVarchar},
    {"events", "circle_id", "character varying(50)", true, kEmptyVarchar},
    {"events", "q5_device_type", "character varying(50)", true, kEmptyVarchar},
    {"events", "q5_device_id", "character varying(50)", true, kEmptyVarchar},
    {"events", "q5_device_port_id", "character varying(50)", true, kEmptyVarchar},
    {"events", "q5_device_name", "character varying(50)", true, kEmptyVarchar},
    {"events", "q5_port_device_name", "character varying(50)", true, kEmptyVarchar},
    {"goose_migrations", "id", "integer", true, "nextval('goose_migrations_id_seq'::regclass)"},
    {"goose_migrations", "version_id", "bigint", true, ""},
    {"goose_migrations", "is_applied", "boolean", true, ""},
    {"goose_migrations", "tstamp", "timestamp without time zone", false, "now()"},
    {"plans", "id", "integer", true, "nextval('plans_id_seq'::regclass)"},
    {"plans", "name", "character varying(100)", true, kEmptyVarchar},
    {"plans", "description", "text", true, kEmptyText},
    {"plans", "image_name", "character varying(20)", true, kEmptyVarchar},
    {"plans", "max_scale_rate", "integer", true, "1000"},
    {"plans", "created", kTstz, true, kOffsetTs},
    {"plans", "updated", kTstz, true, kOffsetTs},
    {"plans_backgrounds", "id", "integer", true, "nextval('plans_backgrounds_id_seq'::regclass)"},
    {"plans_backgrounds", "filename", "character varying(255)", true, ""},
    {"plans_backgrounds", "original_filename", "character varying(255)", true, ""},
    {"plans_backgrounds", "width", "integer", true, ""},
    {"plans_backgrounds", "height", "integer", true, ""},
    {"plans_backgrounds", "added_at", kTstz, true, ""},
    {"plans_backgrounds", "plan_id", "integer", true, ""},
    {"plans_objects", "id", "integer", true, "nextval('plans_objects_id_seq'::regclass)"},
    {"plans_objects", "name", "character varying(100)", true, kEmptyVarchar},
    {"plans_objects", "parent_plan_id", "integer", true, ""},
    {"plans_objects", "obj_type", "character varying(20)", true, ""},
    {"plans_objects", "obj_id", "integer", true, ""},
    {"plans_objects", "created", kTstz, true, kOffsetTs},
    {"plans_objects", "updated", kTstz, true, kOffsetTs},
    {"plans_objects", "obj_params", "jsonb", true, kEmptyJson},
    {"plans_objects", "visual_type", "character varying(20)", true, kEmptyVarchar},
    {"segment_relation", "segment_id", "integer", true, "0"},
    {"segment_relation", "device_id", "integer", true, "0"},
    {"segments", "id", "integer", true, "nextval('segments_id_seq'::regclass)"},
    {"segments", "segment_name", "text", true, ""},
    {"segments", "descr", "text", true, ""},
    {"segments", "last_state", "character varying(50)", true, ""},
    {"segments", "created", kTstz, true, kMakeTs},
    {"segments", "updated", kTstz, true, kMakeTs},
    {"segments", "last_state_ts", kTstz, true, kMakeTs},
    {"users", "id", "character varying(36)", true, ""},
    {"users", "username", kVarchar, true, ""},
    {"users", "surname", kVarchar, true, ""},
    {"users", "name", kVarchar, true, ""},
    {"users", "patronymic", kVarchar, true, ""},
    {"users", "pswd_hash", kVarchar, true, ""},
    {"users", "enabled", "boolean", true, "true"},
    {"users", "hidden", "boolean", true, "false"},
    {"users", "created", kTstz, true, kOffsetTs},
    {"users", "updated", kTstz, true, kOffsetTs},
    {"users", "group", "character varying(20)", true, "'operator'::character varying"},
    {"users_devices_allowed", "user_id", "character varying(36)", true, ""},
    {"users_devices_allowed", "device_id", "integer", true, ""},
    {"users_segments_allowed", "user_id", "character varying(36)", true, ""},
    {"users_segments_allowed", "segment_id", "integer", true, ""},
};

// Every constraint: table, name, kind (p primary, u unique, f foreign) and definition.
const std::set<std::vector<std::string>> kConstraints = {
    {"commands", "commands_pkey", "p", "PRIMARY KEY (id)"},
    {"devices", "devices_pkey", "p", "PRIMARY KEY (id)"},
    {"events", "events_pkey", "p", "PRIMARY KEY (id)"},
    {"goose_migrations", "goose_migrations_pkey", "p", "PRIMARY KEY (id)"},
    {"plans", "plans_pkey", "p", "PRIMARY KEY (id)"},
    {"plans_backgrounds", "plan_background_relation", "f",
     "FOREIGN KEY (plan_id) REFERENCES plans(id) ON DELETE CASCADE"},
    {"plans_backgrounds", "plan_id_pk", "p", "PRIMARY KEY (plan_id)"},
    {"plans_objects", "plans_objects_pkey", "p", "PRIMARY KEY (id)"},
    {"segment_relation", "segment_relation_device_id_fkey", "f",
     "FOREIGN KEY (device_id) REFERENCES devices(id) ON DELETE CASCADE"},
    {"segment_relation", "segment_relation_segment_id_device_id_key", "u",
     "UNIQUE (segment_id, device_id)"},
    {"segment_relation", "segment_relation_segment_id_fkey", "f",
     "FOREIGN KEY (segment_id) REFERENCES segments(id) ON DELETE CASCADE"},
    {"segments", "segments_pkey", "p", "PRIMARY KEY (id)"},
    {"users", "users_pkey", "p", "PRIMARY KEY (id)"},
    {"users", "users_username_key", "u", "UNIQUE (username)"},
    {"users_devices_allowed", "device_id_fk", "f",
     "FOREIGN KEY (device_id) REFERENCES devices(id) ON DELETE CASCADE"},
    {"users_devices_allowed", "user_id_device_id_unique", "u", "UNIQUE (user_id, device_id)"},
    {"users_devices_allowed", "user_id_fk", "f",
     "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE"},
    {"users_segments_allowed", "segment_id_fk", "f",
     "FOREIGN KEY (segment_id) REFERENCES segments(id) ON DELETE CASCADE"},
    {"users_segments_allowed", "user_id_fk", "f",
     "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE"},
    {"users_segments_allowed", "user_id_segment_id_unique", "u", "UNIQUE (segment_id, user_id)"},
};

// The database is created once in SetUpTestSuite and dropped in TearDownTestSuite, so every test
// reads the same migrated schema.
class Schema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = std::make_unique<TestDatabase>(); }
  static void TearDownTestSuite() { db_.reset(); }
  static inline std::unique_ptr<TestDatabase> db_;
};

TEST_F(Schema, ColumnsMatchTableByTable) {
  // Only ordinary tables in public, without system or dropped columns; the left join with coalesce
  // gives '' for columns with no default, and the ordering matches kColumns.
  auto rows = db_->Query(
      "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
      "coalesce(pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a "
      "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      "WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY c.relname, a.attnum");
  // Counts must agree before indexing by position, so an extra or missing column fails here.
  ASSERT_EQ(rows.size(), std::size(kColumns));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& want = kColumns[i];
    const auto& got = rows[i];
    SCOPED_TRACE(std::string(want.table) + "." + std::string(want.column));
    EXPECT_EQ(*got[0], want.table);
    EXPECT_EQ(*got[1], want.column);
    EXPECT_EQ(*got[2], want.type);
    // attnotnull comes back as the text "t" or "f".
    EXPECT_EQ(*got[3] == "t", want.not_null);
    // The make marker compares expression text exactly; for the offset marker the quoted literal
    // is cut from between the first quote and "'::", cast back to timestamptz and compared as an
    // instant.
    if (want.default_value == kMakeTs) {
      EXPECT_EQ(*got[4], "make_timestamptz(1, 1, 1, 0, 0, (0)::double precision)");
    } else if (want.default_value == kOffsetTs) {
      // The stored constant is shown in the session's zone; compare the instant.
      EXPECT_EQ(db_->Scalar("SELECT $1::timestamptz = '0001-01-01 00:00:00+02:30:17'::timestamptz",
                            {got[4]->substr(1, got[4]->find("'::") - 1)}),
                "t")
          << *got[4];
    } else {
      // Every other default must render exactly as listed.
      EXPECT_EQ(*got[4], want.default_value);
    }
  }
}

// Collects every constraint in public as a set, so order is irrelevant but any missing, extra or
// renamed constraint fails.
TEST_F(Schema, ConstraintsCarryTheirNames) {
  std::set<std::vector<std::string>> got;
  for (const auto& row :
       db_->Query("SELECT c.relname, con.conname, con.contype, pg_get_constraintdef(con.oid) "
                  "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid "
                  "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'")) {
    got.insert({*row[0], *row[1], *row[2], *row[3]});
  }
  EXPECT_EQ(got, kConstraints);
}

// Indexes on devices whose OID is no constraint's conindid, so the primary key index is left out.
TEST_F(Schema, DeviceIndexesBeyondConstraintsAreTheTreeWalks) {
  std::set<std::string> got;
  for (const auto& row : db_->Query(
           "SELECT pg_get_indexdef(i.indexrelid) FROM pg_index i JOIN pg_class c ON c.oid = "
           "i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' "
           "AND c.relname = 'devices' AND NOT EXISTS (SELECT 1 FROM pg_constraint con WHERE "
           "con.conindid = i.indexrelid)")) {
    got.insert(*row[0]);
  }
  // Exactly the two btree indexes on the parent columns must remain.
  EXPECT_EQ(got, (std::set<std::string>{
                     "CREATE INDEX devices_main_parent_id_idx ON public.devices USING btree "
                     "(main_parent_id)",
                     "CREATE INDEX devices_parent_device_id_idx ON public.devices USING btree "
                     "(parent_device_id)",
                 }));
}

}  // namespace
}  // namespace norvane::testing
