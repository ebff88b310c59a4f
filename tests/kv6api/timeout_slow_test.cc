// The default request time-out of a session, in real time (about 10 s).
#include <gtest/gtest.h>

#include "test_server.h"

namespace kv6api {
namespace {

class DefaultTimeoutTest : public kv6api_test::ServerTest {};

TEST_F(DefaultTimeoutTest, ReplyLaterThanTenSecondsIsAbandoned) {
  StartServer(kv6api_test::BasicConfig());
  server_->AddFault(refserver::Fault::Delay("", 1, std::chrono::seconds(12)));
  auto s = kv6api::NewSession(false, "127.0.0.1", std::to_string(port_), "");
  auto [doc, err] = s->Call(Request("SS_GetCurrentAuthStepDoc"));
  ASSERT_TRUE(err);
  // libcurl names the time it waited: "... timed out after N milliseconds".
  size_t after = err.text().find("timed out after ");
  ASSERT_NE(after, std::string::npos) << err.text();
  EXPECT_GE(std::stol(err.text().substr(after + 16)), 10000) << err.text();
  EXPECT_TRUE(doc->empty());
}

}  // namespace
}  // namespace kv6api
