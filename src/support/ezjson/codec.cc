// JSON text: reading with RapidJSON's SAX reader (numbers kept as text,
// iterative so nesting never recurses), hand-written sorted and escaped
// output.
#include "support/ezjson/codec.h"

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
// 16u << 20 is 16,777,216 bytes. decodeInto rejects longer text before parsing, and the stream
// reader stops reading once its buffer passes this size.
constexpr size_t kMaxBytes = 16u << 20;  // replies are a few hundred KiB

}  // namespace

// ---- Reading ---------------------------------------------------------------

namespace {

// Builds maps and arrays from SAX events on an explicit stack.
class Builder
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  // Receives the members of a top-level object. The first StartObject pushes it as the bottom
  // frame instead of making a new Map.
  Map root;
  // Set when the whole input is the literal null, which decodeInto turns into an empty Map.
  bool root_null = false;
  std::string error;  // set when the handler itself stops the parse

  bool Null() { return Put(Value()); }
  bool Bool(bool b) { return Put(Value(b)); }
  // With numbers parsed as strings, RapidJSON hands each number here as its source text, so
  // NumberText keeps digits exactly as they were written.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Put(Value(NumberText{std::string(s, n)}));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Put(Value(std::string(s, n)));
  }
  // Held until the next value arrives; Put stores that value under it when the top frame is an
  // object.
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
    // A nested object is stored in its parent before the depth check. Either failure returns
    // false, and RapidJSON then ends the parse.
    if (!Put(Value(m)) || !Deeper()) return false;
    stack_.push_back(Frame{m, {}});
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    // Popping the root frame leaves the stack empty. kParseStopWhenDoneFlag then ends the parse,
    // so text after the first complete value is not examined.
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    Array a;
    // A top-level array reaches Put with an empty stack and is refused there as "array", since
    // stack_ is still empty.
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
    // An empty stack means no container is open yet, so this value would be the whole document.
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
    // stack_ counts open containers, the root included. A new one is allowed while fewer than 512
    // are open, so at most 512 frames exist.
    if (stack_.size() < kMaxDepth) return true;
    error = "JSON nesting deeper than " + std::to_string(kMaxDepth);
    return false;
  }

  std::vector<Frame> stack_;
  std::string key_;
  bool started_ = false;
};

// ErrIfErr appends the kJsonRead tag and the local time, giving "why - tag - time".
errs::Error ReadError(const std::string& text) {
  return errs::ErrIfErr(tags::kJsonRead, errs::Error(text));
}

const std::string kTooLarge =
    "JSON input larger than " + std::to_string(kMaxBytes) + " bytes";

}  // namespace

// Reads text into out; on failure, why (and where, for a syntax error).
static bool decodeInto(std::string_view text, Map& out, ReadFailure& failure) {
  // Checked before parsing, so oversized input never reaches the Builder.
  if (text.size() > kMaxBytes) {
    failure.why = kTooLarge;
    return false;
  }
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream in(text.data(), text.size());
  Builder b;
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(in, b);
  // out is assigned only here, so a failed read leaves the caller's Map as it was.
  if (r) {
    out = b.root_null ? Map() : b.root;
    return true;
  }
  // When a handler returns false, RapidJSON reports only that it was stopped. The Builder's own
  // reason is used instead, and no offset is set for it.
  if (!b.error.empty()) {
    failure.why = b.error;
    return false;
  }
  failure.why = rapidjson::GetParseError_En(r.Code());
  failure.offset = r.Offset();
  return false;
}

std::pair<Map, errs::Error> Decode(std::string_view text) {
  Map out;
  ReadFailure failure;
  if (decodeInto(text, out, failure)) return {out, errs::Error()};
  // Only RapidJSON syntax errors carry an offset; size and Builder errors read without "(at byte
  // N)".
  if (!failure.offset) return {Map(), ReadError(failure.why)};
  return {Map(), ReadError(failure.why + " (at byte " +
                           std::to_string(*failure.offset) + ")")};
}

