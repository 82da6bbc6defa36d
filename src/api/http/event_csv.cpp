/*
 * Writes the CSV export of events: the fixed column list makes the header row, and each event
 * becomes a row with the same columns in the same order. A device-state event or a segment event
 * fills its own columns, and any other event leaves them empty. Text that comes from stored data
 * goes through CsvText, which quotes it and guards against formulas. Every row ends in CRLF.
 */
#include "api/http/event_csv.hpp"

#include <array>

#include "util/time.hpp"

namespace norvane::api::http {
namespace {

// The order here must match the fields array in EventCsvRow, whose size is taken from this array:
// fewer fields leave the last columns empty, more fail to compile.
constexpr std::array kColumns{
    "id",
    "timestamp",
    "type",
    "state",
    "device_id",
    "segment_id",
    "segment_name",
    "message",
    "processed",
    "processed_at",
    "device_type",
    "device_addr",
    "circle_id",
    "q5_device_type",
    "q5_device_id",
    "q5_device_port_id",
    "q5_device_name",
    "q5_device_port_name",
};

// An unset (zero) time point is written as an empty field instead of the epoch.
std::string Time(TimePoint t) {
  return t == TimePoint{} ? std::string() : FormatRfc3339(t);
}

}  // namespace

std::string CsvText(std::string_view text) {
  std::string field;
  // "=SUM(A1)" becomes "'=SUM(A1)"; a negative number given as text, such as "-5", gets the
  // apostrophe as well.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    field += '\'';
  }
  field += text;
  // Quoting comes after the apostrophe: the text a,"b becomes "a,""b" with the quote doubled and
  // the whole field quoted.
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string EventCsvHeader() {
  std::string row;
  for (const char* column : kColumns) {
    if (!row.empty()) row += ',';
    row += column;
  }
  return row + "\r\n";
}

std::string EventCsvRow(const types::Event& event) {
  const types::BaseEvent& base = event.Base();
  std::string state, device_id, segment_id, segment_name;
  types::DeviceEventParameters params;
  // An event of neither kind leaves state, the ids, the segment name and the parameters empty.
  if (const auto* device = dynamic_cast<const types::DeviceStateEvent*>(&event)) {
    state = device->State.str();
    device_id = std::to_string(device->DeviceID);
    if (device->DeviceParameters) params = *device->DeviceParameters;
  } else if (const auto* segment = dynamic_cast<const types::SegmentEvent*>(&event)) {
    state = segment->State;
    segment_id = std::to_string(segment->SegmentID);
    segment_name = segment->SegmentName;
    if (segment->DeviceParameters) params = *segment->DeviceParameters;
  }
  // Numbers, times and flags are written by this server; everything else passes the guard.
  const std::array<std::string, kColumns.size()> fields{
      std::to_string(base.ID),
      Time(base.Timestamp),
      CsvText(base.EventType),
      CsvText(state),
      device_id,
      segment_id,
      CsvText(segment_name),
      CsvText(base.Message),
      base.Processed ? "true" : "false",
      Time(base.ProcessedAt),
      CsvText(params.DeviceType),
      CsvText(params.DeviceAddr),
      CsvText(params.Q5CircleID),
      CsvText(params.Q5DeviceType),
      CsvText(params.Q5DeviceID),
      CsvText(params.Q5PortID),
      CsvText(params.Q5DeviceName),
      CsvText(params.Q5PortDeviceName),
  };
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) row += ',';
    row += fields[i];
  }
  return row + "\r\n";
}

}  // namespace norvane::api::http
