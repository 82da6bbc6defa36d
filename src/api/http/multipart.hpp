#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace norvane::api::http {

/// One part of a multipart/form-data body. The views point into the body the form was parsed
/// from, which must outlive the form.
struct FormPart {
  /// The "name" of its Content-Disposition.
  std::string Name;
  /// The "filename", when the part carries one; a part without one (or with an empty one) is a
  /// plain value, not a file.
  std::optional<std::string> FileName;
  std::string ContentType;
  std::string_view Data;
};

/// A multipart/form-data body (RFC 7578 on the framing of RFC 2046): the boundary comes from
/// the Content-Type, delimiters are CRLF-framed, every part needs a form-data disposition with a
/// name, and the closing delimiter must be there. Anything else is refused whole rather than
/// half-read.
class MultipartForm {
 public:
  /// Parts and header bytes per part beyond which a form is refused.
  static constexpr std::size_t kMaxParts = 1000;
  static constexpr std::size_t kMaxPartHeader = 16 * 1024;

  static Result<MultipartForm> Parse(std::string_view content_type, std::string_view body);

  const std::vector<FormPart>& Parts() const { return parts_; }
  /// The first file part of that name; an error when the form has none.
  Result<const FormPart*> File(std::string_view name) const;

 private:
  std::vector<FormPart> parts_;
};

/// The boundary parameter of a "multipart/form-data" content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

}  // namespace norvane::api::http
