// The event journal over HTTP: every query parameter reaches the query as tabled, every route
// shows and changes only what the caller may see, and each failure has its status.

#include <boost/json/array.hpp>

#include "api/http/event_csv.hpp"
#include "api/http/http_test_base.hpp"

namespace norvane::api::http {
namespace {

// Each test stores its events in an hour of its own in 2031, so a time range selects them alone.
constexpr int64_t kBase = 1924992000;  // 2031-01-01T00:00:00Z

// Fixture whose devices and segments are stored once per suite and reused by every test, while
// each test stores five events in an hour of its own. It also starts the server and logs in two
// sessions: the admin, and an operator allowed only the "allowed" device and segment.
class EventsOverHttp : public testing::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    // A zero id means nothing is stored yet. The ids are static and the database lives for the
    // whole suite, so only the suite's first test stores the two devices and two segments.
    if (allowed_device_ == 0) {
      allowed_device_ = StoreDevice("allowed host");
      other_device_ = StoreDevice("other host");
      allowed_segment_ = StoreSegment("Hall");
      other_segment_ = StoreSegment("Yard");
    }
    // The first test gets begin_ = kBase + 3600 and the second kBase + 7200. Range() covers only
    // begin_ to begin_ + 3599, so events left by earlier tests in the shared database never match.
    begin_ = kBase + 3600 * (++hour_);
    // Minute by minute: d0 (allowed device), d1 (other device), g0 (allowed segment), g1 (other
    // segment), d2 (allowed device, state normal).
    AddDeviceEvent("d0", allowed_device_, "alarm", 0);
    AddDeviceEvent("d1", other_device_, "alarm", 1);
    AddSegmentEvent("g0", allowed_segment_, "Hall", 2);
    AddSegmentEvent("g1", other_segment_, "Yard", 3);
    AddDeviceEvent("d2", allowed_device_, "normal", 4);
    // The events go straight through db_ before the server starts, and logging in needs the
    // running server, so the two log-ins must come after this call.
    StartServer();
    admin_ = LogInAs("admin");
    // With only allowed_device_ and allowed_segment_, the operator can see exactly d0, g0 and d2
    // of the five events.
    operator_ = LogInAs("operator", {allowed_device_}, {allowed_segment_});
  }

  // The hour suffix keeps messages unique across the suite's tests: "d0" in the third test is
  // stored as "d0-3". IDOf depends on that to find a single row.
  std::string Tag(const std::string& message) const {
    return message + "-" + std::to_string(hour_);
  }
  void AddDeviceEvent(const std::string& message, int64_t device, const char* state, int minute) {
    types::DeviceStateEvent e;
    e.Timestamp = TimePoint(std::chrono::seconds(begin_ + 60 * minute));
    e.DeviceID = device;
    e.State = state;
    e.Message = Tag(message);
    ASSERT_TRUE(db_->EventsStorage().AddDeviceStateEvent(e));
  }
  void AddSegmentEvent(const std::string& message, int64_t segment, const char* name, int minute) {
    types::SegmentEvent e;
    e.Timestamp = TimePoint(std::chrono::seconds(begin_ + 60 * minute));
    e.SegmentID = segment;
    e.SegmentName = name;
    e.State = "alarm";
    e.Message = Tag(message);
    ASSERT_TRUE(db_->EventsStorage().AddSegmentStateEvent(e));
  }
  int64_t IDOf(const std::string& message) const {
    // Reads the id straight from the events table by the tagged message. The row must exist,
    // because the optional is dereferenced without a check.
    return std::stoll(*database_->Scalar("SELECT id FROM events WHERE msg = $1", {Tag(message)}));
  }
  std::string Range() const {
    // The end is the hour's last second, so events at begin_ + 601 to begin_ + 3100 (the bulk
    // export rows) still fall inside.
    return "begin=" + std::to_string(begin_) + "&end=" + std::to_string(begin_ + 3599);
  }
  // The untagged messages of a list of events.
  static std::vector<std::string> Messages(const boost::json::value& events) {
    std::vector<std::string> out;
    for (const auto& e : events.as_array()) {
      std::string m(e.at("message").as_string());
      // Cuts at the first '-', so "g1-4" becomes "g1" and "bulk-17" becomes "bulk".
      out.push_back(m.substr(0, m.find('-')));
    }
    return out;
  }

