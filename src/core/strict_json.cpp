/*
 * Reads JSON text into plain Json values or into records checked field by field against a
 * RecordShape. The parse functions build a StrictSax and pass it to run, which lets nlohmann call
 * it for values, keys and brackets; open pushes a frame for a container, close pops it, and
 * deliver checks a finished value and stores it in the frame now on top. The `reached` pointer
 * ties the two sides together: the iterator moves it, the reader turns it into error positions.
 * The first fault is kept and ends the parse. A separate pass looks for repeated object keys.
 */
#include "core/strict_json.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <set>

// nlohmann does the lexing; this file adds what it lacks for exchanged records: a depth
// limit, field-wise record reading with duplicate detection, and positions and messages
// of our own wording, so that its English never reaches an answer.

namespace ostrel::core {

namespace {

// Feeds the lexer one byte at a time and remembers how far it has read, which gives
// every event its position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `reached` points at a variable of the calling function, so the lexer may copy the iterator
  // freely and the count is still shared. The end iterator gets it too but is never advanced.
  CountingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *reached_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** reached_;
};

// Makes a double look like one: 5.0 is formatted as "5" and becomes "5.0", 1e+20 becomes "1e20".
// The letters n and i in the search keep "nan" and "inf" as they are.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  if (auto at = s.find("e+"); at != std::string::npos) s.erase(at + 1, 1);
  return s;
}

// A message, and the same message with the input's value hidden where it quotes one.
struct Fault {
  Fault(const char* m) : message(m) {}
  Fault(std::string m, std::string hidden = {}) : message(std::move(m)), without_values(std::move(hidden)) {}
  std::string message;
  std::string without_values;  // empty when the message quotes no value
};

