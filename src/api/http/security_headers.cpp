/*
 * Sets the content security policy, no-sniff and frame-denial headers on the header set of an
 * answer.
 */
#include "api/http/security_headers.hpp"

namespace norvane::api::http {

void SetSecurityHeaders(boost::beast::http::fields& fields) {
  namespace bhttp = boost::beast::http;
  fields.set("Content-Security-Policy", kContentSecurityPolicy);
  fields.set("X-Content-Type-Options", "nosniff");
  // For browsers that predate frame-ancestors.
  fields.set(bhttp::field::x_frame_options, "DENY");
}

}  // namespace norvane::api::http