  using List = std::vector<std::string>;
  // Static so the ids outlive each test's fixture object and survive from test to test.
  static inline int64_t allowed_device_ = 0, other_device_ = 0;
  static inline int64_t allowed_segment_ = 0, other_segment_ = 0;
  static inline int hour_ = 0;
  int64_t begin_ = 0;
  std::string admin_, operator_;
};

TEST_F(EventsOverHttp, TimeRangeListsVisibleEventsOfTheRepeatedTypes) {
  struct Case {
    std::string_view name;
    bool admin;
    std::string types;
    List messages;
  };
  // "+" and "%20" both decode to a space, so both spellings select "Device state". A repeated
  // event_type is treated as a list of types. Lists come newest first.
  const Case cases[] = {
      {"admin_all", true, "", {"d2", "g1", "g0", "d1", "d0"}},
      {"admin_devices", true, "&event_type=Device+state", {"d2", "d1", "d0"}},
      {"admin_both_types",
       true,
       "&event_type=Device%20state&event_type=Segment+state",
       {"d2", "g1", "g0", "d1", "d0"}},
      {"operator_all", false, "", {"d2", "g0", "d0"}},
      {"operator_segments", false, "&event_type=Segment+state", {"g0"}},
  };
  for (const auto& c : cases) {
    auto response =
        Client().Get("/v1/events/all?" + Range() + c.types, c.admin ? admin_ : operator_);
    ASSERT_EQ(response.Status, 200) << c.name << " " << response.Body;
    EXPECT_EQ(Messages(response.Json()), c.messages) << c.name;
  }
}

TEST_F(EventsOverHttp, FilteredPagesTakeEveryParameter) {
  // d0 is marked as processed first, so the processed filters below have exactly one processed
  // event to find.
  ASSERT_EQ(Client().Post("/v1/events/processed/" + std::to_string(IDOf("d0")), "", admin_).Status,
            204);
  struct Case {
    std::string_view name;
    bool admin;
    std::string query;
    List messages;
    int count;
  };
  // The ascending order is d0, d1, g0, g1, d2, so page 2 with limit 2 skips two and gives g0, g1.
  // count is the number of all matching events (5), not the page size. "T" counts as true. "yes"
  // is no boolean, so the processed filter is dropped and all three device events come back.
  const Case cases[] = {
      {"newest_first_by_default", true, "", {"d2", "g1", "g0", "d1", "d0"}, 5},
      {"order_type_upper_cased", true, "&order_type=asc", {"d0", "d1", "g0", "g1", "d2"}, 5},
      {"paged", true, "&order_type=asc&page=2&limit=2", {"g0", "g1"}, 5},
      {"types_repeated",
       true,
       "&event_type=Segment+state&event_type=Device+state",
       {"d2", "g1", "g0", "d1", "d0"},
       5},
      {"state_repeated",
       true,
       "&event_type=Device+state&event_state=normal&event_state=unknown",
       {"d2"},
       1},
      {"segment_names",
       true,
       "&event_type=Segment+state&segment_name=Yard&segment_name=Nowhere",
       {"g1"},
       1},
      {"processed_true", true, "&processed=T", {"d0"}, 1},
      {"processed_false", true, "&processed=false&event_type=Device+state", {"d2", "d1"}, 2},
      {"processed_not_a_boolean",
       true,
       "&processed=yes&event_type=Device+state",
       {"d2", "d1", "d0"},
       3},
      {"operator_sees_its_own", false, "", {"d2", "g0", "d0"}, 3},
  };
  for (const auto& c : cases) {
    // Without a page size the page is empty; the cases that page say so themselves.
    std::string paging = c.query.find("page=") == std::string::npos ? "&page=1&limit=50" : "";
    auto response = Client().Get("/v1/events/new/all?" + Range() + paging + c.query,
                                 c.admin ? admin_ : operator_);
    ASSERT_EQ(response.Status, 200) << c.name << " " << response.Body;
    auto page = response.Json();
    EXPECT_EQ(Messages(page.at("events")), c.messages)
        << c.name << " " << response.Body.substr(0, 300);
    EXPECT_EQ(page.at("count"), c.count) << c.name;
  }
  // The requested page number is echoed back even when it is past the first page.
  auto paged = Client().Get("/v1/events/new/all?" + Range() + "&page=3&limit=1", admin_);
  EXPECT_EQ(paged.Json().at("page_number"), 3);
  // A column the journal cannot be ordered by is refused, not passed on.
  auto bad_order = Client().Get("/v1/events/new/all?" + Range() + "&order=id;drop", admin_);
  // The ordering column goes to storage, which refuses it, so the answer is a 500 with
  // storage_error rather than a 400.
  EXPECT_EQ(bad_order.Status, 500);
  EXPECT_EQ(testing::Str(bad_order.Json().at("error_type")), "storage_error");
}

