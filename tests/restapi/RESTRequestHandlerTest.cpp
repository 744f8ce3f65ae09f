// The handler behind a real civetweb server, driven over loopback sockets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "HttpTestSupport.h"
#include "TestResources.h"

namespace {

using boost::property_tree::ptree;
using testsupport::ApiServer;
using testsupport::BuildRequest;
using testsupport::Call;
using testsupport::Connection;
using testsupport::HttpResponse;

const char* const kForm = "Content-Type: application/x-www-form-urlencoded";
const char* const kRoot = R"([{"id":"echo"},{"id":"headers"},{"id":"json"},{"id":"result"},{"id":"throw"},{"id":"v1"}])";

// Answers OPTIONS through the handler, which knows no operation for it.
class OptionsHandler : public restapi::RESTRequestHandler {
 public:
  using RESTRequestHandler::RESTRequestHandler;
  using CivetHandler::handleOptions;
  bool handleOptions(CivetServer* server, struct mg_connection* conn) override {
    return HandleAllRequests(restapi::OPTIONS, server, conn);
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ostrel-resttest-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    served_file_ = dir_ + "/hello.txt";
    std::ofstream(served_file_) << "hello file";
    recorder_ = std::make_shared<testsupport::Recorder>();
    server_ = std::make_unique<ApiServer>(testsupport::BuildTestTree(recorder_, served_file_));
    server_->AddHandler("/opt$|/opt/**",
                        std::make_shared<OptionsHandler>("/opt/", remoteitf::Resource::Create("opt")));
  }
  void TearDown() override {
    server_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  HttpResponse Send(const std::string& raw) { return testsupport::Exchange(server_->Port(), raw); }
  HttpResponse Request(const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {}, const std::string& body = "") {
    return Send(BuildRequest(method, target, headers, body));
  }
  // The server answers a plain request normally.
  void ExpectServerHealthy() {
    HttpResponse response = Request("GET", "/api");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kRoot);
  }
  // Waits (with a hang guard) until the server has reached some point.
  static bool WaitUntil(const std::function<bool()>& reached) {
    for (int i = 0; i < 3000 && !reached(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reached();
  }
  int CountLogged(const std::string& prefix) const {
    int count = 0;
    for (const auto& message : log_.Messages()) {
      if (message.compare(0, prefix.size(), prefix) == 0) ++count;
    }
    return count;
  }
  // Waits for every request in flight, so their temporary files are settled.
  void StopServer() { server_->Stop(); }

  std::string dir_;
  std::string served_file_;
  std::shared_ptr<testsupport::Recorder> recorder_;
  testsupport::LogCapture log_;
  std::unique_ptr<ApiServer> server_;
};

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The raw answer with the value of its Date header replaced by "*".
std::string WithoutDate(std::string raw) {
  size_t start = raw.find("\r\nDate: ");
  if (start != std::string::npos) {
    start += 8;
    raw.replace(start, raw.find("\r\n", start) - start, "*");
  }
  return raw;
}

TEST_F(HandlerTest, PathsSelectNodes) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api", 200, kRoot},
      {"/api/", 200, kRoot},
      {"/api//v1/", 200, R"([{"id":"a"}])"},
      {"/api/v1/a/b", 200, "[]"},
      {"/api/v1/a//b/", 200, "[]"},
      {"/api/v1?x=1&y", 200, R"([{"id":"a"}])"},
      {"/api/%76%31", 200, R"([{"id":"a"}])"},          // decoded by the server
      {"/api/v1/a/../a/b", 200, "[]"},                   // cleaned by the server
      {"/api/v1/%2e%2e/v1", 200, R"([{"id":"a"}])"},
      {"/api/nope", 404, "Not Found"},
      {"/api/v1/nope/a", 404, "Not Found"},
      {"/api/v1/a/b/c", 404, "Not Found"},
      {"/api/API", 404, "Not Found"},
      {"/api/v1%2fa", 200, R"([{"id":"b"}])"},           // an encoded slash separates too
  };
  for (const auto& c : cases) {
    HttpResponse response = Request("GET", c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
  }
}

TEST_F(HandlerTest, PathsOutsideTheApiNeverReachTheTree) {
  // ".." above the base leaves the API pattern, so the web server answers itself.
  for (const char* target : {"/api/../etc/passwd", "/api/%2e%2e/%2e%2e/etc/passwd", "/api/v1/../../x", "/apix"}) {
    HttpResponse response = Request("GET", target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_NE(response.body, "Not Found") << target;
  }
  EXPECT_FALSE(log_.Contains("Handling request for url '/etc/passwd'"));
}

TEST_F(HandlerTest, UnknownSegmentIsLoggedAndAnswered404) {
  HttpResponse response = Request("GET", "/api/nope");
  EXPECT_EQ(WithoutDate(response.raw),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Date: *\r\nContent-Length: 9\r\n\r\nNot Found");
  EXPECT_TRUE(log_.Contains("Handling request for url '/api/nope'"));
  EXPECT_TRUE(log_.Contains("Handling request for a child."));
  EXPECT_TRUE(log_.Contains("Checking child 'nope'"));
  EXPECT_TRUE(log_.Contains("Element 'nope' not found: 'Child with id 'nope' does not exist.' in "));
  EXPECT_FALSE(log_.Contains("Executing GET"));
  Request("GET", "/api/");
  EXPECT_TRUE(log_.Contains("Handling request for docroot"));
}

TEST_F(HandlerTest, ResponseWireFormats) {
  HttpResponse data = Request("GET", "/api/v1");
  EXPECT_EQ(data.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(data.HeaderNames(), (std::vector<std::string>{"Content-Type", "Date", "Content-Length"}));
  EXPECT_EQ(data.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(data.Header("Content-Length"), std::to_string(data.body.size()));
  EXPECT_EQ(data.Header("Date").size(), restapi::HTTPDate().size());

  const std::string no_body_head = "Connection: close\r\nContent-Type: text/plain; charset=UTF-8\r\nDate: *\r\n\r\n";
  EXPECT_EQ(WithoutDate(Request("PUT", "/api/echo", {}, "x").raw), "HTTP/1.1 201 Created\r\n" + no_body_head);
  EXPECT_EQ(WithoutDate(Request("DELETE", "/api/echo").raw), "HTTP/1.1 204 No Content\r\n" + no_body_head);

  const std::string text_head = "Connection: close\r\nContent-Type: text/plain; charset=UTF-8\r\nDate: *\r\n";
  EXPECT_EQ(WithoutDate(Request("POST", "/api/echo").raw),
            "HTTP/1.1 400 Bad Request\r\n" + text_head + "Content-Length: 11\r\n\r\nBad Request");
  EXPECT_EQ(WithoutDate(Request("GET", "/api/throw/std").raw),
            "HTTP/1.1 500 Internal Server Error\r\n" + text_head + "Content-Length: 21\r\n\r\nInternal Server Error");
  EXPECT_EQ(WithoutDate(Request("OPTIONS", "/opt").raw),
            "HTTP/1.1 501 Not Implemented\r\n" + text_head + "Content-Length: 15\r\n\r\nNot Implemented");
}

TEST_F(HandlerTest, JsonRenderingKeepsStringsIntact) {
  HttpResponse response = Request("GET", "/api/json");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({"plain":"x ]","escapes":"q\"b\\s\/\b\f\n\r\t\u0001 end","utf8":")"
            "\xC3\xA4\xE2\x82\xAC"
            R"(","list":["1","  ]",""],"empty":""})");
}

TEST_F(HandlerTest, QueryStringsAreTokenisedAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=1&&b=2&c&d=x=y", R"({"a":"1","b":"2"})"},
      {"a==1", R"({"a":"1"})"},
      {"a=1&a=2", R"({"a":"2"})"},
      {"k=%41+b%zz", R"({"k":"%41+b%zz"})"},
      {"a=1;b&c=1,2", R"({"a":"1;b","c":"1,2"})"},
      {"a.b=1&a.c=2", R"({"a":{"b":"1","c":"2"}})"},
      {"e=", R"({"e":""})"},
      {"=x&y=1", R"({"y":"1"})"},
      {"&&&=&==", "[]"},
      {"%%%=%ff%fe", R"({"%%%":"%ff%fe"})"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    HttpResponse response = Request("GET", "/api/echo?" + c.first);
    EXPECT_EQ(response.status, 200) << c.first;
    EXPECT_EQ(response.body, c.second) << c.first;
  }
  std::string many;
  for (int i = 0; i < 500; ++i) many += "k" + std::to_string(i) + "=v&";
  HttpResponse response = Request("GET", "/api/echo?" + many);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find(R"("k499":"v")"), std::string::npos);
}

TEST_F(HandlerTest, HeadersReachResourcesButCredentialsStayOutOfTheLog) {
  HttpResponse response = Request("GET", "/api/echo",
                                  {"X-B: 2", "X-A: 1", "X-A: 3", "Authorization: Basic c2VjcmV0",
                                   "proxy-authorization: Basic cHJveHk=", "Cookie: session=abc123"});
  ASSERT_EQ(response.status, 200);
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].param_types, (std::vector<int>{2, 3}));
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : calls[0].headers) headers.emplace_back(header.first, header.second.data());
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Host", "127.0.0.1"},
                         {"X-B", "2"},
                         {"X-A", "1"},
                         {"X-A", "3"},
                         {"Authorization", "Basic c2VjcmV0"},
                         {"proxy-authorization", "Basic cHJveHk="},
                         {"Cookie", "session=abc123"}}));

  EXPECT_TRUE(log_.Contains("Found http header X-B : 2"));
  EXPECT_TRUE(log_.Contains("Found http header Authorization : <hidden>"));
  EXPECT_TRUE(log_.Contains("Found http header proxy-authorization : <hidden>"));
  EXPECT_TRUE(log_.Contains("Found http header Cookie : <hidden>"));
  for (const char* secret : {"c2VjcmV0", "cHJveHk=", "abc123"}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
}

