#pragma once

// Helpers shared by the gatherer and the encoders; not part of the interface.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/prom/prom.h"

namespace prom::detail {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*
bool IsValidLabelName(std::string_view name);

// s in double quotes with backslash escapes; invalid bytes as \xNN. For
// error texts.
std::string Quote(std::string_view s);

// Appends v with \, " and line feed escaped as the text format wants them in
// label values.
void AppendEscapedLabelValue(std::string& out, std::string_view v);

// The TYPE word of the text format: "counter", "gauge" or "untyped".
std::string_view TypeWord(ValueType t);

}  // namespace prom::detail
