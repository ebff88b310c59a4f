// The values of JSON maps: objects and arrays held by reference, so a row
// taken out of a document is the row inside it; numbers read from text kept
// as their exact text. Reading and writing JSON text is codec.h, access by
// key paths ezjson.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace ezjson