TEST_F(HandlerTest, PostTakesOnlyExactFormBodies) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string json;
  };
  const Case cases[] = {
      {{kForm}, "b=2&a=9", 200, R"({"a":"9","c":"3","b":"2"})"},  // form values replace query values
      {{kForm}, "", 200, R"({"a":"1","c":"3"})"},
      {{"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"}, "b=2", 400, "Bad Request"},
      {{"Content-Type: application/json"}, R"({"b":"2"})", 400, "Bad Request"},
      {{"content-type: application/x-www-form-urlencoded"}, "b=2", 400, "Bad Request"},
      {{}, "b=2", 400, "Bad Request"},
      // Only the first Content-Type counts.
      {{"Content-Type: text/plain", kForm}, "b=2", 400, "Bad Request"},
      {{kForm, "Content-Type: text/plain"}, "b=2", 200, R"({"a":"1","c":"3","b":"2"})"},
  };
  size_t expected_calls = 0;
  for (const auto& c : cases) {
    HttpResponse response = Request("POST", "/api/echo?a=1&c=3", c.headers, c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, c.json) << c.body;
    if (c.status == 200) ++expected_calls;
    EXPECT_EQ(recorder_->Count(), expected_calls) << "operation called for a refused body";
  }
  for (const auto& call : recorder_->Calls()) {
    EXPECT_EQ(call.operation, "Set");
    EXPECT_EQ(call.param_types, (std::vector<int>{2, 3}));
  }
}

