// The JSON decoder on arbitrary text, and the encoder on what it decoded:
// a decoded document encodes (compact, tab-indented and the settings file's
// form), each encoding decodes to a document equal to the first, and
// encoding that again gives the same text. Reading from a stream gives what
// reading the text gives; a string quoted by QuoteString reads back as
// itself, whatever its bytes.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/ezjson/ezjson.h"

namespace {

using fuzz::Check;

bool Equal(const ezjson::Value& a, const ezjson::Value& b);

bool EqualMaps(const ezjson::Map& a, const ezjson::Map& b) {
  if (a->size() != b->size()) return false;
  for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j) {
    if (i->first != j->first || !Equal(i->second, j->second)) return false;
  }
  return true;
}

// Content, not identity; the decoder makes only these kinds.
bool Equal(const ezjson::Value& a, const ezjson::Value& b) {
  if (a.index() != b.index()) return false;
  if (auto m = a.If<ezjson::Map>()) return EqualMaps(*m, *b.If<ezjson::Map>());
  if (auto x = a.If<ezjson::Array>()) {
    const ezjson::Array& y = *b.If<ezjson::Array>();
    if ((*x)->size() != y->size()) return false;
    for (size_t i = 0; i < y->size(); ++i) {
      if (!Equal((**x)[i], (*y)[i])) return false;
    }
    return true;
  }
  return static_cast<const ezjson::Variant&>(a) ==
         static_cast<const ezjson::Variant&>(b);
}

// text decodes to a document equal to doc.
void CheckReadsBack(const std::string& text, const ezjson::Map& doc,
                    const char* what) {
  auto [again, err] = ezjson::Decode(text);
  Check(!err, what);
  Check(EqualMaps(again, doc), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes, read back as a string value.
  ezjson::Map one;
  (*one)["s"] = std::string(text);
  CheckReadsBack("{\"s\":" + ezjson::QuoteString(text) + "}", one,
                 "a quoted string does not read back as itself");

  auto [doc, err] = ezjson::Decode(text);
  std::istringstream stream{std::string(text)};
  auto [fromStream, streamErr] = ezjson::Decode(stream);
  Check(!err == !streamErr, "stream and text decoding disagree on errors");
  if (err) {
    Check(err.text().find("w75lxygi4w") != std::string::npos,
          "decode error without its tag");
    Check(doc->empty(), "a failed decode returned members");
    return 0;
  }
  Check(EqualMaps(doc, fromStream), "stream and text decoding disagree");

  auto [compact, compactErr] = ezjson::Byteify(doc, false);
  Check(!compactErr, "a decoded document does not encode");
  CheckReadsBack(compact, doc, "compact encoding does not read back");
  auto [again, againErr] = ezjson::Decode(compact);
  Check(ezjson::Byteify(again, false).first == compact,
        "encoding is not stable");

  auto [tabs, tabsErr] = ezjson::Byteify(doc, true);
  Check(!tabsErr, "a decoded document does not encode indented");
  CheckReadsBack(tabs, doc, "indented encoding does not read back");
  auto [pretty, prettyErr] = ezjson::PrettyText(doc);
  Check(!prettyErr, "a decoded document has no settings-file form");
  CheckReadsBack(pretty, doc, "settings-file form does not read back");

  auto [copy, copyErr] = ezjson::DeepCopy(doc);
  Check(!copyErr && EqualMaps(copy, doc), "DeepCopy differs");
  Check(!copy.SameAs(doc), "DeepCopy shares the map");
  return 0;
}
