// Typed access to JSON maps by key paths.
#include "support/ezjson/ezjson.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "support/tags/tags.h"

namespace ezjson {

namespace {

// The word for the NumberText kind, shared by TypeName's table and IfaceToInt's error text so that
// both name that kind the same way.
constexpr char kNumberKind[] = "number";

// Copies a path key into an owned string so error texts can be built with +.
std::string Key(std::string_view k) { return std::string(k); }

}  // namespace

// Looks up the name by the variant's index, so the table's order must follow Variant's order of
// alternatives. The static_assert below only checks the count, not the order.
std::string Value::TypeName() const {
  static constexpr const char* kNames[] = {
      "null",   "bool",  kNumberKind, "int64",    "double",
      "string", "array", "int list",  "map list", "map"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[index()];
}

// ---- Path access -----------------------------------------------------------

namespace {

// "Does not exist": missing or null.
const Value* Find(const Map& m, std::string_view key) {
  // Members compares with std::less<>, so it can be searched by a string_view without building a
  // string.
  auto it = m->find(key);
  // A key that holds Null counts as missing. Getters then report it as not existing, and
  // SetInterface puts a fresh map in its place.
  if (it == m->end() || it->second.Is<Null>()) return nullptr;
  return &it->second;
}

}  // namespace

// An empty path returns j_map itself, a shared handle. A missing key returns the map reached so
// far, with an error. A non-map returns an empty Map; for example, path {"a","b"} where "a" holds
// a string fails with kJsonNotMap, "a not a map".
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

// Walks every key but the last with GetMap, then looks up the last in the map it reached. On any
// error the Value is an empty string.
std::pair<Value, errs::Error> GetInterface(const Map& j_map, const Path& path) {
  if (path.empty()) {
    return {std::string(),
            errs::NewClnErr(tags::kJsonNoPath, "Path is required")};
  }
  // end() - 1 is valid only because the empty path was refused above.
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

// j_map is const, but Map is a handle, so the writes below change the caller's document.
errs::Error SetInterface(const Map& j_map, Value val, const Path& path) {
  if (path.empty())
    return errs::NewClnErr(tags::kJsonSetNoPath, "Path is required");
  Map cur = j_map;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    std::string_view k = path[i];
    const Value* v = Find(cur, k);
    if (!v) {
      // The fresh map is first linked into its parent and then becomes cur. Each later key
      // therefore lands inside the document, and every later key is missing too.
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

// Accepts three kinds: NumberText, double and int64_t.
std::pair<int64_t, errs::Error> IfaceToInt(const Value& iface) {
  if (auto t = iface.If<NumberText>()) {
    std::string_view s = t->text;
    // from_chars takes no leading '+', so one is dropped. "+-5" and a lone "+" keep it and then
    // fail.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    int64_t i = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    // The whole text must parse: "8080" gives 8080, while "1.50" and "1e3" stop early and fail.
    // Values outside int64 fail with result_out_of_range.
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
    // Range is checked before the cast, since casting an out-of-range or NaN double to int64_t is
    // undefined. -2^63 passes, but 2^63 does not.
    if (std::isfinite(*d) && *d >= -kLimit && *d < kLimit) {
      int64_t i = static_cast<int64_t>(*d);
      // The round trip refuses fractions: 2.5 casts to 2, and 2.0 is not 2.5.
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
  // An IntList is returned as it is. An Array is converted element by element, so NumberText "3"
  // and double 3.0 both count, and the first bad element fails the whole list.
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
  // The maps returned are handles into the document, so changing one changes the document.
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
  // A negative row_num is refused before the unsigned cast, which would otherwise turn it into a
  // huge index.
  if (row_num < 0 || static_cast<uint64_t>(row_num) >= (*rows)->size()) {
    return {Array(),
            errs::NewClnErr(tags::kJsonNoRow,
                            Key(path.back()) + " row_num is out of bounds.")};
  }
  const Array* row = (**rows)[static_cast<size_t>(row_num)].If<Array>();
  if (!row) return {Array(), errs::NewClnErr(tags::kJsonNotRows, not_array)};
  return {*row, errs::Error()};
}

// Encodes compactly and decodes again, so the result shares no Map or Array with doc. Per codec.h,
// its numbers come back as NumberText. If encoding fails, doc itself is returned.
std::pair<Map, errs::Error> DeepCopy(const Map& doc) {
  auto [text, err] = Byteify(doc, false);
  if (err) return {doc, errs::TraceIfErr(err, tags::kJsonCopy, "Cycling")};
  return Decode(text);
}

}  // namespace ezjson
