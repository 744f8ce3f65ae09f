// Several requests inside the handler at the same time, each with its own
// parameters, result and temporary file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "HttpTestSupport.h"
#include "TestResources.h"

namespace {

using remoteitf::CallParameter;
using testsupport::BuildRequest;
using testsupport::HttpResponse;

// Holds every GET until `expected` of them are inside the handler together.
class Gate {
 public:
  // The gate opens at the expected number of arrivals and stays open, because arrivals are never
  // subtracted. Gate(1) therefore lets every caller through at once.
  explicit Gate(size_t expected) : expected_(expected) {}
  // False when the others never came (hang guard).
  bool Pass() {
    // One mutex guards the counter and the wait. wait_for releases it while sleeping, otherwise
    // the second arrival could not get in to be counted.
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    // All waiters have to be woken, since the last arrival lets every one of them go; those woken
    // by an earlier arrival find the count too low and sleep on.
    all_arrived_.notify_all();
    // Returns the condition's value at the end, so it is false only if the count is still too low
    // after 30 seconds. The predicate also covers spurious wakeups and a gate that is already
    // open.
    return all_arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  size_t arrived_ = 0;
  const size_t expected_;
};

// Kept below the 16 worker threads the servers here are given, because each client waiting at the
// gate occupies a worker. With fewer workers than clients the gate could not fill.
constexpr size_t kClients = 8;

// Adds a "gate" resource to the common test tree. Its first operation, the one GET reaches, waits
// at the gate; the other three are not implemented. The lambda holds the gate by shared_ptr, so it
// lives as long as the resource does.
std::shared_ptr<testsupport::ApiServer> StartServer(std::shared_ptr<testsupport::Recorder> recorder,
                                                    std::shared_ptr<Gate> gate) {
  auto root = testsupport::BuildTestTree(recorder, "/nonexistent");
  root->AddChild(remoteitf::Redirector::Create(
      "gate",
      [gate](const std::vector<CallParameter>& params, CallParameter* p_out) {
        auto tree = remoteitf::PrepareTreeResult(p_out);
        // The id is written before the wait and the second entry after it, so every request has a
        // half-built result while the others are running. A result shared between requests would
        // show up as a wrong id.
        tree->put("id", remoteitf::FindRequestParameters(params)->get<std::string>("id"));
        tree->put("together", gate->Pass() ? "yes" : "no");
      },
      remoteitf::NotImplementedOperation, remoteitf::NotImplementedOperation, remoteitf::NotImplementedOperation));
  return std::make_shared<testsupport::ApiServer>(root, std::vector<std::string>{"num_threads", "16"});
}

TEST(ConcurrencyTest, RequestsAreHandledSideBySide) {
  auto recorder = std::make_shared<testsupport::Recorder>();
  auto gate = std::make_shared<Gate>(kClients);
  auto server = StartServer(recorder, gate);

  // Sized before the threads start: each client writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<HttpResponse> responses(kClients);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] {
      responses[i] = testsupport::Exchange(server->Port(), BuildRequest("GET", "/api/gate?id=" + std::to_string(i)));
    });
  }
  // All clients must be joined before their responses are read.
  for (auto& client : clients) client.join();
  for (size_t i = 0; i < kClients; ++i) {
    EXPECT_EQ(responses[i].status, 200);
    // Client 3 must get exactly {"id":"3","together":"yes"}: its own id, and proof that all eight
    // were inside together.
    EXPECT_EQ(responses[i].body, R"({"id":")" + std::to_string(i) + R"(","together":"yes"})");
  }
}

