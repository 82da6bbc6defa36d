#pragma once

#include <boost/beast/http/fields.hpp>
#include <string_view>

namespace norvane::api::http {

/// The console loads nothing from elsewhere: scripts, styles, images and the event stream all
/// come from this server, and no other site may frame it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

/// Sets the headers that keep browsers from running, sniffing or framing anything the server
/// answers with beyond what it declares. Applied to every answer, API and console alike.
void SetSecurityHeaders(boost::beast::http::fields& fields);

}  // namespace norvane::api::http