TEST_F(HandlerTest, PostFormBodyIsCutAt2047Bytes) {
  const std::string body = "a=" + std::string(3000, 'x');
  HttpResponse response = Request("POST", "/api/echo", {kForm}, body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"a":")" + std::string(2045, 'x') + R"("})");
  // A shorter body than announced ends at the client's half-close.
  Connection connection(server_->Port());
  connection.Send("POST /api/echo HTTP/1.1\r\nHost: x\r\n" + std::string(kForm) + "\r\nContent-Length: 100\r\n\r\nq=1");
  connection.ShutdownWrite();
  HttpResponse short_body = testsupport::Parse(connection.ReceiveAll());
  EXPECT_EQ(short_body.status, 200);
  EXPECT_EQ(short_body.body, R"({"q":"1"})");
  ExpectServerHealthy();
}

TEST_F(HandlerTest, PutStreamsTheBodyIntoATemporaryFile) {
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7) % 256);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string content;
  };
  const Case cases[] = {
      {"binary over several pieces", BuildRequest("PUT", "/api/echo?k=v", {}, binary), 201, binary},
      {"no body", BuildRequest("PUT", "/api/echo?k=v"), 201, ""},
      {"exactly one piece", BuildRequest("PUT", "/api/echo?k=v", {}, std::string(1024, 'p')), 201,
       std::string(1024, 'p')},
      {"body longer than announced", "PUT /api/echo?k=v HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcdefgh", 201,
       "abcd"},
      // The client stops sending (half-close) before the announced length.
      {"body shorter than announced", "PUT /api/echo?k=v HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" +
                                          std::string(1500, 's'),
       500, std::string(1500, 's')},
      {"chunked body is not taken", BuildRequest("PUT", "/api/echo?k=v", {"Transfer-Encoding: chunked"}) +
                                        "5\r\nhello\r\n0\r\n\r\n",
       201, ""},
  };
  for (const auto& c : cases) {
    HttpResponse response = Send(c.request);
    EXPECT_EQ(response.status, c.status) << c.name;
  }
  StopServer();
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    EXPECT_EQ(call.operation, "Add") << cases[i].name;
    EXPECT_EQ(call.param_types, (std::vector<int>{2, 3, 5})) << cases[i].name;
    EXPECT_EQ(call.params.get<std::string>("k", ""), "v") << cases[i].name;
    EXPECT_EQ(call.file_path.rfind("/tmp/ostrel.tmp.", 0), 0u) << call.file_path;
    EXPECT_EQ(call.file_path.size(), std::string("/tmp/ostrel.tmp.XXXXXX").size()) << call.file_path;
    EXPECT_TRUE(call.file_existed) << cases[i].name;
    EXPECT_TRUE(call.file_content == cases[i].content) << cases[i].name << ": " << call.file_content.size() << " bytes";
    EXPECT_FALSE(FileExists(call.file_path)) << cases[i].name << " left " << call.file_path;
  }
  EXPECT_TRUE(log_.Contains("PUT has file of size 5000"));
  EXPECT_TRUE(log_.Contains("Temporary file is /tmp/ostrel.tmp."));
}

