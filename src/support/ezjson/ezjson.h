// JSON maps addressed by key paths: typed getters and setters, and DeepCopy,
// the only deep copy. The values are value.h; reading and writing JSON text
// is codec.h, included here for the callers of both.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "support/errs/errs.h"
#include "support/ezjson/codec.h"
#include "support/ezjson/value.h"

namespace ezjson {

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
