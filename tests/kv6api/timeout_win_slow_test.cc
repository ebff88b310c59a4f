// The default request time-out of a session on Windows, in real time (about
// 10 s): a server that accepts and never answers.
#include <gtest/gtest.h>

#include <string>

#include "body_server.h"
#include "kv6api/session.h"

namespace kv6api {
namespace {

TEST(WinDefaultTimeoutTest, ReplyLaterThanTenSecondsIsAbandoned) {
  kv6api_test::BodyServer server(kv6api_test::BodyServer::kSilent);
  auto s = NewSession(false, "127.0.0.1", std::to_string(server.port()), "");
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  auto [doc, err] = s->Call(pl);
  ASSERT_TRUE(err);
  size_t after = err.text().find("timed out after ");
  ASSERT_NE(after, std::string::npos) << err.text();
  EXPECT_GE(std::stol(err.text().substr(after + 16)), 10000) << err.text();
  EXPECT_TRUE(doc->empty());
}

}  // namespace
}  // namespace kv6api
