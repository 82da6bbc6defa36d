/*
 * Builds multipart/form-data bodies for upload tests; FormContentType and FormWithFile both use
 * kFormBoundary, so a body parses only with that content type.
 */
#pragma once

#include <string>
#include <string_view>

namespace norvane::testing {

inline constexpr std::string_view kFormBoundary = "----norvane-form-3c9a";

/// "multipart/form-data" with kFormBoundary.
inline std::string FormContentType() {
  return "multipart/form-data; boundary=" + std::string(kFormBoundary);
}

/// A form with a plain field and then one file field.
inline std::string FormWithFile(std::string_view field, std::string_view filename,
                                std::string_view data) {
  // Each part opens with "--" and the boundary, and the body closes with the boundary plus "--";
  // the file part is always labelled application/zip.
  const std::string dash = "--" + std::string(kFormBoundary);
  return dash + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbefore the file\r\n" +
         dash + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: application/zip\r\n\r\n" +
         std::string(data) + "\r\n" + dash + "--\r\n";
}

}  // namespace norvane::testing