// Eight clients each run fifteen rounds of uploads, form posts, reads and failing requests. Each
// answer is checked at once, the uploads as the resource saw them at the end.
TEST(ConcurrencyTest, MixedLoadKeepsRequestsApart) {
  auto recorder = std::make_shared<testsupport::Recorder>();
  auto server = StartServer(recorder, std::make_shared<Gate>(1));
  testsupport::LogCapture log;
  constexpr int kRounds = 15;

  // Each client has its own list, so the threads can note failures without a lock; the main thread
  // reports them after the joins.
  std::vector<std::string> failures[kClients];
  std::vector<std::thread> clients;
  for (size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failures[c].push_back(what);
      };
      for (int round = 0; round < kRounds; ++round) {
        // Unique per client and round, for instance "3-7", so that a value from another request is
        // recognised.
        const std::string tag = std::to_string(c) + "-" + std::to_string(round);
        // The body is 3000 copies of the client's letter followed by the tag; client 3 sends
        // "ddd..." and then "3-7". Mixed uploads would differ in letter, length or ending.
        HttpResponse put = testsupport::Exchange(
            server->Port(), BuildRequest("PUT", "/api/echo?tag=" + tag, {}, std::string(3000, 'a' + c) + tag));
        expect(put.status == 201, "PUT " + tag + ": " + put.status_line);
        // The query says tag=q and the form body gives the real tag. The expected answer holds the
        // body's value, so the form wins over the query.
        HttpResponse post = testsupport::Exchange(
            server->Port(), BuildRequest("POST", "/api/echo?tag=q", {"Content-Type: application/x-www-form-urlencoded"},
                                         "tag=" + tag));
        expect(post.body == R"({"tag":")" + tag + R"("})", "POST " + tag + ": " + post.body);
        HttpResponse json = testsupport::Exchange(server->Port(), BuildRequest("GET", "/api/json"));
        expect(json.status == 200 && json.body.find(R"("plain":"x ]")") != std::string::npos, "GET json " + tag);
        HttpResponse missing = testsupport::Exchange(server->Port(), BuildRequest("GET", "/api/v1/" + tag));
        expect(missing.status == 404, "GET missing " + tag + ": " + missing.status_line);
        HttpResponse thrown = testsupport::Exchange(server->Port(), BuildRequest("DELETE", "/api/throw/failed"));
        expect(thrown.status == 400, "DELETE throw " + tag + ": " + thrown.status_line);
      }
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& list : failures) {
    for (const auto& failure : list) ADD_FAILURE() << failure;
  }

  // Stopped before the records are read, so that no request is still adding to them.
  server->Stop();
  size_t uploads = 0;
  for (const auto& call : recorder->Calls()) {
    if (call.operation != "Add") continue;
    ++uploads;
    const std::string tag = call.params.get<std::string>("tag");
    // Recovers the client's letter from the tag: "3-7" gives 3 and so 'd'.
    const char fill = static_cast<char>('a' + std::stoi(tag.substr(0, tag.find('-'))));
    EXPECT_EQ(call.file_content, std::string(3000, fill) + tag);
    // The temporary file must be gone once its request is over, which is why the comparison above
    // uses the content kept in the record and not the file.
    EXPECT_NE(::access(call.file_path.c_str(), F_OK), 0) << call.file_path;
  }
  // 8 clients times 15 rounds make 120 uploads; a lost or doubled one would otherwise go
  // unnoticed.
  EXPECT_EQ(uploads, kClients * kRounds);
}

// civetweb's own answers (static files, its error pages) take their Date and
// Last-Modified headers from gmtime(); answered by several workers at once, they must
// not share its result (ThreadSanitizer reports it when they do).
TEST(ConcurrencyTest, CivetwebsOwnAnswersAreDatedSideBySide) {
  char dir[] = "/tmp/ostrel-concurrency-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  std::ofstream(root + "/app.js") << "let x = 1;";
  {
    // The inner block ends the server's life before its document root is deleted.
    testsupport::ApiServer server(testsupport::BuildTestTree(std::make_shared<testsupport::Recorder>(), "/nonexistent"),
                                  {"num_threads", "16", "document_root", root});
    constexpr int kRounds = 10;
    std::vector<std::string> failures[kClients];
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int round = 0; round < kRounds; ++round) {
          // One path exists and the other does not, so file answers and error pages are produced
          // at the same time.
          for (const char* path : {"/app.js", "/missing.js"}) {
            const HttpResponse answer = testsupport::Exchange(server.Port(), BuildRequest("GET", path));
            // The full form has 29 characters, with " GMT" starting at index 25. The length is
            // tested before the compare, because std::string::compare throws when the start lies
            // beyond the end.
            const std::string date = answer.Header("Date");
            // "Mon, 04 Jan 2027 07:30:00 GMT"
            if ((answer.status != 200 && answer.status != 404) || date.size() != 29 ||
                date.compare(25, 4, " GMT") != 0) {
              failures[c].push_back(std::string(path) + ": " + answer.status_line + ", Date: " + date);
            }
          }
        }
      });
    }
    for (auto& client : clients) client.join();
    for (const auto& list : failures) {
      for (const auto& failure : list) ADD_FAILURE() << failure;
    }
  }
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
