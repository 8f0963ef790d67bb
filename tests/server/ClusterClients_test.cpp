// The cluster id of a client and its place in the client's JSON text.
#include "server/ClusterClients.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ClusterClients, TheClusterIdIsAddedLastAndTheTextStaysAClientRecord) {
  TClient client;
  client.FIPAddress = "10.0.0.5";
  client.FPort = "50112";
  client.FIsWebSocket = true;
  const std::string id = ClusterClientId(ClientKey("10.0.0.5", 50112), "app\"2");
  EXPECT_EQ(id, "1000550112@app\"2");
  const std::string text = WithClientId(client.ToJSON(false), id);
  EXPECT_TRUE(text.ends_with(R"(,"FClientID":"1000550112@app\"2"})")) << text;
  EXPECT_EQ(text.substr(0, text.rfind(",\"FClientID\"")) + "}", client.ToJSON(false));
  const TClient back = TClient::FromJSON(text);
  EXPECT_EQ(back.FPort, "50112");
  EXPECT_TRUE(back.FIsWebSocket);
  EXPECT_EQ(WithClientId("{}", "k@i"), "{\"FClientID\":\"k@i\"}");
  EXPECT_EQ(WithClientId("", "k@i"), "");
}

}  // namespace
}  // namespace tessel
