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

void ResponseWriter::Write(std::string_view bytes) { Body().append(bytes); }

void ResponseWriter::Reset() {
  // The buffer stays while the bodies sent fill a good part of it: a
  // connection that keeps asking for large answers (a big host's metrics)
  // reuses it, instead of each answer paying for fresh pages that glibc then
  // hands back to the kernel. A large body once, followed by small ones,
  // gives it back, so it does not pin its buffer for the rest of the connection.
  constexpr std::size_t alwaysKept = 16 * 1024;
  constexpr std::size_t keptAtMost = 16 * 1024 * 1024;
  header_.Clear();
  shared_.reset();
  std::size_t capacity = body_.capacity();
  if (capacity > alwaysKept && (capacity > keptAtMost || body_.size() < capacity / 4)) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  status_ = 200;
  headerWritten_ = false;
}

std::string& ResponseWriter::Body() {
  WriteHeader(200);
  if (shared_) {
    body_.assign(*shared_);
    shared_.reset();
  }
  return body_;
}

void ResponseWriter::SetBody(std::shared_ptr<const std::string> body) {
  WriteHeader(200);
  body_.clear();
  shared_ = std::move(body);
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
