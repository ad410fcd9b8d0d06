// A small JSON reader for the integration tests: parses the independent store client's output
// (and any other JSON a test meets) into a tree. Numbers are kept as double and as their text.
//
// Thread-safety: values are plain data; parse() has no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::itest {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // Parses one JSON document (surrounding white space allowed). On a syntax error returns
  // nullopt and, when `error` is given, a message with the byte offset.
  static std::optional<JsonValue> parse(std::string_view text, std::string* error = nullptr);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool asBool() const { return bool_; }
  double asNumber() const { return number_; }
  // The string's value, or the number's text as written.
  const std::string& asString() const { return string_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::map<std::string, JsonValue, std::less<>>& members() const { return members_; }

  // Member of an object; nullptr when absent or not an object.
  const JsonValue* get(std::string_view key) const;
  // Member's string (or number text), or `fallback` when absent.
  std::string str(std::string_view key, std::string_view fallback = "") const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::map<std::string, JsonValue, std::less<>> members_;
};

}  // namespace bf::itest
