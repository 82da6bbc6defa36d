/*
 * Takes a multipart upload holding an update archive and hands the processor the archive's place
 * in the spooled body file rather than its bytes. The file is mapped read-only just to find the
 * first part with a file name. The answer is 204 on success and 400 for a form that cannot be read
 * or an archive the processor reports as a parse error; other failures answer a server error.
 */
#include "api/http/handler_errors.hpp"
#include "api/http/handlers.hpp"
#include "api/http/multipart.hpp"
#include "api/http/upload_file.hpp"

namespace norvane::api::http::handlers {

Response SelfUpdate(Request& request) {
  // The archive is read where it lies in the spooled body; only the form's framing is scanned.
  std::optional<MappedFile> mapped;
  std::string_view body = request.Body();
  if (const UploadFile* upload = request.Upload()) {
    auto map = MappedFile::Map(upload->Fd());
    if (!map) {
      return BadRequest(error_types::kParseError,
                        "unable to read multipart form file: " + map.error().Message());
    }
    mapped.emplace(std::move(*map));
    body = mapped->View();
  }
  auto form = MultipartForm::Parse(request.Message()[bhttp::field::content_type], body);
  if (!form) {
    return BadRequest(error_types::kParseError,
                      "unable to parse multipart form: " + form.error().Message());
  }
  const FormPart* file = nullptr;
  for (const auto& part : form->Parts()) {
    if (part.FileName) {
      file = &part;
      break;
    }
  }
  if (file == nullptr) {
    return BadRequest(error_types::kParseError,
                      "unable to get multipart form file: no file field in the form");
  }
  // The part's data points into body, so its distance from body's start is its offset in the file:
  // a part beginning 180 bytes in gives Offset 180.
  update::UpdateArchive archive{
      .Fd = request.Upload() ? request.Upload()->Fd() : -1,
      .Offset = static_cast<uint64_t>(file->Data.data() - body.data()),
      .Length = file->Data.size(),
  };
  if (archive.Fd < 0) {
    return BadRequest(error_types::kParseError,
                      "unable to read multipart form file: the body was not stored");
  }
  const std::string file_name = *file->FileName;
  // The mapping is released before the update runs; from here the archive is reached only through
  // Fd, Offset and Length.
  mapped.reset();
  auto st = request.Processor().SelfUpdate(file_name, archive);
  if (!st) {
    if (st.error()->Type() == error_types::kParseError) {
      return FinishError(bhttp::status::bad_request, st.error());
    }
    return ServerError(st.error());
  }
  return NoContent();
}

}  // namespace norvane::api::http::handlers
