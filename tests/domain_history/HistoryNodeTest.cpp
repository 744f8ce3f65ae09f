/*
 * Asks the recorder's history nodes the way a remote call would, with headers and request
 * parameters as property trees, and compares the whole JSON or CSV answer. The constructor starts
 * a recorder and tells it two samples through Tell; Get then looks up the node of a loop, or of
 * the whole device for an empty loop, and Json unpacks its text. Times are local times counted as
 * if they were UTC; Text turns them into the node's notation and Epoch into real UTC seconds. The
 * samples share one minute, so the same pair serves for single values and for minute aggregates.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "HistoryTestSupport.h"
#include "domain/history/HistoryRecorder.h"
#include "remoteitf/Document.h"
#include "remoteitf/Exceptions.h"
#include "util/Util.h"

namespace {

namespace pt = boost::posix_time;
using boost::property_tree::ptree;
using remoteitf::CallParameter;

// Seconds since 1970 in UTC of a local time taken literally.
std::string Epoch(int64_t local_seconds) {
  // gmtime_r splits the number into clock fields without any zone, and mktime reads those fields
  // as local time. In a zone one hour ahead of UTC, 43200 (12:00) becomes 39600.
  const auto literal = static_cast<std::time_t>(local_seconds);
  std::tm fields{};
  gmtime_r(&literal, &fields);
  // gmtime_r leaves 0 here, which would put summer times an hour off; -1 lets mktime find out
  // whether daylight saving applies.
  fields.tm_isdst = -1;
  return std::to_string(static_cast<long long>(std::mktime(&fields)));
}

std::string Text(int64_t seconds) {
  char buffer[util::kPTimeTextSize];
  return std::string(util::FormatPTime(pt::from_time_t(static_cast<std::time_t>(seconds)), false, buffer));
}

// A recorder whose samples all stay unwritten (the flush is an hour away), with
// device 1's loop 0 told two quick infos ten minutes ago, 5 s apart.
class HistoryNodeTest : public ::testing::Test {
 protected:
  HistoryNodeTest() {
    domain::HistoryRecorder::Settings settings;
    settings.path = dir.File("history.db");
    settings.flush = std::chrono::hours(1);
    recorder = std::make_shared<domain::HistoryRecorder>(settings);
    // A constructor cannot use ASSERT_TRUE, which returns from the function.
    EXPECT_TRUE(recorder->Start());
    const int64_t now = util::PTimeToTimeT(util::LocalTimeNow());
    // A full minute, so that t0 and t0 + 5 fall into the same one.
    t0 = now - now % 60 - 600;
    // The first number is RTemp in tenths, the second SollTemp in half degrees: 215 and 44 come
    // out as 21.5 and 22. The true in the next record sets RTemp_Err.
    Tell("0", t0, historytest::Record(215, 44));
    Tell("0", t0 + 5, historytest::Record(-5, 45, true));
  }

  void Tell(const std::string& loop, int64_t time, const domain::QuendoQuickInfoMessage::QuickInfo& record) {
    // The loop goes in twice, as a number in the message and as text in the call, so it has to be
    // numeric here.
    domain::QuendoQuickInfoMessage message(record, 1, static_cast<unsigned char>(std::stoi(loop)));
    message.SetTimestamp(pt::from_time_t(static_cast<std::time_t>(time)));
    recorder->OnQuickInfo("1", loop, message, true);
  }

  CallParameter Get(const std::string& loop, const std::map<std::string, std::string>& query,
                    const std::string& accept = "") {
    auto fields = std::make_shared<ptree>();
    for (const auto& field : query) {
      fields->put(field.first, field.second);
    }
    auto headers = std::make_shared<ptree>();
    if (!accept.empty()) {
      headers->put("Accept", accept);
    }
    const std::vector<CallParameter> params = {{CallParameter::HTTP_HEADERS, headers},
                                               {CallParameter::REQUEST_PARAMETERS, fields}};
    CallParameter out;
    // The node is used without a check, so loop must be one that Node accepts.
    recorder->Node("1", loop)->Get(params, &out);
    return out;
  }

  std::string Json(const std::string& loop, const std::map<std::string, std::string>& query) {
    const CallParameter out = Get(loop, query);
    EXPECT_EQ(CallParameter::JSON_TEXT, out.type);
    // Throws when the answer is not text, which ends the test even though the check above lets it
    // go on.
    return boost::any_cast<std::string>(out.data);
  }

  historytest::TempDir dir;
  std::shared_ptr<domain::HistoryRecorder> recorder;
  int64_t t0 = 0;
};

TEST_F(HistoryNodeTest, AnswersEveryPolledValueAsJsonAndCsv) {
  const std::string point0 = "{\"time\":\"" + Text(t0) +
                             "\",\"RTemp\":21.5,\"DTemp\":null,\"SollTemp\":22,\"SV_Out\":100,\"DV_Out\":12,"
                             "\"HG_Out\":null,\"faults\":[]}";
  const std::string point1 = "{\"time\":\"" + Text(t0 + 5) +
                             "\",\"RTemp\":-0.5,\"DTemp\":null,\"SollTemp\":22.5,\"SV_Out\":100,\"DV_Out\":12,"
                             "\"HG_Out\":null,\"faults\":[\"RTemp_Err\"]}";
  // Local time with a "T", and seconds since 1970 (UTC; the test runs in the box's zone).
  EXPECT_EQ("{\"device\":\"1\",\"cloop\":\"0\",\"from\":\"" + Text(t0) + "\",\"to\":\"" + Text(t0 + 10) +
                "\",\"resolution_s\":5,\"points\":[" + point0 + "," + point1 + "]}",
            Json("0", {{"from", Text(t0).replace(10, 1, "T")}, {"to", Text(t0 + 10)}}));
  // The same range in both notations has to give the same answer, its from and to included.
  EXPECT_EQ(Json("0", {{"from", Text(t0)}, {"to", Text(t0 + 10)}}),
            Json("0", {{"from", Epoch(t0)}, {"to", Epoch(t0 + 10)}}));
  // An empty loop asks for the whole device: the points move into a list of loops. The range ends
  // at +4, one second before the second sample.
  EXPECT_EQ("{\"device\":\"1\",\"from\":\"" + Text(t0) + "\",\"to\":\"" + Text(t0 + 4) +
                "\",\"resolution_s\":5,\"cloops\":[{\"cloop\":\"0\",\"points\":[" + point0 + "]}]}",
            Json("", {{"from", Text(t0)}, {"to", Text(t0 + 4)}}));

  // A value without a reading is an empty field, and the cloop column is there even when one loop
  // was asked for.
  const std::string csv = "time,cloop,RTemp,DTemp,SollTemp,SV_Out,DV_Out,HG_Out,faults\n" + Text(t0) +
                          ",0,21.5,,22,100,12,,\n" + Text(t0 + 5) + ",0,-0.5,,22.5,100,12,,RTemp_Err\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> query;
    std::string accept;
  };
  // Two ways to ask for CSV: by parameter, or by a header in which text/csv is neither first nor
  // of full weight.
  const Case cases[] = {
      {"format=csv", {{"from", Text(t0)}, {"to", Text(t0 + 10)}, {"format", "csv"}}, ""},
      {"Accept", {{"from", Text(t0)}, {"to", Text(t0 + 10)}}, "text/html, text/csv;q=0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CallParameter out = Get("0", c.query, c.accept);
    ASSERT_EQ(CallParameter::DOCUMENT, out.type);
    // A reference into out, so out has to outlive it.
    const auto& document = boost::any_cast<const remoteitf::Document&>(out.data);
    EXPECT_EQ("text/csv; charset=UTF-8", document.content_type);
    EXPECT_EQ("device1-cloop0-history.csv", document.file_name);
    EXPECT_EQ(csv, document.body);
  }
}

TEST_F(HistoryNodeTest, AnswersMinutesForALongerRangeClippedToSevenDays) {
  // Both samples in one aggregate: (21.5 - 0.5) / 2 is 10.5 and (22 + 22.5) / 2 is 22.25. The
  // fault of the second sample marks the whole minute.
  const std::string minute = "{\"time\":\"" + Text(t0) +
                             "\",\"RTemp\":{\"min\":-0.5,\"avg\":10.5,\"max\":21.5},\"DTemp\":null,"
                             "\"SollTemp\":{\"min\":22,\"avg\":22.25,\"max\":22.5},"
                             "\"SV_Out\":{\"min\":100,\"avg\":100,\"max\":100},"
                             "\"DV_Out\":{\"min\":12,\"avg\":12,\"max\":12},\"HG_Out\":null,\"faults\":[\"RTemp_Err\"]}";
  EXPECT_EQ("{\"device\":\"1\",\"cloop\":\"0\",\"from\":\"" + Text(t0 - 3 * 3600) + "\",\"to\":\"" + Text(t0 + 10) +
                "\",\"resolution_s\":60,\"points\":[" + minute + "]}",
            Json("0", {{"from", Text(t0 - 3 * 3600)}, {"to", Text(t0 + 10)}}));

  // Seven days are 10080 minutes. The one holding the end, t0, counts as the last, so the first
  // starts 10079 minutes before it.
  std::istringstream clipped(Json("0", {{"from", Text(t0 - 30 * 86400)}, {"to", Text(t0 + 10)}}));
  ptree answer;
  boost::property_tree::read_json(clipped, answer);
  EXPECT_EQ(Text(t0 - 10079 * 60), answer.get<std::string>("from"));
  EXPECT_EQ(1u, answer.get_child("points").size());

  // No "to" here: the node has to choose an end that still takes in the samples.
  const CallParameter csv = Get("", {{"from", Text(t0 - 3 * 3600)}, {"format", "csv"}});
  const auto& document = boost::any_cast<const remoteitf::Document&>(csv.data);
  EXPECT_EQ("device1-history.csv", document.file_name);
  EXPECT_EQ("time,cloop,RTemp_min,RTemp_avg,RTemp_max,DTemp_min,DTemp_avg,DTemp_max,SollTemp_min,SollTemp_avg,"
            "SollTemp_max,SV_Out_min,SV_Out_avg,SV_Out_max,DV_Out_min,DV_Out_avg,DV_Out_max,HG_Out_min,HG_Out_avg,"
            "HG_Out_max,faults\n" +
                Text(t0) + ",0,-0.5,10.5,21.5,,,,22,22.25,22.5,100,100,100,12,12,12,,,,RTemp_Err\n",
            document.body);
}

TEST_F(HistoryNodeTest, RefusesWhatItCannotRead) {
  // Text that is no time, a time with impossible fields, a range that ends a second before it
  // starts, and an unknown format.
  const std::map<std::string, std::string> refused[] = {
      {{"from", "yesterday"}},
      {{"to", "2027-13-45 99:00:00"}},
      {{"from", Text(t0 + 1)}, {"to", Text(t0)}},
      {{"format", "xml"}},
  };
  for (const auto& query : refused) {
    SCOPED_TRACE(query.begin()->second);
    EXPECT_THROW(Get("0", query), remoteitf::InvalidArgument);
  }
  // No node for what cannot be a loop; a loop node that does not exist is the walk's 404.
  EXPECT_EQ(nullptr, recorder->Node("1", "4"));
  // A device that is not a number has no node either.
  EXPECT_EQ(nullptr, recorder->Node("x", "0"));
}

TEST_F(HistoryNodeTest, KeepsTheLoopsAcrossARestartForTheirLastKnownValues) {
  Tell("1", t0 + 7, historytest::Record(300));
  // The timed flush is an hour away, so it is Stop that has to bring the unwritten samples across
  // the restart.
  recorder->Stop();
  recorder->Start();
  const std::vector<domain::ILoopHistory::LastKnownLoop> known = recorder->LastKnown("1");
  ASSERT_EQ(2u, known.size());
  EXPECT_EQ(0u, known[0].loop);
  // The later of the loop's two samples counts, the one at t0 + 5, although it carries a fault.
  EXPECT_EQ(-5, known[0].record.RTempTenths());
  EXPECT_EQ(pt::from_time_t(static_cast<std::time_t>(t0 + 5)), known[0].stamp);
  EXPECT_EQ(1u, known[1].loop);
  EXPECT_TRUE(recorder->LastKnown("2").empty());
  // Both samples of loop 0 survive, not just the last one.
  EXPECT_EQ(2u, recorder->Samples(domain::HistoryStore::Key(1, 0), t0, t0 + 10).size());
}

}  // namespace