// How a value is named in a type error: "integer `5`", "string \"x\"", "map"; with
// `hide`, the value itself is shown as `***`.
std::string unexpected_text(const Json& v, bool hide) {
  auto shown = [&](std::string text) { return hide ? std::string("`***`") : fmt::format("`{}`", text); };
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean " + shown(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return "integer " + shown(std::to_string(v.get<std::uint64_t>()));
    case Json::value_t::number_integer: return "integer " + shown(std::to_string(v.get<std::int64_t>()));
    case Json::value_t::number_float: return "floating point " + shown(float_text(v.get<double>()));
    case Json::value_t::string:
      return "string " + (hide ? std::string("***") : quote_debug(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Fault invalid_type(const Json& v, std::string_view expected) {
  std::string message = fmt::format("invalid type: {}, expected {}", unexpected_text(v, false), expected);
  std::string hidden = fmt::format("invalid type: {}, expected {}", unexpected_text(v, true), expected);
  // Null, sequence and map quote no value, so both texts are equal and the second is left empty,
  // which marks a message that needs no hiding.
  if (hidden == message) hidden.clear();
  return {std::move(message), std::move(hidden)};
}

std::string variant_list(std::span<const std::string_view> variants) {
  std::string out;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

// Names what a field wants when a container arrives instead: `[1]` for a U32 field gives "invalid
// type: sequence, expected u32".
std::string expectation(FieldKind kind, const RecordShape* shape) {
  switch (kind) {
    case FieldKind::String:
    case FieldKind::OptionalString: return "a string";
    case FieldKind::Bool:
    case FieldKind::OptionalBool: return "a boolean";
    case FieldKind::U64: return "u64";
    case FieldKind::U32: return "u32";
    case FieldKind::F64: return "f64";
    case FieldKind::Record: return fmt::format("struct {}", shape != nullptr ? shape->name : "");
    case FieldKind::List: return "a sequence";
  }
  return "a value";
}

// Checks one value against a kind; the first fault, or nothing. Records and lists reach
// here already read by their own frames.
std::optional<Fault> check_kind(FieldKind kind, std::span<const std::string_view> variants, const RecordShape* shape,
                                const Json& v) {
  switch (kind) {
    case FieldKind::String:
    case FieldKind::OptionalString:
      if (!v.is_string()) return invalid_type(v, "a string");
      if (!variants.empty()) {
        const auto& s = v.get_ref<const std::string&>();
        for (auto variant : variants) {
          if (s == variant) return std::nullopt;
        }
        std::string expected = variant_list(variants);
        return Fault{fmt::format("unknown variant `{}`, expected one of {}", s, expected),
                     fmt::format("unknown variant `***`, expected one of {}", expected)};
      }
      return std::nullopt;
    case FieldKind::Bool:
    case FieldKind::OptionalBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case FieldKind::U64:
    case FieldKind::U32: {
      const char* name = kind == FieldKind::U64 ? "u64" : "u32";
      if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        // 4294967295 still fits; 4294967296 is the first number refused.
        if (kind == FieldKind::U32 && n > 0xFFFFFFFFull) {
          return Fault{fmt::format("invalid value: integer `{}`, expected u32", n),
                       "invalid value: integer `***`, expected u32"};
        }
        return std::nullopt;
      }
      if (v.is_number_integer()) {
        // The lexer reports a literal with a minus sign as signed, so `-0` arrives here as a
        // signed zero; it is checked again as unsigned and passes. `-5` has the right type but not
        // a valid value, hence the different wording.
        if (v.get<std::int64_t>() >= 0) return check_kind(kind, variants, shape, Json(v.get<std::uint64_t>()));
        return Fault{fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name),
                     fmt::format("invalid value: integer `***`, expected {}", name)};
      }
      // A number with a fraction or exponent, such as `1.0`, is a float and fails here even when
      // it is whole.
      return invalid_type(v, name);
    }
    case FieldKind::F64:
      if (!v.is_number()) return invalid_type(v, "f64");
      return std::nullopt;
    case FieldKind::Record:
      if (!v.is_object()) return invalid_type(v, expectation(kind, shape));
      return std::nullopt;
    case FieldKind::List:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      return std::nullopt;
  }
  return std::nullopt;
}

bool accepts_null(const RecordField& f) {
  return f.kind == FieldKind::OptionalString || f.kind == FieldKind::OptionalBool || f.nullable;
}

// A field that accepts null may also be left out. The reverse does not hold: a field that is only
// `defaulted` may be absent, but an explicit null in it is still a type error.
bool is_optional(const RecordField& f) { return accepts_null(f) || f.defaulted; }

// Null is settled here because check_kind refuses it even for the Optional kinds.
std::optional<Fault> check_field(const RecordField& field, const Json& v) {
  if (v.is_null() && accepts_null(field)) return std::nullopt;
  return check_kind(field.kind, field.variants, field.shape, v);
}

// The stored form of a checked value: an f64 is a double whatever its spelling.
Json normalized(FieldKind kind, Json v) {
  if (kind == FieldKind::F64 && v.is_number()) return Json(v.get<double>());
  return v;
}

enum class Mode { Value, Record, RecordList };

// Each callback returns true to go on and false to stop the parse; false comes from fail, which
// has then set error_. An object reads one text. `shape` may be null only in Value mode, since the
// other modes use it without a check.
class StrictSax {
 public:
  StrictSax(std::string_view text, const char** reached, Mode mode, const RecordShape* shape)
      : text_(text), reached_(reached), mode_(mode), shape_(shape) {}

  // the SAX interface of nlohmann::json
  bool null() { return scalar(Json(nullptr), consumed()); }
  bool boolean(bool b) { return scalar(Json(b), consumed()); }
  bool number_integer(std::int64_t n) { return scalar(Json(n), number_end()); }
  bool number_unsigned(std::uint64_t n) { return scalar(Json(n), number_end()); }
  bool number_float(double d, const std::string&) { return scalar(Json(d), number_end()); }
  bool string(std::string& s) { return scalar(Json(std::move(s)), consumed()); }
  bool binary(Json::binary_t&) { return fail("expected value", consumed()); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(std::string& k) { return on_key(std::move(k)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // At the end of the text nlohmann's position counts one past the last byte, so it is clamped
    // before it becomes an offset.
    return fail(syntax_message(position, ex), std::min(position, text_.size()));
  }

  // A fault found before the lexer starts.
  bool refuse(std::string message, std::size_t offset) { return fail(std::move(message), offset); }

  // results
  const std::optional<JsonError>& error() const { return error_; }
  // Each take function moves its result out, so call the one matching the mode, once, after run
  // has returned true.
  Json take_value() { return std::move(value_); }
  RecordValues take_record() { return std::move(record_); }
  std::vector<RecordValues> take_list() { return std::move(list_); }

 private:
  // How a frame treats its values: Plain builds a Json, Skip drops what belongs to an unknown key,
  // Record takes fields by key, RecordSeq takes them by position from an array, RecordList is the
  // top-level array of records, and List holds the array of a field.
  enum class Role { Plain, Skip, Record, RecordSeq, RecordList, List };

  struct Frame {
    Role role;
    bool is_object;
    std::size_t count = 0;  // values delivered so far
    Json value;             // Plain: the container being built
    std::string key;        // objects: the pending key
    int field = -1;         // Record: the pending known field, -1 for a skipped key
    RecordValues values;    // Record and RecordSeq
    // Record: set once a field's value is stored, by its index in the shape; it tells an explicit
    // null from an absent field, as both are null in `values`.
    std::vector<bool> seen;
    std::vector<RecordValues> list;        // RecordList
    const RecordShape* shape = nullptr;    // Record and RecordSeq
    const RecordField* list_of = nullptr;  // List: the field whose elements these are
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*reached_ - text_.data()); }

  // The lexer reads one byte past a number unless the number ends the text.
  std::size_t number_end() const {
    // After the 12 in "12 " three bytes are consumed, the last one not a digit, so the number ends
    // at 2. In "12" there is no further byte to read: the last one consumed is a digit and 2 is
    // returned as it is.
    std::size_t n = consumed();
    if (n == text_.size() && n > 0 && text_[n - 1] >= '0' && text_[n - 1] <= '9') return n;
    return n > 0 ? n - 1 : 0;
  }

  bool fail(Fault fault, std::size_t offset) {
    if (error_) return false;
    JsonError e;
    e.message = std::move(fault.message);
    e.message_without_values = std::move(fault.without_values);
    offset = std::min(offset, text_.size());
    // Columns count bytes, not characters, and restart after each newline: offset 5 in "ab\ncd" is
    // one line further and at column 2.
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++e.line;
        e.column = 0;
      } else {
        ++e.column;
      }
    }
    error_ = std::move(e);
    return false;
  }

  static std::string record_name(const RecordShape* shape) { return fmt::format("struct {}", shape->name); }

  static Frame record_frame(const RecordShape* shape, bool is_object) {
    Frame f{is_object ? Role::Record : Role::RecordSeq, is_object};
    // `values` and `seen` run parallel to shape->fields. A field never delivered stays null, which
    // is how callers see an absent optional field.
    f.values.assign(shape->fields.size(), Json(nullptr));
    f.seen.assign(shape->fields.size(), false);
    f.shape = shape;
    return f;
  }

  // A container where a value of `kind` is expected: a nested record or a list is read
  // by a frame of its own, anything else is a type error.
  bool open_value(FieldKind kind, const RecordShape* shape, const RecordField* list_field, bool is_object,
                  const Json& probe, std::size_t at) {
    if (kind == FieldKind::Record && shape != nullptr) {
      if (!is_object && !shape->accept_sequence) return fail(invalid_type(probe, record_name(shape)), at);
      stack_.push_back(record_frame(shape, is_object));
      return true;
    }
    if (kind == FieldKind::List && list_field != nullptr) {
      if (is_object) return fail(invalid_type(probe, "a sequence"), at);
      Frame f{Role::List, false, 0, Json::array()};
      f.list_of = list_field;
      stack_.push_back(std::move(f));
      return true;
    }
    return fail(invalid_type(probe, expectation(kind, shape)), at);
  }

  // What a new container becomes, decided by where it stands.
  bool open(bool is_object) {
    std::size_t at = consumed();
    // Tested before the push, counting the container about to open, so exactly kMaxJsonDepth
    // levels may be open. Skipped containers count as well.
    if (stack_.size() + 1 > kMaxJsonDepth) return fail("recursion limit exceeded", at);
    Json probe = is_object ? Json::object() : Json::array();
    if (stack_.empty()) {
      switch (mode_) {
        case Mode::Value: stack_.push_back(Frame{Role::Plain, is_object, 0, probe}); return true;
        case Mode::Record:
          if (!is_object && !shape_->accept_sequence) return fail(invalid_type(probe, record_name(shape_)), at);
          stack_.push_back(record_frame(shape_, is_object));
          return true;
        case Mode::RecordList:
          if (is_object) return fail(invalid_type(probe, "a sequence"), at);
          stack_.push_back(Frame{Role::RecordList, false});
          return true;
      }
    }
    // `parent` refers into stack_, which a push may reallocate; each case therefore returns
    // without touching it after pushing.
    Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::Plain: stack_.push_back(Frame{Role::Plain, is_object, 0, probe}); return true;
      case Role::Skip: stack_.push_back(Frame{Role::Skip, is_object}); return true;
      case Role::Record:
        if (parent.field >= 0) {
          const RecordField& f = parent.shape->fields[static_cast<std::size_t>(parent.field)];
          return open_value(f.kind, f.shape, &f, is_object, probe, at);
        }
        stack_.push_back(Frame{Role::Skip, is_object});
        return true;
      case Role::RecordSeq: {
        if (parent.count >= parent.shape->fields.size()) return fail("trailing characters", at);
        const RecordField& f = parent.shape->fields[parent.count];
        return open_value(f.kind, f.shape, &f, is_object, probe, at);
      }
      case Role::List: {
        const RecordField* f = parent.list_of;
        return open_value(f->element, f->shape, nullptr, is_object, probe, at);
      }
      case Role::RecordList:
        if (!is_object && !shape_->accept_sequence) return fail(invalid_type(probe, record_name(shape_)), at);
        stack_.push_back(record_frame(shape_, is_object));
        return true;
    }
    return true;
  }

  bool on_key(std::string k) {
    Frame& top = stack_.back();
    if (top.role == Role::Record) {
      // Cleared first, so that the value of an unknown key does not land in the field before it.
      top.field = -1;
      for (std::size_t i = 0; i < top.shape->fields.size(); ++i) {
        const RecordField& f = top.shape->fields[i];
        bool named = f.key == k || std::find(f.aliases.begin(), f.aliases.end(), k) != f.aliases.end();
        if (!named) continue;
        // A key and its aliases lead to the same index, so giving a field once under each name is
        // a duplicate too. The message names the main key. Repeated unknown keys pass, as do
        // repeated keys inside Plain and Skip objects.
        if (top.seen[i]) return fail(fmt::format("duplicate field `{}`", f.key), consumed());
        top.field = static_cast<int>(i);
        break;
      }
    }
    top.key = std::move(k);
    return true;
  }

  bool close() {
    std::size_t at = consumed();
    // Popped before anything is delivered, because deliver and deliver_record take the top of the
    // stack as the container that receives the value.
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    switch (done.role) {
      case Role::Plain: return deliver(std::move(done.value), at);
      // The null is only a placeholder: the parent is a Skip frame or a Record at an unknown key,
      // and both drop it and merely count it.
      case Role::Skip: return deliver(Json(nullptr), at);
      case Role::List: return deliver(std::move(done.value), at);
      case Role::Record:
        for (std::size_t i = 0; i < done.shape->fields.size(); ++i) {
          if (!done.seen[i] && !is_optional(done.shape->fields[i])) {
            return fail(fmt::format("missing field `{}`", done.shape->fields[i].key), at);
          }
        }
        return deliver_record(std::move(done.values), *done.shape, at);
      case Role::RecordSeq:
        // By position there is no leaving out: even optional fields need an element. `[1,2]` for a
        // shape of three fields gives "invalid length 2".
        if (done.count < done.shape->fields.size()) {
          return fail(fmt::format("invalid length {}, expected {} with {} elements", done.count,
                                  record_name(done.shape), done.shape->fields.size()),
                      at);
        }
        return deliver_record(std::move(done.values), *done.shape, at);
      case Role::RecordList: list_ = std::move(done.list); return true;
    }
    return true;
  }

  // A finished record: the result, an element of the top-level list, or (nested) an
  // object of its fields by key handed to its container.
  bool deliver_record(RecordValues values, const RecordShape& shape, std::size_t at) {
    if (stack_.empty()) {
      record_ = std::move(values);
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.role == Role::RecordList) {
      parent.list.push_back(std::move(values));
      ++parent.count;
      return true;
    }
    // The object uses main keys, whichever alias the text had, and holds null for absent fields. A
    // record read from an array gets the same form.
    Json object = Json::object();
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      object[std::string(shape.fields[i].key)] = std::move(values[i]);
    return deliver(std::move(object), at);
  }

  bool scalar(Json v, std::size_t at) { return deliver(std::move(v), at); }

  // Hands a finished value to the container it belongs to.
  bool deliver(Json v, std::size_t at) {
    // An empty stack means the value is the whole text's. In the record modes this can only be a
    // scalar, because finished records go through deliver_record and the top-level list ends in
    // close.
    if (stack_.empty()) {
      switch (mode_) {
        case Mode::Value: value_ = std::move(v); return true;
        case Mode::Record: return fail(invalid_type(v, record_name(shape_)), at);
        case Mode::RecordList: return fail(invalid_type(v, "a sequence"), at);
      }
    }
    Frame& top = stack_.back();
    switch (top.role) {
      case Role::Plain:
        if (top.is_object)
          top.value[top.key] = std::move(v);
        else
          top.value.push_back(std::move(v));
        break;
      case Role::Skip: break;
      case Role::Record:
        if (top.field >= 0) {
          auto i = static_cast<std::size_t>(top.field);
          const RecordField& f = top.shape->fields[i];
          if (auto fault = check_field(f, v)) return fail(*fault, at);
          top.values[i] = normalized(f.kind, std::move(v));
          top.seen[i] = true;
        }
        break;
      case Role::RecordSeq: {
        if (top.count >= top.shape->fields.size()) return fail("trailing characters", at);
        const RecordField& f = top.shape->fields[top.count];
        if (auto fault = check_field(f, v)) return fail(*fault, at);
        top.values[top.count] = normalized(f.kind, std::move(v));
        break;
      }
      case Role::List: {
        const RecordField& f = *top.list_of;
        // Elements go through check_kind and not check_field, so null is refused in a list even
        // when the field itself accepts it. The variants apply to each element.
        if (auto fault = check_kind(f.element, f.variants, f.shape, v)) return fail(*fault, at);
        top.value.push_back(normalized(f.element, std::move(v)));
        break;
      }
      case Role::RecordList: return fail(invalid_type(v, record_name(shape_)), at);
    }
    // Counts skipped values too; syntax_message relies on it to tell `[1,]` from `[,]`.
    ++top.count;
    return true;
  }

  // A literal that went wrong after its first letter ("trux") versus a byte that
  // starts no value at all ("x").
  std::string literal_fault(std::size_t position) const {
    // `position` counts the bytes read, so the last one is at position - 1. For "trux" it is 4:
    // the walk back from index 3 reaches the t at 0, giving "expected ident". For "x" start and
    // stop are both 0, giving "expected value".
    std::size_t stop = position - 1;
    std::size_t start = stop;
    while (start > 0 && text_[start - 1] >= 'a' && text_[start - 1] <= 'z') --start;
    char first = text_[start];
    bool word = start < stop && (first == 't' || first == 'f' || first == 'n');
    return word ? "expected ident" : "expected value";
  }

  // Our wording for what the lexer or parser found wrong.
  std::string syntax_message(std::size_t position, const nlohmann::detail::exception& ex) const {
    // The cases are recognized by fragments of nlohmann's English, so the order of the tests
    // matters, and a change in its wording would show up here as a different message.
    std::string_view what = ex.what();
    // Reading the end counts as one more position: for the text `[` it is 2, with a text size of
    // 1.
    bool at_eof = position > text_.size();
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (ex.id == 406) return "number out of range";
    // Comes before the string tests: after a complete value, even a broken string is just trailing
    // text.
    if (has("; expected end of input")) return "trailing characters";

    if (has("invalid string:")) {
      if (has("missing closing quote")) return "EOF while parsing a string";
      if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
      if (has("ill-formed UTF-8")) return "invalid unicode code point";
      if (has("surrogate")) return "lone leading surrogate in hex escape";
      if (has("4 hex digits")) return at_eof ? "EOF while parsing a string" : "invalid escape";
      return "invalid escape";
    }

    // The lexer's own token text also holds earlier bytes, so look at the input instead.
    char at = position >= 1 && position <= text_.size() ? text_[position - 1] : '\0';
    bool in_array = !stack_.empty() && !stack_.back().is_object;
    std::size_t count = stack_.empty() ? 0 : stack_.back().count;
    if (has("while parsing object key")) {
      if (at_eof) return "EOF while parsing an object";
      // `{"a":1,}` stops at the brace with one value counted, so a comma must have come before it;
      // `{,}` stops at the comma and is a bad key.
      return (at == '}' && count > 0) ? "trailing comma" : "key must be a string";
    }
    // This test and the one for keys must precede "while parsing object ", which is part of both
    // texts.
    if (has("while parsing object separator")) return at_eof ? "EOF while parsing an object" : "expected `:`";
    if (has("while parsing object ")) return at_eof ? "EOF while parsing an object" : "expected `,` or `}`";
    if (has("while parsing array")) return at_eof ? "EOF while parsing a list" : "expected `,` or `]`";

    // Where a value was expected.
    if (has("invalid number")) return at_eof ? "EOF while parsing a value" : "invalid number";
    if (has("invalid literal") && !at_eof) return literal_fault(position);
    // An array still without elements, as in `[`, is reported as an unfinished list; after a
    // comma, as in `[1,`, it is a value that is missing.
    if (at_eof) return (in_array && count == 0) ? "EOF while parsing a list" : "EOF while parsing a value";
    if (at == ']' && in_array && count > 0) return "trailing comma";
    return "expected value";
  }

  std::string_view text_;
  const char** reached_;
  Mode mode_;
  const RecordShape* shape_;
  std::vector<Frame> stack_;
  std::optional<JsonError> error_;
  Json value_;
  RecordValues record_;
  std::vector<RecordValues> list_;
};

