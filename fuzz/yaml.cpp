// The configuration decoder over a record with every kind of field, first
// from a string and then from a descriptor, which reads only as far as the
// first document needs.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/yaml/yaml.h"

namespace {

struct Nested {
  std::string level;
  std::string path;
  duration::Duration age{};
};

struct Record {
  Nested nested;
  std::string address;
  std::int64_t port = 0;
  bool insecure = false;
  duration::Duration interval{};
};

yaml::Fields fieldsOf(Record& r) {
  return yaml::Fields("fuzz.Record")
      .Map("log", yaml::Fields("fuzz.Nested")
                      .Text("level", &r.nested.level)
                      .Text("log_path", &r.nested.path)
                      .Duration("max_age", &r.nested.age))
      .Text("address", &r.address)
      .Int("port", &r.port)
      .Bool("insecure", &r.insecure)
      .Duration("interval", &r.interval);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Record fromText;
  (void)yaml::Unmarshal(input, fieldsOf(fromText));

  // A memory file stands in for the configuration file.
  static const int fd = memfd_create("fuzz-yaml", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    return 0;
  }
  Record fromFile;
  (void)yaml::DecodeFirst(fd, "fuzz.yaml", fieldsOf(fromFile));
  return 0;
}
