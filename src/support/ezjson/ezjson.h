// JSON maps addressed by key paths. Numbers read from text stay as their exact
// text; maps and arrays are held by reference, so a row taken out of a
// document is the row inside it. DeepCopy is the only deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/errs/errs.h"

namespace ezjson {

class Value;
using Members = std::map<std::string, Value, std::less<>>;
using Elements = std::vector<Value>;

// A JSON object held by reference: copies share one object.
class Map {
 public:
  Map();
  Members& operator*() const;
  Members* operator->() const;
  bool SameAs(const Map& o) const { return p_.get() == o.p_.get(); }
  // Identity, not content: two maps are equal when they are one object.
  bool operator==(const Map& o) const { return SameAs(o); }

 private:
  std::shared_ptr<Members> p_;
};

// A JSON array held by reference: copies share one array.
class Array {
 public:
  Array();
  Elements& operator*() const;
  Elements* operator->() const;
  bool SameAs(const Array& o) const { return p_.get() == o.p_.get(); }
  // Identity, not content: two arrays are equal when they are one object.
  bool operator==(const Array& o) const { return SameAs(o); }

 private:
  std::shared_ptr<Elements> p_;
};

struct Null {
  bool operator==(const Null&) const = default;
};
// A number as it stood in the JSON text ("8080", "1.50", "1e3").
struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};
using IntList = std::vector<int64_t>;  // placed by program code
using MapList = std::vector<Map>;      // placed by program code

using Variant = std::variant<Null, bool, NumberText, int64_t, double,
                             std::string, Array, IntList, MapList, Map>;

class Value : public Variant {
 public:
  using Variant::Variant;
  Value() : Variant(Null{}) {}
  Value(const char* s) : Variant(std::string(s)) {}
  Value(int i) : Variant(int64_t{i}) {}

  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T* If() const {
    return std::get_if<T>(this);
  }
  template <typename T>
  T* If() {
    return std::get_if<T>(this);
  }
  // Name of the kind, as used inside type error texts.
  std::string TypeName() const;
};

// Defined once Value is complete: the containers need it.
inline Map::Map() : p_(std::make_shared<Members>()) {}
inline Members& Map::operator*() const { return *p_; }
inline Members* Map::operator->() const { return p_.get(); }
inline Array::Array() : p_(std::make_shared<Elements>()) {}
inline Elements& Array::operator*() const { return *p_; }
inline Elements* Array::operator->() const { return p_.get(); }

using Path = std::vector<std::string_view>;

// Reads one JSON value whose top level must be an object (null gives an empty
// map); errors carry tag tags::kJsonRead. Deep nesting and huge input fail.
std::pair<Map, errs::Error> Decode(std::string_view text);
std::pair<Map, errs::Error> Decode(std::istream& r);
// Keys in byte order; <, > and & escaped; indented form uses one tab.
std::pair<std::string, errs::Error> Byteify(const Map& json_map, bool pretty);
// s as a JSON string literal with the escapes Byteify writes.
std::string QuoteString(std::string_view s);
// Indented with two blanks, written to w in one write; nothing at all when
// m cannot be encoded (PrettyText says why).
void PrettyPrint(const Map& m, std::ostream& w);
// The text PrettyPrint writes, or the encoding error for a caller that must
// not write an empty text (a settings file).
std::pair<std::string, errs::Error> PrettyText(const Map& m);

std::pair<Map, errs::Error> GetMap(const Map& j_map, const Path& path);
std::pair<Value, errs::Error> GetInterface(const Map& j_map, const Path& path);
errs::Error SetInterface(const Map& j_map, Value val, const Path& path);
errs::Error SetString(const Map& j_map, std::string val, const Path& path);
std::pair<std::string, errs::Error> GetString(const Map& j_map,
                                              const Path& path);
std::pair<bool, errs::Error> GetBool(const Map& j_map, const Path& path);
std::pair<int64_t, errs::Error> GetInt(const Map& j_map, const Path& path);
std::pair<int64_t, errs::Error> IfaceToInt(const Value& iface);
std::pair<IntList, errs::Error> GetArrayOfInts(const Map& j_map,
                                               const Path& path);
std::pair<MapList, errs::Error> GetArrayOfMaps(const Map& j_map,
                                               const Path& path);
std::pair<Array, errs::Error> GetRowArray(const Map& j_map, int64_t row_num,
                                          const Path& path);
std::pair<Map, errs::Error> DeepCopy(const Map& doc);

}  // namespace ezjson
