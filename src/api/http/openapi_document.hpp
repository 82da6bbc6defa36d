#pragma once

#include <string_view>

namespace norvane::api::http {

/// The OpenAPI 3 document of the REST interface (docs/openapi.json), carried inside the program.
std::string_view OpenAPIDocument();

}  // namespace norvane::api::http