// Runs the reader; false with sax.error() set on any fault.
bool run(std::string_view text, StrictSax& sax, const char** reached) {
  // The lexer would skip a byte-order mark silently; a reader of the exchange formats must not.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
    // No JSON value starts with 0xEF, so the first byte alone decides.
    return sax.refuse("expected value", 1);
  }
  CountingIterator first(text.data(), reached), last(text.data() + text.size(), reached);
  bool ok = Json::sax_parse(first, last, &sax, Json::input_format_t::json, true, false);
  // A NUL inside a string has already failed as a control character, so one found below lies after
  // the value.
  if (!ok || sax.error()) return false;
  // The lexer ends its input at a NUL; a value it accepted before one is followed by more.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return sax.refuse("trailing characters", nul + 1);
  return true;
}

}  // namespace

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string JsonError::text_without_values() const {
  // An empty hidden text means that the message quotes no input value, so it can be shown whole.
  const std::string& shown = message_without_values.empty() ? message : message_without_values;
  return fmt::format("{} at line {} column {}", shown, line, column);
}

std::expected<Json, JsonError> parse_strict_json(std::string_view text) {
  const char* reached = text.data();
  StrictSax sax(text, &reached, Mode::Value, nullptr);
  if (!run(text, sax, &reached)) return std::unexpected(*sax.error());
  return sax.take_value();
}

