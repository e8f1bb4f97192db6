#include <algorithm>

#include "platform/http/fold.h"
#include "platform/http/http.h"

namespace http {

using detail::EqualFold;

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

void ResponseWriter::WriteHeader(int status) {
  if (headerWritten_) return;
  headerWritten_ = true;
  status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  body_.append(bytes);
}

void ResponseWriter::Reset() {
  // A large body once must not pin its buffer for the rest of the connection.
  constexpr std::size_t keptBodyCapacity = 16 * 1024;
  header_.Clear();
  if (body_.capacity() > keptBodyCapacity) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  status_ = 200;
  headerWritten_ = false;
}

std::string& ResponseWriter::Body() {
  WriteHeader(200);
  return body_;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

}  // namespace http
