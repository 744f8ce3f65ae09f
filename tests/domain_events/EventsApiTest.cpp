// The REST nodes of the events and the alarms behind a real server: the answers,
// the query's fields, the acknowledgement and who may send it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "HttpTestSupport.h"
#include "domain/events/EventCenter.h"
#include "domain/events/EventsApi.h"
#include "remoteitf/Resource.h"

namespace {

using domain::EventCenter;
using testsupport::BuildRequest;
using testsupport::HttpResponse;

// read_json throws on text that is not JSON, so a malformed answer fails the calling test. The
// tree keeps each value as text, which is why numbers and booleans are compared below as "3" or
// "true".
boost::property_tree::ptree Json(const std::string& text) {
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

class EventsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ostrel-eventsapi-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    EventCenter::Settings settings;
    settings.dir = dir_;
    center_ = std::make_shared<EventCenter>(io_, settings, nullptr);
    ASSERT_TRUE(center_->Start());
    root_ = remoteitf::Resource::Create("api");
    v1_ = root_->CreateChild("v1");
    // The one child that the listing of /api/v1 shows; the first test expects it alone even though
    // the event nodes are added beside it.
    v1_->CreateChild("devicemanager");
    domain::EventsApi::AddTo(*v1_, center_);
    server_ = std::make_unique<testsupport::ApiServer>(root_);
  }
  // The server stops before the centre its nodes answer from, and the directory is removed only
  // after the centre has stopped.
  void TearDown() override {
    server_->Stop();
    center_->Stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  HttpResponse Get(const std::string& target, std::vector<std::string> headers = {}) {
    return testsupport::Exchange(server_->Port(), BuildRequest("GET", target, headers));
  }
  HttpResponse Acknowledge(const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return testsupport::Exchange(server_->Port(),
                                 BuildRequest("POST", "/api/v1/alarms/ops/acknowledge", headers, body));
  }

  // Declared first, so destroyed last: the centre is built on it and must not outlive it.
  boost::asio::io_service io_;
  std::string dir_;
  std::shared_ptr<EventCenter> center_;
  remoteitf::Resource::Ptr root_;
  remoteitf::Resource::Ptr v1_;
  std::unique_ptr<testsupport::ApiServer> server_;
};

TEST_F(EventsApiTest, EventsComeNewestFirstAsJsonOrCsvAndTheListingStaysAsItWas) {
  // A fresh centre numbers its events from 1, so these get 1, 2 and 3. Newest first they come back
  // as device_back, settings_changed, device_lost, and last_seq is 3.
  center_->DeviceLost("5", 30);
  center_->SettingsChanged("eth0: ip=10.0.0.5, subnet_mask=255.0.0.0", "admin");
  center_->DeviceBack("5");

  const HttpResponse json = Get("/api/v1/events");
  ASSERT_EQ(json.status, 200);
  EXPECT_NE(json.Header("Content-Type").find("application/json"), std::string::npos);
  const auto tree = Json(json.body);
  EXPECT_EQ(tree.get<std::string>("last_seq"), "3");
  std::vector<std::string> kinds;
  for (const auto& event : tree.get_child("events")) kinds.push_back(event.second.get<std::string>("kind"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"device_back", "settings_changed", "device_lost"}));
  const auto& lost = std::prev(tree.get_child("events").end())->second;
  EXPECT_EQ(lost.get<std::string>("text"), "Device 5 lost: no alive message for 30 s");
  EXPECT_EQ(lost.get<std::string>("time").size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  // The parsed tree no longer tells 1 from "1", so the raw body is searched.
  EXPECT_NE(json.body.find("\"seq\":1,"), std::string::npos) << "numbers, not strings";

  // Each entry holds the target and then its header lines: the first asks for CSV by the query,
  // the second by the Accept header. What follows the target, nothing for the first, goes to Get
  // as headers.
  for (const std::vector<std::string>& ask : {std::vector<std::string>{"/api/v1/events?format=csv"},
                                              std::vector<std::string>{"/api/v1/events", "Accept: text/csv"}}) {
    SCOPED_TRACE(ask[0]);
    const HttpResponse csv = Get(ask[0], std::vector<std::string>(ask.begin() + 1, ask.end()));
    ASSERT_EQ(csv.status, 200);
    EXPECT_NE(csv.Header("Content-Type").find("text/csv"), std::string::npos);
    EXPECT_EQ(csv.body.substr(0, csv.body.find('\n')), "seq,time,kind,device,cloop,flag,user,text");
    // The search text starts at the comma before the kind, since the time differs from run to run.
    // Device, cloop and flag are empty, which gives the four commas before admin, and the text is
    // quoted because it contains a comma.
    const char* const record =
        ",settings_changed,,,,admin,\"Settings changed: eth0: ip=10.0.0.5, subnet_mask=255.0.0.0\"\n";
    EXPECT_NE(csv.body.find(record), std::string::npos) << csv.body;
  }
  // The new nodes are reached, not listed.
  EXPECT_EQ(Get("/api/v1").body, "[{\"id\":\"devicemanager\"}]");
}

TEST_F(EventsApiTest, QueriesSelectAndBadOnesAreRefused) {
  // The events get the numbers 1 to 5, so after=3 leaves 4 and 5 while after=5 leaves none. A
  // since of 4000000000 seconds lies in the year 2096 and gives an empty list, not an error.
  for (int i = 0; i < 5; ++i) center_->DeviceDiscovered(std::to_string(i));
  struct Case {
    const char* query;
    int status;
    std::size_t events;
  } cases[] = {
      {"", 200, 5},
      {"?limit=2", 200, 2},
      {"?after=3", 200, 2},
      {"?after=5", 200, 0},
      {"?since=0", 200, 5},
      {"?since=4000000000", 200, 0},
      {"?since=2000-01-01%2000:00:00", 200, 5},
      {"?since=2000-01-01T00:00:00", 200, 5},
      {"?limit=0", 400, 0},
      {"?limit=1001", 400, 0},
      {"?limit=ten", 400, 0},
      {"?after=-1", 400, 0},
      {"?since=yesterday", 400, 0},
      {"?since=2000-13-01%2000:00:00", 400, 0},
      {"?format=xml", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse response = Get(std::string("/api/v1/events") + c.query);
    ASSERT_EQ(response.status, c.status) << response.body;
    if (c.status == 200) {
      EXPECT_EQ(Json(response.body).get_child("events").size(), c.events);
    }
  }
}

TEST_F(EventsApiTest, AlarmsAreAcknowledgedOneOrAllAndOnlyFromTheBoxsOwnPages) {
  center_->DeviceLost("5", 30);
  center_->ErrorStored("7", 3);
  const auto alarms = Json(Get("/api/v1/alarms").body);
  ASSERT_EQ(alarms.get_child("alarms").size(), 2u);
  const auto& newest = alarms.get_child("alarms").begin()->second;
  EXPECT_EQ(newest.get<std::string>("active"), "true");
  // An alarm not yet acknowledged shows an empty text here, while the centre itself holds 0 for
  // it, which the last loop relies on.
  EXPECT_EQ(newest.get<std::string>("acknowledged"), "");

  // The cases share one centre and run in order: the first four are refused and must leave both
  // alarms open, "one" then acknowledges device 5, so "all that are left" counts 1 and not 2. A
  // null answer means the body is not compared.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    const char* answer;
  } cases[] = {
      {"cross-site", "id=all", {"Sec-Fetch-Site: cross-site"}, 403, nullptr},
      {"foreign origin", "id=all", {"Origin: http://evil.example"}, 403, nullptr},
      {"no id", "", {}, 400, nullptr},
      {"unknown id", "id=device_lost/9", {}, 404, nullptr},
      {"one", "id=device_lost/5", {"Sec-Fetch-Site: same-origin"}, 200, "{\"acknowledged\":1}"},
      {"all that are left", "id=all", {}, 200, "{\"acknowledged\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = Acknowledge(c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(response.body, c.answer);
    }
  }
  for (const auto& alarm : center_->Alarms()) {
    EXPECT_NE(alarm.acknowledged, 0) << alarm.Id();
  }
}

}  // namespace