// Every call here is made as the operator.
TEST_F(EventsOverHttp, MarkingAndRemovingHaveTheirStatuses) {
  const std::string forbidden = R"({"error_type":"forbidden","message":"","payload":null})";
  struct Case {
    std::string_view name;
    bool remove;
    std::string id;
    int status;
    std::string_view error_type;
  };
  // The ids are read before the loop, so removing g0 in the last case affects no other case.
  // Removing an absent id succeeds with 204, while marking one fails with event_not_found. "12x"
  // is refused even though it begins with digits.
  const Case cases[] = {
      {"mark_invisible", false, std::to_string(IDOf("d1")), 403, "forbidden"},
      {"remove_invisible", true, std::to_string(IDOf("g1")), 403, "forbidden"},
      {"mark_missing", false, "987654321", 500, "event_not_found"},
      {"remove_missing", true, "987654321", 204, ""},
      {"mark_zero", false, "0", 500, "incorrect_id"},
      {"remove_negative", true, "-4", 500, "incorrect_id"},
      {"mark_not_a_number", false, "abc", 500, "incorrect_id"},
      {"remove_not_a_number", true, "12x", 500, "incorrect_id"},
      {"mark_visible", false, std::to_string(IDOf("d0")), 204, ""},
      {"remove_visible", true, std::to_string(IDOf("g0")), 204, ""},
  };
  for (const auto& c : cases) {
    auto response = c.remove ? Client().Delete("/v1/events/remove/" + c.id, operator_)
                             : Client().Post("/v1/events/processed/" + c.id, "", operator_);
    EXPECT_EQ(response.Status, c.status) << c.name << " " << response.Body;
    if (c.status == 403) {
      EXPECT_EQ(response.Body, forbidden) << c.name;
    } else if (c.status == 204) {
      EXPECT_EQ(response.Body, "") << c.name;
    } else {
      EXPECT_EQ(testing::Str(response.Json().at("error_type")), c.error_type) << c.name;
    }
  }
  // Only g0 is gone. d1 and g1 survive because the operator was forbidden to touch them.
  auto left = Client().Get("/v1/events/new/all?" + Range() + "&page=1&limit=50", admin_).Json();
  EXPECT_EQ(Messages(left.at("events")), (List{"d2", "g1", "d1", "d0"}));
  for (const auto& e : left.at("events").as_array()) {
    // The event is wrapped in a one-element array to reuse Messages. Only d0, marked as processed
    // by the operator's visible case, may be processed.
    EXPECT_EQ(e.at("processed").as_bool(), Messages(boost::json::array{e})[0] == "d0");
  }
}

