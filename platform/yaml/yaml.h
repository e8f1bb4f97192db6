#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/duration/duration.h"
#include "platform/errors/error.h"

// A YAML 1.1 decoder that writes the first document of a stream into plain
// C++ records, through a binding of mapping keys to fields.
//
// Decoding is non-strict: unknown keys are ignored, fields whose keys are
// absent keep their value, and a value that does not fit its field is
// recorded as a type error while the rest of the document is still applied.
// The document is parsed completely before anything is written, so a syntax
// error leaves the record untouched.
namespace yaml {

namespace detail {
class Decoder;
}
class KeyRecorder;

// The binding of one mapping's keys to the fields of a record. It holds
// pointers into the record, which must outlive every decode that uses it.
class Fields {
 public:
  // typeName names the record in type errors ("cannot unmarshal !!seq into <typeName>").
  explicit Fields(std::string typeName);

  // Any scalar, as written (10, true and 0x10 stay text).
  Fields& Text(std::string key, std::string* field);
  // Why a decoded value is refused (empty: accepted). A refused value is
  // reported with its line, like a type error, and the field keeps its value.
  using IntCheck = std::function<std::string(std::int64_t)>;
  using TextCheck = std::function<std::string(std::string_view)>;

  // A plain integer (decimal, 0x, 0o, leading-0 octal, 0b, underscores
  // between digits) or a plain decimal number truncated toward zero.
  Fields& Int(std::string key, std::int64_t* field, IntCheck check = nullptr);
  // The YAML 1.1 boolean words (yes/no, on/off, true/false, y/n in their cases).
  Fields& Bool(std::string key, bool* field);
  // A duration text (1h30m, quoted or not), or a plain number of nanoseconds.
  Fields& Duration(std::string key, duration::Duration* field);
  // A nested record. A null value calls clear; without one, every field
  // bound in nested is set to its zero value.
  Fields& Map(std::string key, Fields nested, std::function<void()> clear = nullptr);
  // A sequence of scalars, replacing the field's items; with a check, one
  // refused item keeps the whole field as it was.
  Fields& TextList(std::string key, std::vector<std::string>* field, TextCheck check = nullptr);
  // As TextList, but an item that check refuses, or that is no scalar, is
  // dropped alone and the others apply. The line of each dropped item, or
  // of the value when it is no sequence (the field then keeps its items),
  // is added to droppedLines if given, for a caller to whom a lost item
  // matters.
  Fields& TextListDroppingRefused(std::string key, std::vector<std::string>* field, TextCheck check,
                                  std::vector<std::uint32_t>* droppedLines = nullptr);
  // A mapping of scalar keys to scalars, in file order, replacing the
  // field's pairs; a repeated key keeps its last value.
  Fields& TextMap(std::string key, std::vector<std::pair<std::string, std::string>>* field);
  // For files where a typo must not pass silently: in this record (and in
  // its TextMaps) an unknown or repeated key is an error, and type errors
  // name the key they belong to.
  Fields& Strict();

  const std::string& typeName() const { return typeName_; }

 private:
  friend class detail::Decoder;
  friend class KeyRecorder;

  struct Nested {
    std::shared_ptr<const Fields> fields;
    std::function<void()> clear;
  };
  using Target = std::variant<std::string*, std::int64_t*, bool*, duration::Duration*, Nested,
                              std::vector<std::string>*, std::vector<std::pair<std::string, std::string>>*>;
  struct Binding {
    std::string key;
    Target target;
    IntCheck intCheck;
    TextCheck textCheck;
    bool dropRefused = false;
    std::vector<std::uint32_t>* droppedLines = nullptr;
  };

  const Binding* find(std::string_view key) const;
  // Sets every bound field to its zero value (nested records by their clear).
  void clearAll() const;

  std::string typeName_;
  std::vector<Binding> bindings_;
  bool strict_ = false;
};

// Decodes the first document of bytes over the record bound by root. A
// stream without a document (empty, or comments only) changes nothing and
// succeeds. A null document calls clearRoot (default: zero every bound field).
errors::Error Unmarshal(std::string_view bytes, const Fields& root, std::function<void()> clearRoot = nullptr);

// Like Unmarshal, but reads the stream from fd (not closed), only as far as
// the first document needs. A stream without a document fails with "EOF"; a
// failing read fails with an input error naming `name`.
errors::Error DecodeFirst(int fd, std::string_view name, const Fields& root,
                          std::function<void()> clearRoot = nullptr);

// While one lives, every key bound in the records that Unmarshal and
// DecodeFirst are given, a nested record's as "outer.inner": the keys a
// program's decoder knows, so that a test can hold its documentation to
// them. One at a time, on the thread that decodes.
class KeyRecorder {
 public:
  KeyRecorder();
  ~KeyRecorder();
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  const std::set<std::string>& keys() const { return keys_; }
  // Called by the decodes.
  void Record(const Fields& root, const std::string& prefix = "");

 private:
  std::set<std::string> keys_;
};

}  // namespace yaml
