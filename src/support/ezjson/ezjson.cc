// JSON maps: reading with RapidJSON's SAX reader (numbers kept as text,
// iterative so nesting never recurses), hand-written sorted and escaped
// output, and typed access by key paths.
#include "support/ezjson/ezjson.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <istream>
#include <optional>

#include "support/tags/tags.h"

namespace ezjson {

namespace {

// Bounds that keep a hostile or broken input from exhausting the stack (in
// writing, copying and destroying) or memory.
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxBytes = 16u << 20;  // replies are a few hundred KiB

constexpr char kNumberKind[] = "number";

std::string Key(std::string_view k) { return std::string(k); }

}  // namespace

std::string Value::TypeName() const {
  static constexpr const char* kNames[] = {
      "null",   "bool",  kNumberKind, "int64",    "double",
      "string", "array", "int list",  "map list", "map"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[index()];
}

// ---- Reading ---------------------------------------------------------------

namespace {

// Builds maps and arrays from SAX events on an explicit stack.
class Builder
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Map root;
  bool root_null = false;
  std::string error;  // set when the handler itself stops the parse

  bool Null() { return Put(Value()); }
  bool Bool(bool b) { return Put(Value(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Put(Value(NumberText{std::string(s, n)}));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Put(Value(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() {
    if (stack_.empty() && !started_) {
      started_ = true;
      stack_.push_back(Frame{root, {}});
      return true;
    }
    Map m;
    if (!Put(Value(m)) || !Deeper()) return false;
    stack_.push_back(Frame{m, {}});
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    Array a;
    if (!Put(Value(a)) || !Deeper()) return false;
    stack_.push_back(Frame{{}, a});
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

 private:
  struct Frame {
    Map map;
    std::optional<Array> array;  // set when this frame is an array
  };

  bool Put(Value v) {
    if (stack_.empty()) {
      // Only an object or null may stand at the top level.
      if (!started_ && v.Is<ezjson::Null>()) {
        started_ = root_null = true;
        return true;
      }
      error = "top-level JSON value is " + v.TypeName() + ", not an object";
      return false;
    }
    Frame& f = stack_.back();
    if (f.array) {
      (*f.array)->push_back(std::move(v));
    } else {
      (*f.map)[key_] = std::move(v);  // a repeated key keeps its last value
    }
    return true;
  }
  bool Deeper() {
    if (stack_.size() < kMaxDepth) return true;
    error = "JSON nesting deeper than " + std::to_string(kMaxDepth);
    return false;
  }

  std::vector<Frame> stack_;
  std::string key_;
  bool started_ = false;
};

errs::Error ReadError(const std::string& text) {
  return errs::ErrIfErr(tags::kJsonRead, errs::Error(text));
}

const std::string kTooLarge =
    "JSON input larger than " + std::to_string(kMaxBytes) + " bytes";

}  // namespace

std::pair<Map, errs::Error> Decode(std::string_view text) {
  if (text.size() > kMaxBytes) return {Map(), ReadError(kTooLarge)};
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream in(text.data(), text.size());
  Builder b;
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(in, b);
  if (r) return {b.root_null ? Map() : b.root, errs::Error()};
  if (!b.error.empty()) return {Map(), ReadError(b.error)};
  return {Map(), ReadError(std::string(rapidjson::GetParseError_En(r.Code())) +
                           " (at byte " + std::to_string(r.Offset()) + ")")};
}

std::pair<Map, errs::Error> Decode(std::istream& r) {
  std::string text;
  char buf[65536];
  while (r.read(buf, sizeof buf) || r.gcount() > 0) {
    text.append(buf, static_cast<size_t>(r.gcount()));
    if (text.size() > kMaxBytes) return {Map(), ReadError(kTooLarge)};
  }
  if (r.bad()) return {Map(), ReadError("reading the JSON input failed")};
  return Decode(text);
}

// ---- Writing ---------------------------------------------------------------

namespace {

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// True for text that is a valid JSON number.
bool ValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

std::string DoubleText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

class Encoder {
 public:
  // An empty indent writes the compact form.
  explicit Encoder(std::string_view indent) : indent_(indent) {}

  errs::Error Encode(const Value& v, size_t depth) {
    if (depth > kMaxDepth) {
      return errs::Error("JSON nesting deeper than " +
                         std::to_string(kMaxDepth));
    }
    if (v.Is<Null>()) {
      out += "null";
    } else if (auto b = v.If<bool>()) {
      out += *b ? "true" : "false";
    } else if (auto t = v.If<NumberText>()) {
      if (!ValidNumber(t->text)) {
        return errs::Error("invalid number text \"" + t->text + "\"");
      }
      out += t->text;
    } else if (auto i = v.If<int64_t>()) {
      out += std::to_string(*i);
    } else if (auto d = v.If<double>()) {
      if (!std::isfinite(*d)) {
        return errs::Error("unsupported number " + DoubleText(*d));
      }
      out += DoubleText(*d);
    } else if (auto s = v.If<std::string>()) {
      WriteString(out, *s);
    } else if (auto a = v.If<Array>()) {
      return List(**a, depth,
                  [&](const Value& e) { return Encode(e, depth + 1); });
    } else if (auto il = v.If<IntList>()) {
      return List(*il, depth, [&](int64_t e) {
        out += std::to_string(e);
        return errs::Error();
      });
    } else if (auto ml = v.If<MapList>()) {
      return List(*ml, depth,
                  [&](const Map& m) { return Encode(Value(m), depth + 1); });
    } else if (auto m = v.If<Map>()) {
      return Object(**m, depth);
    }
    return errs::Error();
  }

  std::string out;

 private:
  void Break(size_t depth) {
    if (indent_.empty()) return;
    out += '\n';
    for (size_t i = 0; i < depth; ++i) out += indent_;
  }

  template <typename L, typename F>
  errs::Error List(const L& list, size_t depth, F each) {
    out += '[';
    bool first = true;
    for (const auto& e : list) {
      if (!first) out += ',';
      first = false;
      Break(depth + 1);
      if (auto err = each(e)) return err;
    }
    if (!first) Break(depth);
    out += ']';
    return errs::Error();
  }

  errs::Error Object(const Members& members, size_t depth) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : members) {  // std::map: ascending byte order
      if (!first) out += ',';
      first = false;
      Break(depth + 1);
      WriteString(out, k);
      out += indent_.empty() ? ":" : ": ";
      if (auto err = Encode(v, depth + 1)) return err;
    }
    if (!first) Break(depth);
    out += '}';
    return errs::Error();
  }

  std::string_view indent_;
};

std::pair<std::string, errs::Error> Encode(const Map& m,
                                           std::string_view indent) {
  Encoder e(indent);
  if (auto err = e.Encode(Value(m), 0)) return {"", err};
  return {std::move(e.out), errs::Error()};
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out;
  WriteString(out, s);
  return out;
}

std::pair<std::string, errs::Error> Byteify(const Map& json_map, bool pretty) {
  auto [text, err] = Encode(json_map, pretty ? "\t" : "");
  if (err)
    return {"", errs::ErrIfErr(pretty ? tags::kJsonPretty : tags::kJsonCompact,
                               err)};
  return {std::move(text), errs::Error()};
}

std::pair<std::string, errs::Error> PrettyText(const Map& m) {
  return Encode(m, "  ");
}

void PrettyPrint(const Map& m, std::ostream& w) {
  auto [text, err] = PrettyText(m);
  if (err) {
    return;
  }
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// ---- Path access -----------------------------------------------------------

namespace {

// "Does not exist": missing or null.
const Value* Find(const Map& m, std::string_view key) {
  auto it = m->find(key);
  if (it == m->end() || it->second.Is<Null>()) return nullptr;
  return &it->second;
}

}  // namespace

std::pair<Map, errs::Error> GetMap(const Map& j_map, const Path& path) {
  Map cur = j_map;
  for (std::string_view k : path) {
    const Value* v = Find(cur, k);
    if (!v)
      return {cur,
              errs::NewClnErr(tags::kJsonMissing, Key(k) + " does not exist")};
    const Map* m = v->If<Map>();
    if (!m)
      return {Map(), errs::NewClnErr(tags::kJsonNotMap, Key(k) + " not a map")};
    cur = *m;
  }
  return {cur, errs::Error()};
}

std::pair<Value, errs::Error> GetInterface(const Map& j_map, const Path& path) {
  if (path.empty()) {
    return {std::string(),
            errs::NewClnErr(tags::kJsonNoPath, "Path is required")};
  }
  auto [m, err] = GetMap(j_map, Path(path.begin(), path.end() - 1));
  if (err) {
    return {std::string(),
            errs::TraceIfErr(err, tags::kJsonGetValue, "Getting interface.")};
  }
  const Value* v = Find(m, path.back());
  if (!v) {
    return {std::string(),
            errs::NewClnErr(tags::kJsonLastMissing,
                            Key(path.back()) + " does not exist.")};
  }
  return {*v, errs::Error()};
}

errs::Error SetInterface(const Map& j_map, Value val, const Path& path) {
  if (path.empty())
    return errs::NewClnErr(tags::kJsonSetNoPath, "Path is required");
  Map cur = j_map;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    std::string_view k = path[i];
    const Value* v = Find(cur, k);
    if (!v) {
      Map fresh;
      (*cur)[Key(k)] = fresh;
      cur = fresh;
      continue;
    }
    const Map* m = v->If<Map>();
    if (!m) {
      // Nothing has been created yet: a missing key creates all the rest.
      return errs::TraceIfErr(
          errs::NewClnErr(tags::kJsonNotMap, Key(k) + " not a map"),
          tags::kJsonSetPath, "Key is: " + Key(path[0]));
    }
    cur = *m;
  }
  (*cur)[Key(path.back())] = std::move(val);
  return errs::Error();
}

errs::Error SetString(const Map& j_map, std::string val, const Path& path) {
  return errs::TraceIfErr(SetInterface(j_map, Value(std::move(val)), path),
                          tags::kJsonSetString, "Setting string");
}

std::pair<std::string, errs::Error> GetString(const Map& j_map,
                                              const Path& path) {
  auto [v, err] = GetInterface(j_map, path);
  if (err)
    return {"", errs::TraceIfErr(err, tags::kJsonGetString, "Getting string")};
  const std::string* s = v.If<std::string>();
  if (!s) {
    return {"", errs::NewClnErr(tags::kJsonNotString,
                                Key(path.back()) + " is not a string.")};
  }
  return {*s, errs::Error()};
}

std::pair<bool, errs::Error> GetBool(const Map& j_map, const Path& path) {
  auto [v, err] = GetInterface(j_map, path);
  if (err)
    return {false, errs::TraceIfErr(err, tags::kJsonGetBool, "Getting bool.")};
  const bool* b = v.If<bool>();
  if (!b) {
    return {false, errs::NewClnErr(tags::kJsonNotBool,
                                   Key(path.back()) + " is not a bool")};
  }
  return {*b, errs::Error()};
}

std::pair<int64_t, errs::Error> GetInt(const Map& j_map, const Path& path) {
  auto [v, err] = GetInterface(j_map, path);
  if (err) return {0, errs::TraceIfErr(err, tags::kJsonGetInt, "Setting int")};
  auto [i, ierr] = IfaceToInt(v);
  if (ierr) {
    return {0, errs::TraceIfErr(ierr, tags::kJsonIntKey,
                                "Key is " + Key(path.back()))};
  }
  return {i, errs::Error()};
}

std::pair<int64_t, errs::Error> IfaceToInt(const Value& iface) {
  if (auto t = iface.If<NumberText>()) {
    std::string_view s = t->text;
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    int64_t i = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return {0, errs::NewClnErr(
                     tags::kJsonBadNumber,
                     std::string(kNumberKind) + " is not an int: " + t->text)};
    }
    return {i, errs::Error()};
  }
  if (auto d = iface.If<double>()) {
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isfinite(*d) && *d >= -kLimit && *d < kLimit) {
      int64_t i = static_cast<int64_t>(*d);
      if (static_cast<double>(i) == *d) return {i, errs::Error()};
    }
    return {0, errs::NewClnErr(tags::kJsonBadNumberText,
                               std::string(kNumberKind) +
                                   " is out of range: " + DoubleText(*d))};
  }
  if (auto i = iface.If<int64_t>()) return {*i, errs::Error()};
  return {0, errs::NewClnErr(
                 tags::kJsonNotNumber,
                 "value is type " + iface.TypeName() + ", not an int.")};
}

std::pair<IntList, errs::Error> GetArrayOfInts(const Map& j_map,
                                               const Path& path) {
  auto [v, err] = GetInterface(j_map, path);
  if (err)
    return {{}, errs::TraceIfErr(err, tags::kJsonGetInts, "Getting array.")};
  const std::string not_ints = Key(path.back()) + " is not an array of int.";
  if (auto il = v.If<IntList>()) return {*il, errs::Error()};
  const Array* a = v.If<Array>();
  if (!a)
    return {{}, errs::NewClnErr(tags::kJsonNotInts, not_ints + v.TypeName())};
  IntList out;
  for (const Value& e : **a) {
    auto [i, ierr] = IfaceToInt(e);
    if (ierr)
      return {
          {},
          errs::NewClnErr(tags::kJsonNotIntElement, not_ints + e.TypeName())};
    out.push_back(i);
  }
  return {out, errs::Error()};
}

std::pair<MapList, errs::Error> GetArrayOfMaps(const Map& j_map,
                                               const Path& path) {
  auto [v, err] = GetInterface(j_map, path);
  if (err)
    return {{}, errs::TraceIfErr(err, tags::kJsonGetMaps, "Getting array.")};
  const std::string not_maps = Key(path.back()) + " is not an array of maps.";
  if (auto ml = v.If<MapList>()) return {*ml, errs::Error()};
  const Array* a = v.If<Array>();
  if (!a) return {{}, errs::NewClnErr(tags::kJsonNotMaps, not_maps)};
  MapList out;
  for (const Value& e : **a) {
    const Map* m = e.If<Map>();
    if (!m) return {{}, errs::NewClnErr(tags::kJsonNotMapElement, not_maps)};
    out.push_back(*m);
  }
  return {out, errs::Error()};
}

std::pair<Array, errs::Error> GetRowArray(const Map& j_map, int64_t row_num,
                                          const Path& path) {
  auto [v, err] = GetInterface(j_map, path);
  if (err)
    return {Array(),
            errs::TraceIfErr(err, tags::kJsonGetRows, "Getting array.")};
  const std::string not_array =
      Key(path.back()) + " is not an array of interface.";
  const Array* rows = v.If<Array>();
  if (!rows) return {Array(), errs::NewClnErr(tags::kJsonNotRows, not_array)};
  if (row_num < 0 || static_cast<uint64_t>(row_num) >= (*rows)->size()) {
    return {Array(),
            errs::NewClnErr(tags::kJsonNoRow,
                            Key(path.back()) + " row_num is out of bounds.")};
  }
  const Array* row = (**rows)[static_cast<size_t>(row_num)].If<Array>();
  if (!row) return {Array(), errs::NewClnErr(tags::kJsonNotRows, not_array)};
  return {*row, errs::Error()};
}

std::pair<Map, errs::Error> DeepCopy(const Map& doc) {
  auto [text, err] = Byteify(doc, false);
  if (err) return {doc, errs::TraceIfErr(err, tags::kJsonCopy, "Cycling")};
  return Decode(text);
}

}  // namespace ezjson