std::expected<RecordValues, JsonError> parse_record(std::string_view text, const RecordShape& shape) {
  const char* reached = text.data();
  StrictSax sax(text, &reached, Mode::Record, &shape);
  if (!run(text, sax, &reached)) return std::unexpected(*sax.error());
  return sax.take_record();
}

std::expected<std::vector<RecordValues>, JsonError> parse_record_list(std::string_view text, const RecordShape& shape) {
  const char* reached = text.data();
  StrictSax sax(text, &reached, Mode::RecordList, &shape);
  if (!run(text, sax, &reached)) return std::unexpected(*sax.error());
  return sax.take_list();
}

// An error's position refers to the compact text made here, not to the text the value first came
// from. Ill-formed UTF-8 is replaced instead of making dump throw.
std::expected<RecordValues, JsonError> read_record(const Json& value, const RecordShape& shape) {
  // One reader for text and values: the value's compact text keeps every number's kind.
  return parse_record(value.dump(-1, ' ', false, Json::error_handler_t::replace), shape);
}

namespace {

// Tracks the keys of every open object and the key each is at; stops at the first
// repeated one.
class DuplicateKeySax {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    open_.push_back({true, {}, {}});
    return true;
  }
  bool start_array(std::size_t) {
    // Arrays get an entry as well, so that end_array has one to pop; their keys stay empty and the
    // path passes over them.
    open_.push_back({false, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    Open& top = open_.back();
    if (!top.keys.insert(k).second) {
      RepeatedKey found{{}, k};
      // The path holds the current key of each enclosing object, without the innermost one and
      // without array indexes: in `{"a":[{"b":1,"b":2}]}` it is just a, and the repeated key is b.
      for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
        if (open_[i].object) found.path.push_back(open_[i].at);
      }
      found_ = std::move(found);
      return false;
    }
    top.at = k;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  std::optional<RepeatedKey> found_;

 private:
  struct Open {
    bool object;
    std::set<std::string> keys;
    std::string at;  // the key whose value is being read
  };
  std::vector<Open> open_;
};

}  // namespace

// nullopt does not prove the text well-formed: it is also returned when json_depth_within refuses
// the text or the syntax breaks before a repeated key is met.
std::optional<RepeatedKey> first_duplicate_key(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  DuplicateKeySax sax;
  (void)Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true, false);
  return sax.found_;
}

}  // namespace ostrel::core
