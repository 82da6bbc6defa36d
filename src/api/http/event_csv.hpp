#pragma once

#include <string>
#include <string_view>

#include "types/events/event.hpp"

namespace norvane::api::http {

/// One CSV field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line break,
/// quotes doubled. Text that a spreadsheet would run as a formula (leading "=", "+", "-", "@",
/// tab or carriage return) gets a leading apostrophe first.
std::string CsvText(std::string_view text);

/// The header row of the event export, ending in CRLF.
std::string EventCsvHeader();
/// One event as a row of the export, ending in CRLF.
std::string EventCsvRow(const types::Event& event);

}  // namespace norvane::api::http