// Makes the same checks as Decode but returns the reason and offset apart instead of a tagged
// error. It returns none when the text decodes.
std::optional<ReadFailure> WhyNotRead(std::string_view text) {
  Map out;
  ReadFailure failure;
  if (decodeInto(text, out, failure)) return std::nullopt;
  return failure;
}

std::pair<Map, errs::Error> Decode(std::istream& r) {
  std::string text;
  char buf[65536];
  // read() turns false on the last short chunk, but gcount still tells how many bytes it
  // delivered, so that tail is appended too.
  while (r.read(buf, sizeof buf) || r.gcount() > 0) {
    text.append(buf, static_cast<size_t>(r.gcount()));
    // Stops at the first chunk that takes the total past kMaxBytes, without draining the rest of
    // the stream.
    if (text.size() > kMaxBytes) return {Map(), ReadError(kTooLarge)};
  }
  // At end of input, failbit and eofbit are set as usual; only badbit means the read itself
  // failed.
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
  // Follows the JSON number grammar. "-0.5e+3" passes; "01" fails the final i == n check; "1." and
  // "1e" lack digits; "+1" and "" fail at the integer part.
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

class Encoder {
 public:
  // An empty indent writes the compact form.
  explicit Encoder(std::string_view indent) : indent_(indent) {}

  errs::Error Encode(const Value& v, size_t depth) {
    // The depth limit is also checked here, so a Map built by code rather than by Decode cannot
    // recurse without bound.
    if (depth > kMaxDepth) {
      return errs::Error("JSON nesting deeper than " +
                         std::to_string(kMaxDepth));
    }
    if (v.Is<Null>()) {
      out += "null";
    } else if (auto b = v.If<bool>()) {
      out += *b ? "true" : "false";
    } else if (auto t = v.If<NumberText>()) {
      // NumberText is written verbatim, so text not shaped like a JSON number would make the
      // output unreadable; it is refused instead.
      if (!ValidNumber(t->text)) {
        return errs::Error("invalid number text \"" + t->text + "\"");
      }
      out += t->text;
    } else if (auto i = v.If<int64_t>()) {
      out += std::to_string(*i);
    } else if (auto d = v.If<double>()) {
      // JSON has no NaN or infinity, so such a double is an error rather than text.
      if (!std::isfinite(*d)) {
        return errs::Error("unsupported number " + DoubleText(*d));
      }
      out += DoubleText(*d);
    } else if (auto s = v.If<std::string>()) {
      WriteString(out, *s);
    } else if (auto a = v.If<Array>()) {
      // The first error of an element ends the encoding, and the outer Encode returns no text with
      // it.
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
  // With indent "\t" at depth 2 this writes "\n\t\t"; the compact form writes nothing.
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
    // An empty list writes "[]" with no line break, because first stays true.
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
      // In the indented form the key is followed by ": ", in the compact form by ":" alone.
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
  // On error the partial output is dropped and empty text is returned.
  if (auto err = e.Encode(Value(m), 0)) return {"", err};
  return {std::move(e.out), errs::Error()};
}

}  // namespace

std::string DoubleText(double d) {
  char buf[64];
  // std::to_chars without a format gives the shortest text that reads back as the same double, so
  // 0.1 gives "0.1" and 1.0 gives "1".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string QuoteString(std::string_view s) {
  std::string out;
  WriteString(out, s);
  return out;
}

std::pair<std::string, errs::Error> Byteify(const Map& json_map, bool pretty) {
  // Tab-indented when pretty, compact otherwise. Errors carry the tag of the form asked for.
  auto [text, err] = Encode(json_map, pretty ? "\t" : "");
  if (err)
    return {"", errs::ErrIfErr(pretty ? tags::kJsonPretty : tags::kJsonCompact,
                               err)};
  return {std::move(text), errs::Error()};
}

std::pair<std::string, errs::Error> PrettyText(const Map& m) {
  // Uses a two-space indent, and errors come back untagged, unlike Byteify's.
  return Encode(m, "  ");
}

void PrettyPrint(const Map& m, std::ostream& w) {
  auto [text, err] = PrettyText(m);
  // An encoding error writes nothing to w and is not reported.
  if (err) {
    return;
  }
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace ezjson