TEST_F(HandlerTest, PutClientThatDisconnectsEarlyLeavesNothingBehind) {
  // Each client goes away only once the upload has begun, so the handler surely
  // sees the request: first with a reset, then with a plain close.
  int uploads = 0;
  for (bool reset : {true, false}) {
    Connection connection(server_->Port());
    connection.Send("PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                    std::string(3000, reset ? 'd' : 'e'));
    ++uploads;
    ASSERT_TRUE(WaitUntil([&] { return CountLogged("Temporary file is ") == uploads; })) << "upload never began";
    connection.Close(reset);
  }
  ExpectServerHealthy();
  StopServer();
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.file_existed);
    EXPECT_LE(call.file_content.size(), 3000u);
    EXPECT_EQ(call.file_content.find_first_not_of(call.file_content.empty() ? ' ' : call.file_content[0]),
              std::string::npos);
    EXPECT_FALSE(FileExists(call.file_path)) << call.file_path;
  }
}

TEST_F(HandlerTest, PutTemporaryFileIsRemovedWhenTheOperationThrows) {
  // The throwing nodes record nothing; the log names every temporary file.
  for (const auto& kind : testsupport::ThrowKinds()) {
    HttpResponse response = Request("PUT", "/api/throw/" + kind, {}, "payload");
    EXPECT_GE(response.status, 400) << kind;
  }
  StopServer();
  for (const auto& message : log_.Messages()) {
    const std::string prefix = "Temporary file is ";
    if (message.compare(0, prefix.size(), prefix) == 0) {
      EXPECT_FALSE(FileExists(message.substr(prefix.size()))) << message;
    }
  }
}

TEST_F(HandlerTest, DeleteAnswers204WhateverTheOutput) {
  HttpResponse response = Request("DELETE", "/api/echo?x=1");
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.HasHeader("Content-Length"));
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "Delete");
  EXPECT_EQ(calls[0].param_types, (std::vector<int>{2, 3}));
}

TEST_F(HandlerTest, OutputKindsDecideTheAnswer) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/result/none", 500, "Internal Server Error"},
      {"GET", "/api/result/nulltree", 500, "Internal Server Error"},
      {"GET", "/api/result/badfile", 500, "Internal Server Error"},
      {"GET", "/api/result/file", 200, "hello file"},
      {"POST", "/api/result/none", 500, "Internal Server Error"},
      {"POST", "/api/result/file", 500, "Internal Server Error"},  // POST answers trees only
  };
  for (const auto& c : cases) {
    HttpResponse response = Request(c.method, c.target, {kForm}, c.method == "POST" ? "a=1" : "");
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(Request("GET", "/api/result/nofile").status, 404);  // the web server's own answer
}

TEST_F(HandlerTest, ExceptionsMapToStatuses) {
  struct Case {
    std::string kind;
    int status;
    std::string body;
    std::string log;
  };
  const Case cases[] = {
      {"invalid", 400, "Bad Request", "EXCEPTION: N9remoteitf15InvalidArgumentE One or more parameters invalid or missing"},
      {"failed", 400, "Bad Request", "EXCEPTION: N9remoteitf15ExecutionFailedE Could not clear error list."},
      {"stdinvalid", 400, "Bad Request", "EXCEPTION: St16invalid_argument bad value"},
      {"notfound", 500, "Internal Server Error", "EXCEPTION: N9remoteitf8NotFoundE 'Child with id 'x' does not exist.' in "},
      {"notimpl", 500, "Internal Server Error", "EXCEPTION: N9remoteitf14NotImplementedE 'This method should not"},
      {"exists", 500, "Internal Server Error", "EXCEPTION: N9remoteitf13AlreadyExistsE 'A child with id 'x' already"},
      {"std", 500, "Internal Server Error", "EXCEPTION: St13runtime_error runtime failure"},
      {"generic", 500, "Internal Server Error", "UNKNOWN EXCEPTION"},
      {"int", 500, "Internal Server Error", "UNKNOWN EXCEPTION"},
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const auto& c : cases) {
      const std::string target = "/api/throw/" + c.kind;
      HttpResponse response = Request(method, target, {kForm}, "a=1");
      EXPECT_EQ(response.status, c.status) << method << " " << c.kind;
      EXPECT_EQ(response.body, c.body) << method << " " << c.kind;
      EXPECT_TRUE(log_.Contains(std::string(method) + " " + target + " " + c.log)) << method << " " << c.kind;
    }
  }
  ExpectServerHealthy();
}