TEST_F(EventsOverHttp, FilterValuesAreOneObjectOfLists) {
  auto response = Client().Get("/v1/events/filter/values", operator_);
  ASSERT_EQ(response.Status, 200);
  auto values = response.Json().as_object();
  // Only the keys and that each value is an array are checked. What the lists hold is not.
  for (std::string_view key :
       {"segment_name", "device_addr", "circle_id", "q5_device_type", "q5_device_id",
        "q5_device_port_id", "q5_device_name", "q5_device_port_name"}) {
    ASSERT_TRUE(values.contains(key)) << key;
    EXPECT_TRUE(values.at(key).is_array()) << key;
  }
}

// The messages of the export's rows (the eighth column), without their tags; the header first.
std::vector<std::string> CsvMessages(const std::string& body) {
  // The lines are split on CRLF. The eighth field is found by skipping seven bare commas, so the
  // first seven fields must not contain a comma.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\r\n", at);
    std::string line = body.substr(at, end - at);
    // When the body ends in CRLF, at lands on body.size() after the last row, so no empty trailing
    // row is added.
    at = end == std::string::npos ? body.size() : end + 2;
    size_t column = 0, from = 0;
    for (; column < 7; ++column) from = line.find(',', from) + 1;
    std::string message = line.substr(from, line.find(',', from) - from);
    out.push_back(message.substr(0, message.find('-')));
  }
  return out;
}

TEST_F(EventsOverHttp, ExportStreamsEveryVisibleMatchingEventAsCsv) {
  struct Case {
    std::string_view name;
    bool admin;
    std::string query;
    List rows;
  };
  // Oldest first whatever the page parameters say: an export is every matching event.
  const Case cases[] = {
      {"admin_all", true, "&page=2&limit=1", {"message", "d0", "d1", "g0", "g1", "d2"}},
      {"operator_sees_its_own", false, "", {"message", "d0", "g0", "d2"}},
      {"filtered", true, "&event_state=alarm&event_type=Device+state", {"message", "d0", "d1"}},
      {"nothing_matches", true, "&device_addr=none", {"message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer =
        Client().Get("/v1/events/export?" + Range() + c.query, c.admin ? admin_ : operator_);
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    EXPECT_EQ(answer.Header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(answer.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(CsvMessages(answer.Body), c.rows);
  }
  EXPECT_TRUE(
      Client()
          .Get("/v1/events/export?" + Range(), admin_)
          .Body.starts_with("id,timestamp,type,state,device_id,segment_id,segment_name,message,"));
  // Without a session the export is refused with 401.
  EXPECT_EQ(Client().Get("/v1/events/export?" + Range()).Status, 401);
}

TEST_F(EventsOverHttp, ExportCrossesBatchesAndKeepsTheConnectionOpen) {
  // 2500 more events in this test's hour: the export reads them in several batches.
  database_->Query(
      "INSERT INTO events (stamp, event_type, device_id, msg, event_state) "
      "SELECT to_timestamp(" +
      std::to_string(begin_ + 600) + " + n), 'Device state', " + std::to_string(other_device_) +
      ", 'bulk-' || n, 'normal' FROM generate_series(1, 2500) AS n");
  auto answer = Client().Get("/v1/events/export?" + Range(), admin_);
  ASSERT_EQ(answer.Status, 200);
  const auto rows = CsvMessages(answer.Body);
  // One header row, plus the fixture's five events, plus the 2500 bulk rows.
  ASSERT_EQ(rows.size(), 1U + 5U + 2500U);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "bulk"), 2500);
  // After the chunked body ends, the server keeps the connection open instead of closing it.
  EXPECT_FALSE(answer.Closed);
}

TEST(EventCsv, QuotesAndDefusesFormulas) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"a=b", "a=b"},
  };
  // A field is quoted when it holds a comma, a quote or a line break, and quotes inside it are
  // doubled. A leading =, +, -, @ or tab gets a "'" prefix, and the =HYPERLINK case gets both. A
  // "=" after the first character ("a=b") changes nothing.
  for (const auto& c : cases) EXPECT_EQ(CsvText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvane::api::http
