#include "platform/yaml/yaml.h"

#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/text/text.h"

namespace yaml {

Fields::Fields(std::string typeName) : typeName_(std::move(typeName)) {}

Fields& Fields::Text(std::string key, std::string* field) {
  bindings_.push_back({std::move(key), field, nullptr, nullptr});
  return *this;
}

Fields& Fields::Int(std::string key, std::int64_t* field, IntCheck check) {
  bindings_.push_back({std::move(key), field, std::move(check), nullptr});
  return *this;
}

Fields& Fields::Bool(std::string key, bool* field) {
  bindings_.push_back({std::move(key), field, nullptr, nullptr});
  return *this;
}

Fields& Fields::Duration(std::string key, duration::Duration* field) {
  bindings_.push_back({std::move(key), field, nullptr, nullptr});
  return *this;
}

Fields& Fields::Map(std::string key, Fields nested, std::function<void()> clear) {
  bindings_.push_back(
      {std::move(key), Nested{std::make_shared<const Fields>(std::move(nested)), std::move(clear)}, nullptr, nullptr});
  return *this;
}

Fields& Fields::TextList(std::string key, std::vector<std::string>* field, TextCheck check) {
  bindings_.push_back({std::move(key), field, nullptr, std::move(check)});
  return *this;
}

Fields& Fields::TextListDroppingRefused(std::string key, std::vector<std::string>* field, TextCheck check,
                                        std::vector<std::uint32_t>* droppedLines) {
  bindings_.push_back({std::move(key), field, nullptr, std::move(check), true, droppedLines});
  return *this;
}

Fields& Fields::TextMap(std::string key, std::vector<std::pair<std::string, std::string>>* field) {
  bindings_.push_back({std::move(key), field, nullptr, nullptr});
  return *this;
}

Fields& Fields::Strict() {
  strict_ = true;
  return *this;
}

const Fields::Binding* Fields::find(std::string_view key) const {
  // Records have a handful of keys; a scan beats any index here.
  for (const auto& b : bindings_) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

void Fields::clearAll() const {
  for (const auto& b : bindings_) {
    std::visit(
        [](auto target) {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, Nested>) {
            if (target.clear) {
              target.clear();
            } else {
              target.fields->clearAll();
            }
          } else {
            *target = {};
          }
        },
        b.target);
  }
}

namespace {

// Limits that keep hostile input bounded. Real configuration files are far
// below each of them.
constexpr std::size_t kMaxInputBytes = 16 << 20;
constexpr std::size_t kMaxNodes = 1'000'000;
// libyaml's scanner looks at every open flow level for each token, so the
// cost of nesting grows with its square (depth 10,000 took 2.5 s); real
// files nest a few levels.
constexpr std::size_t kMaxDepth = 64;
// Without aliases a decode visits each node at most once; aliases may add
// this much work on top before the document counts as an alias bomb.
constexpr std::size_t kAliasWorkAllowance = 1'000'000;

// ---------------------------------------------------------------------------
// The document tree. Aliases point at their anchored node instead of copying
// it, so the tree is linear in the size of the input.

struct Node {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  bool implicit = false;  // an untagged plain scalar: its tag follows from its text
  bool open = false;      // a collection whose end has not been parsed yet
  std::uint32_t order = 0;  // position in the document, for file order
  std::uint32_t line = 0;   // from 1
  std::string tag;          // explicit tag, expanded; empty when untagged
  std::string value;        // scalar text
  std::vector<const Node*> children;  // sequence items; mapping keys and values alternating
  const Node* target = nullptr;       // the node an alias stands for
};

struct Document {
  std::deque<Node> nodes;
  const Node* root = nullptr;  // null when the stream holds no document
};

const Node* resolve(const Node* n) { return n->kind == Node::Kind::Alias ? n->target : n; }

// ---------------------------------------------------------------------------
// Input: libyaml pulls bytes through a read handler, which also enforces the
// size limit and keeps the system error of a failed read.

struct Input {
  std::string_view bytes;  // in-memory input, when fd < 0
  int fd = -1;
  std::string_view name;
  std::size_t total = 0;
  int readErrno = 0;
  bool tooLarge = false;
};

int readInput(void* data, unsigned char* buffer, size_t size, size_t* sizeRead) {
  auto* in = static_cast<Input*>(data);
  std::size_t n = 0;
  if (in->fd < 0) {
    n = std::min(size, in->bytes.size() - in->total);
    std::memcpy(buffer, in->bytes.data() + in->total, n);
  } else {
    ssize_t got;
    do {
      got = ::read(in->fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      in->readErrno = errno;
      return 0;
    }
    n = static_cast<std::size_t>(got);
  }
  in->total += n;
  if (in->total > kMaxInputBytes) {
    in->tooLarge = true;
    return 0;
  }
  *sizeRead = n;
  return 1;
}

std::string lineText(std::size_t line) { return fmt::format("line {}: ", line); }

errors::Error parserFailure(const yaml_parser_t& p, const Input& in) {
  if (in.readErrno != 0) {
    return errors::Error("yaml: input error: " + errors::PathError("read", in.name, in.readErrno).message());
  }
  if (in.tooLarge) return errors::Errorf("yaml: document is larger than {} bytes", kMaxInputBytes);
  if (p.error == YAML_MEMORY_ERROR) return errors::Error("yaml: out of memory");
  std::string problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  // The reader knows only a byte offset, not a line.
  if (p.error == YAML_READER_ERROR) return errors::Error("yaml: " + problem);
  // Two scanner problems are noticed only after the scanner has left the
  // token they belong to (at the end of input, or a line past a key without
  // its colon); the token's own line is the one a reader looks for.
  yaml_mark_t mark = p.problem_mark;
  if (p.error == YAML_SCANNER_ERROR && p.context != nullptr &&
      (problem == "found unexpected end of stream" || problem == "could not find expected ':'")) {
    mark = p.context_mark;
  }
  return errors::Error("yaml: " + lineText(mark.line + 1) + problem);
}

struct EventGuard {
  yaml_event_t& event;
  ~EventGuard() { yaml_event_delete(&event); }
};

struct ParserGuard {
  yaml_parser_t& parser;
  ~ParserGuard() { yaml_parser_delete(&parser); }
};

std::uint32_t lineOf(const yaml_mark_t& mark) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(mark.line + 1, std::numeric_limits<std::uint32_t>::max()));
}

std::string textOf(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

// Parses the stream's first document into doc, and nothing after it.
errors::Error parseFirstDocument(Input& in, Document& doc) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return errors::Error("yaml: out of memory");
  ParserGuard parserGuard{parser};
  yaml_parser_set_input(&parser, readInput, &in);

  std::unordered_map<std::string, Node*> anchors;
  std::vector<Node*> open;

  auto add = [&](Node::Kind kind, const yaml_mark_t& mark, const yaml_char_t* anchor) -> errors::Result<Node*> {
    if (doc.nodes.size() >= kMaxNodes) {
      return {nullptr, errors::Errorf("yaml: document has more than {} nodes", kMaxNodes)};
    }
    Node& n = doc.nodes.emplace_back();
    n.kind = kind;
    n.order = static_cast<std::uint32_t>(doc.nodes.size());
    n.line = lineOf(mark);
    if (open.empty()) {
      doc.root = &n;
    } else {
      open.back()->children.push_back(&n);
    }
    // A later anchor of the same name takes over from there on.
    if (anchor != nullptr) anchors[textOf(anchor)] = &n;
    return {&n, {}};
  };

  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) return parserFailure(parser, in);
    EventGuard eventGuard{event};
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return {};
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        auto [n, err] = add(Node::Kind::Scalar, event.start_mark, s.anchor);
        if (err) return err;
        n->value.assign(reinterpret_cast<const char*>(s.value), s.length);
        n->tag = textOf(s.tag);
        // The non-specific tag "!" makes a scalar text, as quoting does.
        if (n->tag == "!") n->tag.clear();
        n->implicit = s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool mapping = event.type == YAML_MAPPING_START_EVENT;
        auto [n, err] = add(mapping ? Node::Kind::Mapping : Node::Kind::Sequence, event.start_mark,
                            mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
        if (err) return err;
        n->tag = textOf(mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag);
        if (open.size() >= kMaxDepth) {
          return errors::Error("yaml: " + lineText(n->line) + fmt::format("exceeded max depth of {}", kMaxDepth));
        }
        n->open = true;
        open.push_back(n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.back()->open = false;
        open.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        std::string name = textOf(event.data.alias.anchor);
        auto it = anchors.find(name);
        std::string where = "yaml: " + lineText(lineOf(event.start_mark));
        if (it == anchors.end()) return errors::Error(where + "unknown anchor '" + name + "' referenced");
        // Aliases may only look back at finished nodes, so the tree has no cycles.
        if (it->second->open) return errors::Error(where + "anchor '" + name + "' value contains itself");
        auto [n, err] = add(Node::Kind::Alias, event.start_mark, nullptr);
        if (err) return err;
        n->target = it->second;
        break;
      }
      default:  // stream and document starts
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Scalar resolution, YAML 1.1.

enum class Tag { Null, Bool, Int, Float, Timestamp, Str, Binary, Merge, Other };

struct Resolved {
  Tag tag;
  std::string name;  // short form, as type errors show it
};

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool isNullWord(std::string_view s) { return isOneOf(s, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> boolWord(std::string_view s) {
  if (isOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (isOneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

struct IntText {
  bool inRange = false;
  std::int64_t value = 0;
};

// Reads a YAML integer; nullopt when the text is not one. Out-of-range
// integers are still integers, only not representable.
std::optional<IntText> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'b' ? 2 : s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Digits of the base, with underscores only between digits.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  unsigned __int128 magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) overflow = true, magnitude = 0;
  }
  IntText out;
  constexpr auto limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  if (overflow || magnitude > limit + (negative ? 1 : 0)) return out;
  out.inRange = true;
  out.value = negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                       : static_cast<std::int64_t>(magnitude);
  return out;
}

// A run of decimal digits starting with a digit, underscores allowed after
// the first; returns its length (0 when there is none).
std::size_t digitRun(std::string_view s) {
  if (s.empty() || !text::IsDigit(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (text::IsDigit(s[i]) || s[i] == '_')) i++;
  return i;
}

// Reads a YAML float: a decimal number with a fraction or an exponent, or
// one of the 1.1 infinities and not-a-numbers. nullopt when it is none.
std::optional<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (isOneOf(s, {".inf", ".Inf", ".INF"})) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s.size() == text.size() && isOneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();

  std::size_t whole = digitRun(s);
  std::size_t i = whole;
  bool fraction = false;
  std::size_t fractionDigits = 0;
  if (i < s.size() && s[i] == '.') {
    fraction = true;
    i++;
    while (i < s.size() && (text::IsDigit(s[i]) || s[i] == '_')) fractionDigits += text::IsDigit(s[i++]) ? 1 : 0;
  }
  if (whole == 0 && fractionDigits == 0) return std::nullopt;
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    std::size_t start = i;
    while (i < s.size() && text::IsDigit(s[i])) i++;
    if (i == start) return std::nullopt;
  }
  if (i != s.size() || (!fraction && !exponent)) return std::nullopt;

  std::string plain;
  plain.reserve(s.size());
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (end != plain.data() + plain.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large keeps its sign as an infinity; too small is zero.
    bool large = false;
    for (char c : plain) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') large = true;
    }
    auto e = plain.find_first_of("eE");
    large = large && (e == std::string::npos || plain[e + 1] != '-');
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

// A 1.1 timestamp: 2001-12-14, or a date with a time and an optional zone.
bool isTimestamp(std::string_view s) {
  auto digits = [&](std::size_t& i, std::size_t min, std::size_t max) {
    std::size_t start = i;
    while (i < s.size() && i - start < max && text::IsDigit(s[i])) i++;
    return i - start >= min;
  };
  auto expect = [&](std::size_t& i, char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  };
  std::size_t i = 0;
  if (!digits(i, 4, 4) || !expect(i, '-')) return false;
  std::size_t month = i;
  if (!digits(i, 1, 2) || !expect(i, '-')) return false;
  std::size_t day = i;
  if (!digits(i, 1, 2)) return false;
  // The date alone must be yyyy-mm-dd; with a time, one-digit months and days pass.
  if (i == s.size()) return day - month == 3 && i - day == 2;
  if (s[i] == 'T' || s[i] == 't') {
    i++;
  } else {
    std::size_t start = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i == start) return false;
  }
  if (!digits(i, 1, 2) || !expect(i, ':') || !digits(i, 2, 2) || !expect(i, ':') || !digits(i, 2, 2)) return false;
  if (expect(i, '.')) {
    while (i < s.size() && text::IsDigit(s[i])) i++;
  }
  if (i == s.size()) return true;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  if (expect(i, 'Z')) return i == s.size();
  if (!expect(i, '-') && !expect(i, '+')) return false;
  if (!digits(i, 1, 2)) return false;
  if (expect(i, ':') && !digits(i, 2, 2)) return false;
  return i == s.size();
}

Tag resolvePlain(std::string_view s) {
  if (isNullWord(s)) return Tag::Null;
  if (boolWord(s)) return Tag::Bool;
  if (s == "<<") return Tag::Merge;
  if (parseInt(s)) return Tag::Int;
  if (parseFloat(s)) return Tag::Float;
  if (isTimestamp(s)) return Tag::Timestamp;
  return Tag::Str;
}

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

Resolved classify(const Node& n) {
  static const std::pair<std::string_view, Tag> known[] = {
      {"null", Tag::Null},   {"bool", Tag::Bool},     {"int", Tag::Int},       {"float", Tag::Float},
      {"timestamp", Tag::Timestamp}, {"str", Tag::Str}, {"binary", Tag::Binary}, {"merge", Tag::Merge},
  };
  auto named = [](Tag tag) {
    for (const auto& [suffix, t] : known) {
      if (t == tag) return "!!" + std::string(suffix);
    }
    return std::string();
  };
  if (n.implicit) {
    Tag t = resolvePlain(n.value);
    return {t, named(t)};
  }
  if (n.tag.empty()) return {Tag::Str, "!!str"};
  std::string_view tag = n.tag;
  if (tag.substr(0, kYamlTagPrefix.size()) == kYamlTagPrefix) {
    std::string_view suffix = tag.substr(kYamlTagPrefix.size());
    for (const auto& [name, t] : known) {
      if (name == suffix) return {t, named(t)};
    }
    return {Tag::Other, "!!" + std::string(suffix)};
  }
  return {Tag::Other, n.tag};
}

bool isNull(const Node& n) { return n.kind == Node::Kind::Scalar && classify(n).tag == Tag::Null; }

bool isMergeKey(const Node& key) { return key.kind == Node::Kind::Scalar && classify(key).tag == Tag::Merge; }

std::optional<std::string> decodeBase64(std::string_view s) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding++;
      continue;
    }
    if (padding > 0) return std::nullopt;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (text::IsDigit(c)) {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return std::nullopt;
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Converts a float to an integer by truncation toward zero, when it fits.
std::optional<std::int64_t> truncate(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (t < -limit || t >= limit) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The integer part of a float scalar, when it fits. An explicit !!float
// may be written as an integer.
std::optional<std::int64_t> truncatedFloat(std::string_view text) {
  if (auto v = parseFloat(text)) return truncate(*v);
  if (auto v = parseInt(text); v && v->inRange) return v->value;
  return std::nullopt;
}

// The value as a type error shows it: long values cut to their first 7
// characters (UTF-8 sequences kept whole).
std::string shorten(std::string_view value) {
  std::size_t chars = 0;
  std::size_t cut = value.size();
  for (std::size_t i = 0; i < value.size(); i++) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    if (chars == 7) cut = i;
    if (++chars > 10) return std::string(value.substr(0, cut)) + "...";
  }
  return std::string(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Applying the tree to a record.

namespace detail {

class Decoder {
 public:
  // A dry run writes nothing: it only measures the work of the decode, so
  // that an alias bomb is refused before anything is applied.
  Decoder(const Document& doc, bool apply)
      : apply_(apply), workLimit_(doc.nodes.size() + kAliasWorkAllowance) {}

  void decodeRoot(const Node* root, const Fields& fields, const std::function<void()>& clear) {
    const Node* n = resolve(root);
    if (isNull(*n)) {
      if (apply_) clear ? clear() : fields.clearAll();
    } else if (n->kind == Node::Kind::Mapping) {
      decodeMapping(n, fields);
    } else {
      typeError(root, fields.typeName());
    }
  }

  bool excessive() const { return excessive_; }

  errors::Error result() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) text += "\n  " + e;
    return errors::Error(std::move(text));
  }

 private:
  // Counts one step of work; false once the budget is spent.
  bool step() {
    if (++work_ > workLimit_) excessive_ = true;
    return !excessive_;
  }

  void record(std::string error) {
    if (apply_) errors_.push_back(std::move(error));
  }

  // `at` is the node as written (perhaps an alias), for its line.
  void typeError(const Node* at, std::string_view typeName) {
    const Node* n = resolve(at);
    std::string where = namingKeys_ ? fmt::format(" (key {})", fmt::join(path_, ".")) : std::string();
    switch (n->kind) {
      case Node::Kind::Mapping:
        record(fmt::format("line {}: cannot unmarshal !!map into {}{}", at->line, typeName, where));
        break;
      case Node::Kind::Sequence:
        record(fmt::format("line {}: cannot unmarshal !!seq into {}{}", at->line, typeName, where));
        break;
      default:
        record(fmt::format("line {}: cannot unmarshal {} `{}` into {}{}", at->line, classify(*n).name,
                           shorten(n->value), typeName, where));
    }
  }

  // Decodes one key's value; the key is on the path while it does.
  void decodeKey(const Fields& fields, const Fields::Binding& binding, const Node* at) {
    path_.push_back(binding.key);
    bool outer = namingKeys_;
    namingKeys_ = fields.strict_;
    decodeValue(binding, at);
    namingKeys_ = outer;
    path_.pop_back();
  }

  void unknownKey(const Fields& fields, const Node* key) {
    record(fmt::format("line {}: field {} not found in type {}", key->line, resolve(key)->value,
                       fields.typeName()));
  }

  template <typename T>
  void set(T* field, T value) {
    if (apply_) *field = std::move(value);
  }

  void decodeMapping(const Node* m, const Fields& fields) {
    bool merged = false;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i + 1 < m->children.size(); i += 2) {
      if (!step()) return;
      const Node* key = resolve(m->children[i]);
      if (isMergeKey(*key)) {
        // All merge keys of a mapping are taken together; see applyMerges.
        if (!merged) applyMerges(m, fields);
        merged = true;
        continue;
      }
      if (key->kind != Node::Kind::Scalar) {
        if (fields.strict_) typeError(m->children[i], "a key of " + fields.typeName());
        continue;
      }
      if (fields.strict_ && !seen.insert(key->value).second) {
        record(fmt::format("line {}: key \"{}\" already set in map", m->children[i]->line, key->value));
        continue;
      }
      if (const auto* b = fields.find(key->value)) {
        decodeKey(fields, *b, m->children[i + 1]);
      } else if (fields.strict_) {
        unknownKey(fields, m->children[i]);
      }
    }
  }

  // The mappings a mapping's merge keys name, in their order of precedence.
  void mergeSources(const Node* m, std::vector<const Node*>& out) {
    for (std::size_t i = 0; i + 1 < m->children.size(); i += 2) {
      if (!step()) return;
      if (!isMergeKey(*resolve(m->children[i]))) continue;
      const Node* at = m->children[i + 1];
      const Node* v = resolve(at);
      if (v->kind == Node::Kind::Mapping) {
        out.push_back(v);
        continue;
      }
      if (v->kind == Node::Kind::Sequence) {
        for (const Node* item : v->children) {
          if (!step()) return;
          if (resolve(item)->kind == Node::Kind::Mapping) {
            out.push_back(resolve(item));
          } else {
            record(fmt::format("line {}: map merge requires map or sequence of maps as the value", item->line));
          }
        }
        continue;
      }
      record(fmt::format("line {}: map merge requires map or sequence of maps as the value", at->line));
    }
  }

  // Applies the keys that m's merge keys bring in. The mapping's own keys
  // win over merged ones, and an earlier merged mapping over a later one,
  // whatever the order in the file. Each source mapping is looked at once
  // per merge, so shared anchors cost nothing extra.
  void applyMerges(const Node* m, const Fields& fields) {
    std::unordered_set<std::string_view> taken;
    for (std::size_t i = 0; i + 1 < m->children.size(); i += 2) {
      const Node* key = resolve(m->children[i]);
      if (key->kind == Node::Kind::Scalar && !isMergeKey(*key)) taken.insert(key->value);
    }
    std::vector<const Node*> stack;
    auto pushSources = [&](const Node* from) {
      std::vector<const Node*> sources;
      mergeSources(from, sources);
      stack.insert(stack.end(), sources.rbegin(), sources.rend());
    };
    pushSources(m);
    if (excessive_) return;

    struct Pair {
      const Node* key;
      const Node* value;
    };
    std::vector<Pair> pairs;
    std::unordered_set<const Node*> seen;
    while (!stack.empty()) {
      const Node* source = stack.back();
      stack.pop_back();
      if (!seen.insert(source).second) continue;
      // Within one source a later duplicate wins, as it does everywhere.
      std::unordered_map<std::string_view, std::size_t> local;
      for (std::size_t i = 0; i + 1 < source->children.size(); i += 2) {
        if (!step()) return;
        const Node* key = resolve(source->children[i]);
        if (key->kind != Node::Kind::Scalar || isMergeKey(*key) || taken.count(key->value)) continue;
        Pair p{source->children[i], source->children[i + 1]};
        auto [it, fresh] = local.emplace(key->value, pairs.size());
        if (fresh) {
          pairs.push_back(p);
        } else {
          pairs[it->second] = p;
        }
      }
      for (const auto& entry : local) taken.insert(entry.first);
      pushSources(source);
      if (excessive_) return;
    }
    // Type errors are reported in file order.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.key->order < b.key->order; });
    for (const auto& p : pairs) {
      if (const auto* b = fields.find(resolve(p.key)->value)) {
        decodeKey(fields, *b, p.value);
      } else if (fields.strict_) {
        unknownKey(fields, p.key);
      }
    }
  }

  void decodeValue(const Fields::Binding& binding, const Node* at) {
    if (!step()) return;
    const Node* n = resolve(at);
    const Fields::Binding* outer = binding_;
    binding_ = &binding;
    std::visit([&](const auto& target) { decodeInto(target, at, n); }, binding.target);
    binding_ = outer;
  }

  // The refusal of the binding's check, recorded; false when there is none.
  template <typename Check, typename Value>
  bool refused(const Check& check, const Node* at, const Value& value) {
    if (!check) return false;
    std::string why = check(value);
    if (why.empty()) return false;
    std::string where = namingKeys_ ? fmt::format(" (key {})", fmt::join(path_, ".")) : std::string();
    record(fmt::format("line {}: {}{}", at->line, why, where));
    return true;
  }

  void decodeInto(const Fields::Nested& nested, const Node* at, const Node* n) {
    if (isNull(*n)) {
      if (apply_) nested.clear ? nested.clear() : nested.fields->clearAll();
    } else if (n->kind == Node::Kind::Mapping) {
      decodeMapping(n, *nested.fields);
    } else {
      typeError(at, nested.fields->typeName());
    }
  }

  void decodeInto(std::vector<std::string>* field, const Node* at, const Node* n) {
    if (isNull(*n)) return set(field, std::remove_pointer_t<decltype(field)>{});
    const bool dropping = binding_ != nullptr && binding_->dropRefused;
    std::vector<std::uint32_t>* dropped = dropping ? binding_->droppedLines : nullptr;
    if (n->kind != Node::Kind::Sequence) {
      if (dropped != nullptr && apply_) dropped->push_back(at->line);
      return typeError(at, "[]string");
    }
    std::vector<std::string> items;
    items.reserve(n->children.size());
    const Fields::TextCheck* check = binding_ != nullptr ? &binding_->textCheck : nullptr;
    bool anyRefused = false;
    for (const Node* child : n->children) {
      if (!step()) return;
      std::string item;
      std::size_t errorsBefore = errors_.size();
      decodeInto(&item, child, resolve(child));
      // A type error is already told; it is never also a refusal.
      const bool mistyped = errors_.size() != errorsBefore;
      const bool refusedItem = !mistyped && check != nullptr && refused(*check, child, item);
      if (dropping && (mistyped || refusedItem)) {
        if (dropped != nullptr && apply_) dropped->push_back(child->line);
        continue;
      }
      anyRefused = anyRefused || refusedItem;
      items.push_back(std::move(item));
    }
    if (!anyRefused) set(field, std::move(items));
  }

  void decodeInto(std::vector<std::pair<std::string, std::string>>* field, const Node* at, const Node* n) {
    if (isNull(*n)) return set(field, std::remove_pointer_t<decltype(field)>{});
    if (n->kind != Node::Kind::Mapping) return typeError(at, "map[string]string");
    std::vector<std::pair<std::string, std::string>> pairs;
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i + 1 < n->children.size(); i += 2) {
      if (!step()) return;
      const Node* keyAt = n->children[i];
      const Node* key = resolve(keyAt);
      if (key->kind != Node::Kind::Scalar || isMergeKey(*key)) {
        typeError(keyAt, "a string key");
        continue;
      }
      auto [it, fresh] = index.emplace(key->value, pairs.size());
      if (!fresh && namingKeys_) {
        record(fmt::format("line {}: key \"{}\" already set in map", keyAt->line, key->value));
        continue;
      }
      if (fresh) pairs.emplace_back(key->value, std::string());
      path_.push_back(key->value);
      decodeInto(&pairs[it->second].second, n->children[i + 1], resolve(n->children[i + 1]));
      path_.pop_back();
    }
    set(field, std::move(pairs));
  }

  void decodeInto(std::string* field, const Node* at, const Node* n) {
    if (n->kind != Node::Kind::Scalar) return typeError(at, "string");
    Resolved r = classify(*n);
    if (r.tag == Tag::Null) return set(field, std::string());
    if (r.tag == Tag::Binary) {
      auto bytes = decodeBase64(n->value);
      if (!bytes) return typeError(at, "string");
      return set(field, std::move(*bytes));
    }
    set(field, n->value);
  }

  void decodeInto(std::int64_t* field, const Node* at, const Node* n) {
    if (n->kind == Node::Kind::Scalar) {
      Resolved r = classify(*n);
      std::optional<std::int64_t> value;
      if (r.tag == Tag::Null) {
        value = 0;
      } else if (r.tag == Tag::Int) {
        if (auto v = parseInt(n->value); v && v->inRange) value = v->value;
      } else if (r.tag == Tag::Float) {
        value = truncatedFloat(n->value);
      }
      if (value) {
        if (binding_ == nullptr || !refused(binding_->intCheck, at, *value)) set(field, *value);
        return;
      }
    }
    typeError(at, "int64");
  }

  void decodeInto(bool* field, const Node* at, const Node* n) {
    if (n->kind == Node::Kind::Scalar) {
      Resolved r = classify(*n);
      if (r.tag == Tag::Null) return set(field, false);
      if (r.tag == Tag::Bool) {
        if (auto v = boolWord(n->value)) return set(field, *v);
      }
    }
    typeError(at, "bool");
  }

  void decodeInto(duration::Duration* field, const Node* at, const Node* n) {
    if (n->kind == Node::Kind::Scalar) {
      Resolved r = classify(*n);
      switch (r.tag) {
        case Tag::Null:
          return set(field, duration::Duration::zero());
        case Tag::Str:
          if (auto [d, err] = duration::Parse(n->value); !err) return set(field, d);
          break;
        case Tag::Int:
          if (auto v = parseInt(n->value); v && v->inRange) return set(field, duration::Duration(v->value));
          break;
        case Tag::Float:
          if (auto i = truncatedFloat(n->value)) return set(field, duration::Duration(*i));
          break;
        default:
          break;
      }
    }
    typeError(at, "duration");
  }

  bool apply_;
  // The binding whose value is being decoded, for its checks.
  const Fields::Binding* binding_ = nullptr;
  // The keys from the root to the value being decoded, named in type
  // errors when the record holding the value is strict.
  std::vector<std::string_view> path_;
  bool namingKeys_ = false;
  std::size_t work_ = 0;
  std::size_t workLimit_;
  bool excessive_ = false;
  std::vector<std::string> errors_;
};

}  // namespace detail

namespace {

errors::Error decode(Input& in, bool emptyIsEOF, const Fields& root, const std::function<void()>& clearRoot) {
  Document doc;
  if (auto err = parseFirstDocument(in, doc)) return err;
  if (doc.root == nullptr) return emptyIsEOF ? errors::Error("EOF") : errors::Error();
  detail::Decoder dryRun(doc, false);
  dryRun.decodeRoot(doc.root, root, clearRoot);
  if (dryRun.excessive()) return errors::Error("yaml: document contains excessive aliasing");
  detail::Decoder decoder(doc, true);
  decoder.decodeRoot(doc.root, root, clearRoot);
  return decoder.result();
}

}  // namespace

namespace {
KeyRecorder* activeRecorder = nullptr;
}  // namespace

KeyRecorder::KeyRecorder() { activeRecorder = this; }
KeyRecorder::~KeyRecorder() { activeRecorder = nullptr; }

void KeyRecorder::Record(const Fields& root, const std::string& prefix) {
  for (const Fields::Binding& binding : root.bindings_) {
    if (const auto* nested = std::get_if<Fields::Nested>(&binding.target)) {
      Record(*nested->fields, prefix + binding.key + ".");
    } else {
      keys_.insert(prefix + binding.key);
    }
  }
}

errors::Error Unmarshal(std::string_view bytes, const Fields& root, std::function<void()> clearRoot) {
  Input in;
  in.bytes = bytes;
  if (activeRecorder != nullptr) activeRecorder->Record(root);
  return decode(in, false, root, clearRoot);
}

errors::Error DecodeFirst(int fd, std::string_view name, const Fields& root, std::function<void()> clearRoot) {
  Input in;
  in.fd = fd;
  in.name = name;
  if (activeRecorder != nullptr) activeRecorder->Record(root);
  return decode(in, true, root, clearRoot);
}

}  // namespace yaml