TEST_F(HandlerTest, BadInputNeverBreaksTheServer) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<int> statuses;  // acceptable answers (0: the server just closed)
  };
  const Case cases[] = {
      {"malformed query", BuildRequest("GET", "/api/echo?%%%=&&==&=%zz&a=%00%ff"), {200}},
      {"huge header", BuildRequest("GET", "/api", {"X-Big: " + std::string(64 * 1024, 'a')}), {400, 413, 431, 0}},
      {"many headers", BuildRequest("GET", "/api", std::vector<std::string>(200, "X-Many: 1")), {200, 400, 431}},
      {"header without value", "GET /api HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n", {200, 400}},
      {"unknown method", BuildRequest("FOO", "/api"), {400, 405, 501}},
      {"method left to the web server", BuildRequest("PATCH", "/api"), {404, 405, 501}},
      {"options", BuildRequest("OPTIONS", "/api"), {200, 404, 405}},
      {"head", BuildRequest("HEAD", "/api"), {200, 404, 405}},
      {"garbage", "\x01\x02\x03\r\n\r\n", {400, 0}},
      {"no version", "GET /api\r\n\r\n", {400, 0}},
      {"invalid utf-8 in path", BuildRequest("GET", "/api/\xff\xfe"), {400, 404}},
      {"encoded invalid utf-8 in path", BuildRequest("GET", "/api/%ff%fe"), {400, 404}},
      {"encoded NUL in path", BuildRequest("GET", "/api/v1%00/x"), {200, 400, 404}},
      {"invalid utf-8 in header", BuildRequest("GET", "/api", {"X-Bin: \xff\xfe\x80"}), {200}},
      {"invalid utf-8 in form", BuildRequest("POST", "/api/echo", {kForm}, "a=\xff\xfe"), {200}},
      {"negative length", BuildRequest("PUT", "/api/echo", {"Content-Length: -5"}), {400, 411}},
      {"non-numeric length", BuildRequest("PUT", "/api/echo", {"Content-Length: abc"}), {400, 411}},
      {"enormous length", BuildRequest("PUT", "/api/echo", {"Content-Length: 99999999999999999999"}) + "abc",
       {400, 411, 413, 500}},
      {"double length", BuildRequest("PUT", "/api/echo", {"Content-Length: 3", "Content-Length: 5"}) + "abcde",
       {201, 400, 500}},
      {"very long path", BuildRequest("GET", "/api/" + std::string(12000, 'p')), {400, 404, 413, 414, 0}},
      {"deep path", BuildRequest("GET", "/api" + [] {
         std::string path;
         for (int i = 0; i < 2000; ++i) path += "/v1";
         return path;
       }()),
       {404}},
  };
  for (const auto& c : cases) {
    HttpResponse response = Send(c.request);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), response.status), c.statuses.end())
        << c.name << ": " << response.status_line;
    ExpectServerHealthy();
  }
}

TEST_F(HandlerTest, ClientThatStopsSendingTimesOutWithoutHangingTheServer) {
  // A short read timeout keeps the test quick; the answer itself does not depend on it.
  ApiServer server(testsupport::BuildTestTree(recorder_, served_file_), {"request_timeout_ms", "300"});
  Connection stalled(server.Port());
  stalled.Send("PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  HttpResponse healthy = testsupport::Exchange(server.Port(), BuildRequest("GET", "/api"));
  EXPECT_EQ(healthy.status, 200);  // other workers serve meanwhile
  HttpResponse response = testsupport::Parse(stalled.ReceiveAll());
  EXPECT_EQ(response.status, 500);
  server.Stop();
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file_content, "abc");
  EXPECT_FALSE(FileExists(calls[0].file_path));
}

}  // namespace
