// The catalogue of log tags against what relies on it: each tag declared
// once and distinct, the README's table listing exactly the catalogued tags
// (which also pins their letters), and no program source spelling a
// catalogued tag out instead of naming its constant (a copy would drift from
// the catalogue unnoticed). The other tests keep the tags' letters in the
// texts they expect: they show that operators see the same bytes.
#include "support/tags/tags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

const fs::path kSource = KV_SOURCE_DIR;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Entry {
  std::string name, tag, meaning;
};

// The declarations of tags.h, in order.
std::vector<Entry> Catalogue() {
  std::string text = ReadAll(kSource / "src/support/tags/tags.h");
  std::regex decl(
      R"re(inline constexpr std::string_view (k\w+) = "([a-z0-9]+)";\s*// ([^\n]+))re");
  std::vector<Entry> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), decl);
       it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return out;
}

// The tags of the README's table of log tags: rows "| `tag` | meaning |".
std::set<std::string> ReadmeTags() {
  std::string text = ReadAll(kSource / "README.md");
  size_t start = text.find("## Log tags");
  EXPECT_NE(start, std::string::npos) << "README has no section Log tags";
  if (start == std::string::npos) return {};
  size_t end = text.find("\n## ", start + 1);
  std::string section = text.substr(start, end - start);
  std::regex row(R"(\n\| `([a-z0-9]+)` \|)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(out.insert((*it)[1]).second)
        << "README lists " << (*it)[1] << " twice";
  }
  return out;
}

TEST(Tags, EachDeclaredOnceWithAMeaning) {
  std::vector<Entry> all = Catalogue();
  // Every constant of the header is read: a declaration in another shape
  // would escape the checks below.
  std::string text = ReadAll(kSource / "src/support/tags/tags.h");
  size_t declared = 0;
  for (size_t p = 0; (p = text.find("inline constexpr", p)) != text.npos; ++p)
    ++declared;
  ASSERT_EQ(all.size(), declared);
  ASSERT_GT(all.size(), 100u);

  std::map<std::string, std::string> byTag;
  for (const Entry& e : all) {
    auto [it, fresh] = byTag.emplace(e.tag, e.name);
    EXPECT_TRUE(fresh) << e.name << " and " << it->second << " share " << e.tag;
    EXPECT_GE(e.tag.size(), 4u) << e.name;
    EXPECT_LE(e.tag.size(), 10u) << e.name;
    EXPECT_FALSE(e.meaning.empty()) << e.name;
  }
  // The parsed text is what the program compiles.
  EXPECT_EQ(byTag.at("mlfbgt"), "kFrameBudgetExceeded");
  EXPECT_EQ(tags::kFrameBudgetExceeded, "mlfbgt");
}

TEST(Tags, ReadmeTableListsExactlyTheCatalogue) {
  std::set<std::string> catalogued;
  for (const Entry& e : Catalogue()) catalogued.insert(e.tag);
  std::set<std::string> listed = ReadmeTags();
  for (const std::string& t : catalogued) {
    EXPECT_TRUE(listed.count(t)) << t << " is missing from the README table";
  }
  for (const std::string& t : listed) {
    EXPECT_TRUE(catalogued.count(t))
        << "the README lists " << t << ", which the catalogue lacks";
  }
}

TEST(Tags, SourcesNameTheConstantNeverTheLetters) {
  std::vector<Entry> all = Catalogue();
  std::string alternatives;
  for (const Entry& e : all) {
    alternatives += (alternatives.empty() ? "" : "|") + e.tag;
  }
  std::regex spelled("(^|[^A-Za-z0-9_])(" + alternatives +
                     ")($|[^A-Za-z0-9_])");
  const fs::path header = kSource / "src/support/tags/tags.h";
  size_t scanned = 0;
  for (const char* dir : {"src", "tools"}) {
    for (const auto& f : fs::recursive_directory_iterator(kSource / dir)) {
      const std::string ext = f.path().extension().string();
      if (ext != ".h" && ext != ".cc") continue;
      if (f.path() == header) continue;
      ++scanned;
      std::string text = ReadAll(f.path());
      std::smatch m;
      if (std::regex_search(text, m, spelled)) {
        ADD_FAILURE() << f.path() << " spells out " << m[2]
                      << " instead of its constant";
      }
    }
  }
  EXPECT_GT(scanned, 50u);
}

TEST(Tags, TaggedIsTheHeadOfAnErrorText) {
  EXPECT_EQ(tags::Tagged(tags::kSignInFailed, "skjdfh: refused"),
            "gebdms: skjdfh: refused");
  EXPECT_EQ(tags::Tagged(tags::kSignInFailed, ""), "gebdms: ");
}

// A wrapped error keeps its kind: a caller outside still tells a refusal or
// a held file from any other failure.
TEST(Tags, WrapKeepsTheKind) {
  for (errs::Kind kind : {errs::Kind::kOther, errs::Kind::kRefused,
                          errs::Kind::kInUse, errs::Kind::kBadCredentials}) {
    errs::Error err =
        tags::Wrap(tags::kSignInFailed, errs::Error(kind, "skjdfh: refused"));
    EXPECT_EQ(err.kind(), kind);
    EXPECT_EQ(err.text(), "gebdms: skjdfh: refused");
  }
}

}  // namespace
