// The handler behind a real civetweb server, driven over loopback sockets.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "Gunzip.h"
#include "HttpTestSupport.h"
#include "TestResources.h"
#include "restapi/RequestPath.h"
#include "restapi/Responses.h"

namespace {

using boost::property_tree::ptree;
using testsupport::ApiServer;
using testsupport::BuildRequest;
using testsupport::Call;
using testsupport::Connection;
using testsupport::HttpResponse;

// The one Content-Type line the POST tests get answers for. The value is matched as a whole: the
// same type with "; charset=UTF-8" behind it is answered 400.
const char* const kForm = "Content-Type: application/x-www-form-urlencoded";
// The listing of the root node, byte for byte as /api answers it. ExpectServerHealthy compares
// against it, so a child added to or removed from the test tree has to be changed here too, at its
// place in the order served.
const char* const kRoot = R"([{"id":"echo"},{"id":"headers"},{"id":"json"},{"id":"limited"},{"id":"result"},{"id":"throw"},{"id":"v1"}])";

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Answers OPTIONS through the handler, which knows no operation for it.
class OptionsHandler : public restapi::RESTRequestHandler {
 public:
  using RESTRequestHandler::RESTRequestHandler;
  using CivetHandler::handleOptions;
  bool handleOptions(CivetServer* server, struct mg_connection* conn) override {
    // Sends OPTIONS into HandleAllRequests, where no operation matches it and the answer is the
    // 501 that ResponseWireFormats expects.
    return HandleAllRequests(restapi::OPTIONS, server, conn);
  }
};

// Answers GET through the general response writer, with the headers the path names.
class GeneralWriterHandler : public restapi::RESTRequestHandler {
 public:
  // The base class wants a path and a root node, but handleGet below answers without looking at
  // the tree.
  GeneralWriterHandler() : RESTRequestHandler("/raw/", remoteitf::Resource::Create("raw")) {}
  bool handleGet(CivetServer* /*server*/, struct mg_connection* conn) override {
    const std::string uri = mg_get_request_info(conn)->local_uri;
    if (uri == "/raw/given") {
      // The headers are passed out of alphabetical order, X-B before A, so a writer that did not
      // sort them would be noticed.
      SendResponse(conn, 200, {{"X-B", "2"}, {"Date", "given"}, {"Content-Length", "4"}, {"A", "1"}}, "body");
    } else if (uri == "/raw/empty") {
      // 299 has no phrase of its own, so the status line falls back to that of its class,
      // "Success".
      SendResponse(conn, 299, {}, "");
    } else {
      SendResponse(conn, 202, {{"X-B", "2"}, {"A", "1"}}, "body");
    }
    return true;
  }
};

// Gives a test its own directory, recorder and server. log_ is a member and so captures before
// SetUp starts the server; server_ is declared last and reset in TearDown, so no request is still
// running when the log capture and the recorder go.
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
    server_->AddHandler("/raw/**", std::make_shared<GeneralWriterHandler>());
  }
  void TearDown() override {
    // The server goes first, as it may still be reading the file it serves from this directory.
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
    // At most 3000 waits of 10 ms, about 30 seconds. The condition is asked once more after the
    // loop, so one that comes true during the last wait still counts.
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
  // Every temporary file the log names is gone (call after StopServer).
  void ExpectTemporaryFilesRemoved() const {
    // Has to match the wording the handler logs; the rest of such a message is taken as the path.
    // If the wording changed, no message would be picked out and nothing checked.
    const std::string prefix = "Temporary file is ";
    for (const auto& message : log_.Messages()) {
      if (message.compare(0, prefix.size(), prefix) == 0) {
        EXPECT_FALSE(FileExists(message.substr(prefix.size()))) << message;
      }
    }
  }

  std::string dir_;
  std::string served_file_;
  std::shared_ptr<testsupport::Recorder> recorder_;
  testsupport::LogCapture log_;
  std::unique_ptr<ApiServer> server_;
};

// The raw answer with the value of its Date header replaced by "*".
std::string WithoutDate(std::string raw) {
  size_t start = raw.find("\r\nDate: ");
  if (start != std::string::npos) {
    // Skips the eight characters of CR LF and "Date: ", so that the name stays and the value up to
    // the next CR LF is replaced. An answer without the header comes back unchanged. The clock
    // thus no longer decides a comparison.
    start += 8;
    raw.replace(start, raw.find("\r\n", start) - start, "*");
  }
  return raw;
}

// SplitPath gives "." and ".." no meaning and hands them on as segments; resolving them is left to
// the web server, which cleans the path before the handler sees it, as PathsSelectNodes shows.
TEST(SplitPathTest, EmptySegmentsAreSkipped) {
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> segments;
  } cases[] = {
      {"empty", "", {}},
      {"only slashes", "///", {}},
      {"one segment", "/api", {"api"}},
      {"no leading slash", "api/v1", {"api", "v1"}},
      {"doubled and trailing slashes", "//api//v1/devices/", {"api", "v1", "devices"}},
      {"control loop", "/api/v1/devicemanager/devices/5/cloops/0",
       {"api", "v1", "devicemanager", "devices", "5", "cloops", "0"}},
      {"dots and spaces are kept", "/a b/./..", {"a b", ".", ".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restapi::SplitPath(c.path), c.segments);
  }
}

// The body tells which node was reached, since a GET here lists the node's children: v1 holds a, a
// holds b, and b holds nothing, hence "[]". Names are matched with their case, so /api/API is not
// found, and a query takes no part in the choice.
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
    // Both sides answer 404, so the status alone does not tell who did. The handler's body is
    // exactly "Not Found"; a different one comes from the web server.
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
  // The log keeps growing, so this has to be checked before the next request, which does find a
  // node.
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
  // Compares only the length, as the clock may have moved on between the two dates.
  EXPECT_EQ(data.Header("Date").size(), restapi::HTTPDate().size());

  // Ends with the blank line, since these answers without a body announce no Content-Length;
  // closing the connection marks their end. text_head below stops earlier so that a length can
  // follow, such as 11 for "Bad Request".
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

// Given headers come out sorted by name; what the writer adds follows them, Date and then
// Content-Length. So a Date that was given stands among the sorted ones, between Content-Length
// and X-B, while an added one comes after them. An empty body gets no length.
TEST_F(HandlerTest, GeneralWriterSortsHeadersAndAddsOnlyWhatIsNotGiven) {
  const struct {
    const char* name;
    const char* target;
    std::string raw;
  } cases[] = {
      {"date and length added", "/raw/added",
       "HTTP/1.1 202 Accepted\r\nA: 1\r\nX-B: 2\r\nDate: *\r\nContent-Length: 4\r\n\r\nbody"},
      {"date and length given", "/raw/given",
       "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 4\r\nDate: given\r\nX-B: 2\r\n\r\nbody"},
      {"no headers, no body, class phrase", "/raw/empty", "HTTP/1.1 299 Success\r\nDate: *\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = Request("GET", c.target).raw;
    // The date is blanked only where the writer added it. In the case that gives its own, blanking
    // would turn "Date: given" into "Date: *" and hide whether the value survived.
    EXPECT_EQ(c.raw.find("Date: *") == std::string::npos ? raw : WithoutDate(raw), c.raw);
  }
}

TEST_F(HandlerTest, JsonRenderingKeepsStringsIntact) {
  HttpResponse response = Request("GET", "/api/json");
  EXPECT_EQ(response.status, 200);
  // Brackets and blanks inside strings must come through, as in "  ]". Slashes and control
  // characters are escaped, while the UTF-8 bytes stay as they are; these stand in an ordinary
  // literal because a raw one does not read \x escapes.
  EXPECT_EQ(response.body,
            R"({"plain":"x ]","escapes":"q\"b\\s\/\b\f\n\r\t\u0001 end","utf8":")"
            "\xC3\xA4\xE2\x82\xAC"
            R"(","list":["1","  ]",""],"empty":""})");
}


TEST_F(HandlerTest, LargeAnswersGoOutAsGzipOnlyToClientsThatAskForIt) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    bool gzip;
  };
  const std::string large = "/api/result/rendered";  // 5,891 bytes
  const Case cases[] = {
      {"no Accept-Encoding", large, {}, false},
      {"identity only", large, {"Accept-Encoding: identity"}, false},
      {"gzip refused", large, {"Accept-Encoding: gzip;q=0, deflate"}, false},
      {"a browser", large, {"Accept-Encoding: gzip, deflate, br"}, true},
      {"a tree answer", "/api/echo?long=" + std::string(2000, 'x'), {"Accept-Encoding: gzip"}, true},
      {"one segment or less", "/api/result/rendered?n=200", {"Accept-Encoding: gzip"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = Request("GET", c.target, c.headers);
    EXPECT_EQ(response.status, 200);
    if (!c.gzip) {
      // Byte for byte what a client that sends no such header gets.
      EXPECT_EQ(WithoutDate(response.raw), WithoutDate(Request("GET", c.target).raw));
      continue;
    }
    // Content-Encoding and Vary are sorted in with the content type, ahead of the added Date and
    // length. Vary tells caches that the answer depends on Accept-Encoding; without it one could
    // hand the compressed form to a client that did not ask for it.
    EXPECT_EQ(response.HeaderNames(),
              (std::vector<std::string>{"Content-Encoding", "Content-Type", "Vary", "Date", "Content-Length"}));
    EXPECT_EQ(response.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(response.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
    EXPECT_EQ(Gunzip(response.body), Request("GET", c.target).body);
  }
}

TEST_F(HandlerTest, AChangedAnswerIsCompressedAnew) {
  // Every GET of this resource answers its call count as the last element.
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    // The target stays the same while its text changes, so a compressed form looked up by path
    // alone would bring back an older count. The second call, for instance, must end in "2"].
    const std::string text = Gunzip(Request("GET", "/api/result/changing", {"Accept-Encoding: gzip"}).body);
    const std::string end = "\"" + std::to_string(call) + "\"]";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
  }
}

// Names and values are taken undecoded, so %41 and + stay as they are, and ';' separates nothing.
// A later value of the same name replaces the earlier one. A dotted name nests, and one with an
// empty part, such as "a.", ".b" or "c..d", is dropped without harm to the fields around it.
TEST_F(HandlerTest, QueryStringsAreTokenisedAsGiven) {
  // A field without '=' or with a second value vanishes, as "c" and "d=x=y" do in the first case.
  // Repeated '=' signs count as one, so "a==1" still gives 1.
  const std::pair<std::string, std::string> cases[] = {
      {"a=1&&b=2&c&d=x=y", R"({"a":"1","b":"2"})"},
      {"a==1", R"({"a":"1"})"},
      {"a=1&a=2", R"({"a":"2"})"},
      {"k=%41+b%zz", R"({"k":"%41+b%zz"})"},
      {"a=1;b&c=1,2", R"({"a":"1;b","c":"1,2"})"},
      {"a.b=1&a.c=2", R"({"a":{"b":"1","c":"2"}})"},
      {"e=", R"({"e":""})"},
      {"=x&y=1", R"({"y":"1"})"},
      {"a.=1&.b=2&c..d=3&e=4", R"({"e":"4"})"},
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
  // Makes 500 fields in a query of 3,390 characters; finding k499 in the answer shows that the
  // tail was not cut off.
  for (int i = 0; i < 500; ++i) many += "k" + std::to_string(i) + "=v&";
  HttpResponse response = Request("GET", "/api/echo?" + many);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find(R"("k499":"v")"), std::string::npos);
}

TEST_F(HandlerTest, HeadersReachResourcesButCredentialsStayOutOfTheLog) {
  HttpResponse response = Request("GET", "/api/echo",
                                  {"X-B: 2", "X-A: 1", "X-A: 3", "Authorization: Basic c2VjcmV0",
                                   "proxy-authorization: Basic cHJveHk=", "Cookie: session=abc123", "A.B: 4",
                                   "X.: 5"});
  ASSERT_EQ(response.status, 200);
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].param_types, (std::vector<int>{2, 3}));
  std::vector<std::pair<std::string, std::string>> headers;
  // Walks the top level only, in the order of the request lines, so the repeated X-A shows up
  // twice. "A.B: 4" appears as A with an empty value, and its 4 is read from the nested node
  // below.
  for (const auto& header : calls[0].headers) headers.emplace_back(header.first, header.second.data());
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Host", "127.0.0.1"},
                         {"X-B", "2"},
                         {"X-A", "1"},
                         {"X-A", "3"},
                         {"Authorization", "Basic c2VjcmV0"},
                         {"proxy-authorization", "Basic cHJveHk="},
                         {"Cookie", "session=abc123"},
                         {"A", ""}}));  // a dotted name nests; one that ends in a dot is dropped
  EXPECT_EQ(calls[0].headers.get<std::string>("A.B"), "4");

  EXPECT_TRUE(log_.Contains("Found http header X-B : 2"));
  EXPECT_TRUE(log_.Contains("Found http header Authorization : <hidden>"));
  EXPECT_TRUE(log_.Contains("Found http header proxy-authorization : <hidden>"));
  EXPECT_TRUE(log_.Contains("Found http header Cookie : <hidden>"));
  // Searches the whole log for the bare values, so that they would be found in other messages too
  // and not just in those about headers.
  for (const char* secret : {"c2VjcmV0", "cHJveHk=", "abc123"}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
}

// The target's query gives a=1 and c=3. In the first case the form's a=9 replaces the value where
// it stands and b is appended, hence the order a, c, b. An empty form body is accepted and leaves
// the query values alone.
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
    // The count covers the whole test: a 400 has to leave it where it was, which shows that the
    // body was refused before the operation ran.
    EXPECT_EQ(recorder_->Count(), expected_calls) << "operation called for a refused body";
  }
  for (const auto& call : recorder_->Calls()) {
    EXPECT_EQ(call.operation, "Set");
    EXPECT_EQ(call.param_types, (std::vector<int>{2, 3}));
  }
}

// A chunked body of the given text, in pieces of at most piece bytes, with its end marker.
std::string Chunked(const std::string& text, size_t piece = 1000) {
  std::string body;
  char size[32];
  for (size_t at = 0; at < text.size(); at += piece) {
    const std::string part = text.substr(at, piece);
    // Chunk sizes are hexadecimal. Chunked("a=1&b=2", 3) makes chunks of 3, 3 and 1 bytes, the
    // default of 1000 is written 3e8, and an empty text gives the end marker alone. A piece of 0
    // would never advance.
    std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
    body += size + part + "\r\n";
  }
  return body + "0\r\n\r\n";
}

TEST_F(HandlerTest, PostActsOnlyOnWholeFormBodies) {
  // Leaves the header block open, so that a case can add its own length or transfer coding, also
  // one that does not fit its body.
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: x\r\n" + std::string(kForm) + "\r\n";
  // The padding is 2,042 bytes long, so "6000" lies in bytes 2045 to 2048. Cut after 2,047 bytes,
  // the form would still parse but give t=60.
  const std::string padding = "p=" + std::string(2040, 'x');  // "&t=6000" straddles byte 2047
  // Two bytes of "a=" and 65,534 letters make 65,536 bytes; one letter more gives the 65,537 that
  // another case announces.
  const std::string at_limit = "a=" + std::string(64 * 1024 - 2, 'l');
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string json;
  };
  const Case cases[] = {
      {"long value", BuildRequest("POST", "/api/echo", {kForm}, "a=" + std::string(3000, 'x')), 200,
       R"({"a":")" + std::string(3000, 'x') + R"("})"},
      {"field across byte 2047", BuildRequest("POST", "/api/echo", {kForm}, padding + "&t=6000"), 200,
       R"({"p":")" + std::string(2040, 'x') + R"(","t":"6000"})"},
      {"exactly the limit", BuildRequest("POST", "/api/echo", {kForm}, at_limit), 200,
       R"({"a":")" + at_limit.substr(2) + R"("})"},
      {"one byte over the limit", BuildRequest("POST", "/api/echo", {kForm}, at_limit + "l"), 400, "Bad Request"},
      // Refused on the announced length, before anything is read.
      {"announced over the limit", head + "Content-Length: 65537\r\n\r\na=1", 400, "Bad Request"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked("a=1&b=2", 3), 200, R"({"a":"1","b":"2"})"},
      {"chunked over the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(at_limit + "l"), 400,
       "Bad Request"},
      // The client half-closes before the announced length or the end marker.
      {"shorter than announced", head + "Content-Length: 100\r\n\r\nq=1", 400, "Bad Request"},
      {"chunked without end marker", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nq=1\r\n", 400, "Bad Request"},
  };
  size_t expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Send half-closes after the request, so a body that is too short ends at once rather than by
    // a timeout.
    HttpResponse response = Send(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.json);
    if (c.status == 200) ++expected_calls;
    EXPECT_EQ(recorder_->Count(), expected_calls) << "operation called for a refused body";
  }
  ExpectServerHealthy();
}

TEST_F(HandlerTest, PutHandsOnlyWholeBodiesToTheOperation) {
  std::string binary;
  // 7 and 256 share no factor, so the bytes run through all 256 values, among them NUL, CR and LF,
  // which a body treated as text could lose or misread.
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7) % 256);
  const std::string head = "PUT /api/echo?k=v HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool added;
    std::string content;
  };
  const Case cases[] = {
      {"binary over several pieces", BuildRequest("PUT", "/api/echo?k=v", {}, binary), 201, true, binary},
      {"no body", BuildRequest("PUT", "/api/echo?k=v"), 201, true, ""},
      {"exactly one piece", BuildRequest("PUT", "/api/echo?k=v", {}, std::string(1024, 'p')), 201, true,
       std::string(1024, 'p')},
      {"body longer than announced", head + "Content-Length: 4\r\n\r\nabcdefgh", 201, true, "abcd"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(binary), 201, true, binary},
      // The client half-closes before the announced length or the end marker.
      // A body that is not whole is the client's fault: 400.
      {"shorter than announced", head + "Content-Length: 3000\r\n\r\n" + std::string(1500, 's'), 400, false, ""},
      {"chunked, cut inside a chunk", head + "Transfer-Encoding: chunked\r\n\r\n10\r\nhello", 400, false, ""},
      {"chunked, no end marker", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 400, false, ""},
      {"chunked, size not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400, false,
       ""},
      {"chunked, size too large", head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
       400, false, ""},
  };
  std::vector<const Case*> added;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.request).status, c.status);
    if (c.added) added.push_back(&c);
  }
  StopServer();
  auto calls = recorder_->Calls();
  // Requests are sent one after another and refused ones make no call, so the calls line up with
  // added by index; the assertion guards that.
  ASSERT_EQ(calls.size(), added.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE(added[i]->name);
    EXPECT_EQ(call.operation, "Add");
    EXPECT_EQ(call.param_types, (std::vector<int>{2, 3, 5}));
    EXPECT_EQ(call.params.get<std::string>("k", ""), "v");
    EXPECT_EQ(call.file_path.rfind("/tmp/ostrel.tmp.", 0), 0u) << call.file_path;
    EXPECT_EQ(call.file_path.size(), std::string("/tmp/ostrel.tmp.XXXXXX").size()) << call.file_path;
    // Recorded while the operation ran; by now the file itself has been removed.
    EXPECT_TRUE(call.file_existed);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not thousands of binary
    // bytes.
    EXPECT_TRUE(call.file_content == added[i]->content) << call.file_content.size() << " bytes";
  }
  ExpectTemporaryFilesRemoved();
  EXPECT_TRUE(log_.Contains("PUT has file of size 5000"));
  EXPECT_TRUE(log_.Contains("Temporary file is /tmp/ostrel.tmp."));
}

// The odd spellings of Content-Length, with a plus sign, a blank or leading zeros, all stand for
// the limit plus one and must be judged as that number. Chunked uploads announce no size, so their
// first_check is 0 and only the later checks count.
TEST_F(HandlerTest, PutIsJudgedOnItsRealSizeAndRefusedOnceOverTheLimit) {
  const std::string head = "PUT /api/limited HTTP/1.1\r\nHost: x\r\n";
  const std::string over = std::to_string(testsupport::kUploadLimit + 1);
  const std::string at_limit(testsupport::kUploadLimit, 'a');
  struct Case {
    std::string name;
    std::string request;
    int status;
    unsigned long long first_check;  // the size judged before reading (0: none)
  };
  // The refused requests send no body: were it read, the half-close would answer 500.
  const Case cases[] = {
      {"exactly the limit", BuildRequest("PUT", "/api/limited", {}, at_limit), 201, testsupport::kUploadLimit},
      {"one byte over", head + "Content-Length: " + over + "\r\n\r\n", 400, testsupport::kUploadLimit + 1},
      {"with a plus sign", head + "Content-Length: +" + over + "\r\n\r\n", 400, testsupport::kUploadLimit + 1},
      {"with a trailing blank", head + "Content-Length: " + over + " \r\n\r\n", 400, testsupport::kUploadLimit + 1},
      {"with leading zeros", head + "Content-Length: 00000000000000" + over + "\r\n\r\n", 400,
       testsupport::kUploadLimit + 1},
      {"lower-case header name", head + "content-length: " + over + "\r\n\r\n", 400, testsupport::kUploadLimit + 1},
      {"chunked at the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(at_limit), 201, 0},
      {"chunked one byte over", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(at_limit + "a"), 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = recorder_->Count();
    EXPECT_EQ(Send(c.request).status, c.status);
    auto calls = recorder_->Calls();
    // Cuts off the calls of earlier cases, so that front() and back() below belong to this one.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(calls.empty());
    if (c.first_check != 0) {
      EXPECT_EQ(calls.front().operation, "Check");
      EXPECT_EQ(calls.front().params.get<unsigned long long>("size"), c.first_check);
    }
    // A chunked body is judged while it grows, so a refused one stops near its limit.
    unsigned long long largest = 0;
    for (const auto& call : calls) {
      if (call.operation == "Check") largest = std::max(largest, call.params.get<unsigned long long>("size"));
    }
    // A refused chunked upload may pass the limit by at most 64 KiB before it is stopped; the
    // tolerance allows for data being read in pieces.
    EXPECT_LE(largest, testsupport::kUploadLimit + 64 * 1024);
    const bool added = calls.back().operation == "Add";
    EXPECT_EQ(added, c.status == 201);
    if (added) {
      EXPECT_EQ(calls.back().file_content.size(), testsupport::kUploadLimit);
    }
  }
  ExpectServerHealthy();
  StopServer();
  ExpectTemporaryFilesRemoved();
}

// A client that sends "Expect: 100-continue" holds its body back until it is told to
// send it: told once the request passed every check before the body, answered with the
// final status at once when it did not.
TEST_F(HandlerTest, ExpectContinueIsAnsweredBeforeTheBodyOrRefusedAtOnce) {
  const std::string over = std::to_string(testsupport::kUploadLimit + 1);
  struct Case {
    std::string name;
    std::string head;  // without the blank line
    std::string body;  // sent only after "100 Continue"
    int status;
  };
  const Case cases[] = {
      {"upload", "PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5", "hello", 201},
      {"chunked upload", "PUT /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", Chunked("hello"), 201},
      {"form", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 5", "tag=a", 200},
      {"upload too large for the node", "PUT /api/limited HTTP/1.1\r\nHost: x\r\nContent-Length: " + over, "", 400},
      {"form too large", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: 70000", "", 400},
      {"no such node", "PUT /api/v1/none HTTP/1.1\r\nHost: x\r\nContent-Length: 5", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server_->Port());
    connection.Send(c.head + "\r\nExpect: 100-continue\r\n\r\n");
    // 100 Continue is a head without a body, so reading up to the blank line takes exactly that.
    // For a refusal it takes the head of the final answer, and ReceiveAll below appends the rest.
    std::string answer = connection.ReceiveUntil("\r\n\r\n");
    if (!c.body.empty()) {
      EXPECT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n");
      connection.Send(c.body);
      // Drops the interim answer, as Parse reads the first status line it finds and has to see the
      // final one. It also lets the last check catch a second 100 Continue.
      answer.clear();
    }
    connection.ShutdownWrite();
    answer += connection.ReceiveAll();
    EXPECT_EQ(testsupport::Parse(answer).status, c.status) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
}

TEST_F(HandlerTest, PutClientThatDisconnectsEarlyLeavesNothingBehind) {
  // Each client goes away only once the upload has begun, so the handler surely
  // sees the request: first with a reset, then with a plain close.
  int uploads = 0;
  for (bool reset : {true, false}) {
    Connection connection(server_->Port());
    // Sends 3,000 of 100,000 announced bytes, so the body is incomplete however the connection
    // ends.
    connection.Send("PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                    std::string(3000, reset ? 'd' : 'e'));
    ++uploads;
    // The log is shared by both rounds, so the second waits for a count of 2. Closing without this
    // wait could drop the request before the handler has begun on it, and the test would check
    // nothing.
    ASSERT_TRUE(WaitUntil([&] { return CountLogged("Temporary file is ") == uploads; })) << "upload never began";
    connection.Close(reset);
  }
  ExpectServerHealthy();
  StopServer();
  EXPECT_EQ(recorder_->Count(), 0u) << "a partial body reached the operation";
  ExpectTemporaryFilesRemoved();
}

TEST_F(HandlerTest, PutTemporaryFileIsRemovedWhenTheOperationThrows) {
  // The throwing nodes record nothing; the log names every temporary file.
  for (const auto& kind : testsupport::ThrowKinds()) {
    HttpResponse response = Request("PUT", "/api/throw/" + kind, {}, "payload");
    EXPECT_GE(response.status, 400) << kind;
  }
  StopServer();
  ExpectTemporaryFilesRemoved();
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
    // POST needs the form type to get as far as the node; without it the request would end in a
    // 400 that says nothing about the output.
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
    std::string retry_after = "";  // the Retry-After header; empty: none
  };
  // The logged class names are in the mangled form that typeid gives with GCC: St13runtime_error
  // is std::runtime_error, 13 being the length of its name. Renaming a class or moving it to
  // another namespace changes the expected text.
  const Case cases[] = {
      {"invalid", 400, "Bad Request", "EXCEPTION: N9remoteitf15InvalidArgumentE One or more parameters invalid or missing"},
      {"failed", 400, "Bad Request", "EXCEPTION: N9remoteitf15ExecutionFailedE Could not clear error list."},
      {"stdinvalid", 400, "Bad Request", "EXCEPTION: St16invalid_argument bad value"},
            // Something named does not exist: no exception report, the status stays.
      {"notfound", 500, "Internal Server Error", "not found: Child with id 'x' does not exist."},
      {"notimpl", 500, "Internal Server Error", "EXCEPTION: N9remoteitf14NotImplementedE 'This method should not"},
      {"exists", 500, "Internal Server Error", "EXCEPTION: N9remoteitf13AlreadyExistsE 'A child with id 'x' already"},
      {"noanswer", 504, "Gateway Time-out", "EXCEPTION: N9remoteitf8NoAnswerE The device did not answer."},
      // Not sent: the client may repeat the request as it is, after Retry-After seconds.
      {"busy", 503, "The field bus is busy; try again later.",
       "EXCEPTION: N9remoteitf7BusBusyE The field bus is busy; try again later.", "5"},
      {"std", 500, "Internal Server Error", "EXCEPTION: St13runtime_error runtime failure"},
      // A file that cannot be stored for want of room; any other reason stays 500.
      {"nospace", 507, "Insufficient Storage", "EXCEPTION: N5boost10filesystem16filesystem_errorE rename: No space"},
      {"denied", 500, "Internal Server Error", "EXCEPTION: N5boost10filesystem16filesystem_errorE rename: Permission"},
      {"generic", 500, "Internal Server Error", "UNKNOWN EXCEPTION"},
      {"int", 500, "Internal Server Error", "UNKNOWN EXCEPTION"},
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const auto& c : cases) {
      const std::string target = "/api/throw/" + c.kind;
      // The form type matters to POST, which would otherwise be refused with 400 before reaching
      // the node; PUT takes the same bytes as its upload.
      HttpResponse response = Request(method, target, {kForm}, "a=1");
      EXPECT_EQ(response.status, c.status) << method << " " << c.kind;
      EXPECT_EQ(response.body, c.body) << method << " " << c.kind;
      // Header gives an empty string for a missing header, so the default retry_after also checks
      // that no waiting time is named.
      EXPECT_EQ(response.Header("Retry-After"), c.retry_after) << method << " " << c.kind;
      // Method and target are part of the text searched for, as the log still holds the messages
      // of earlier rounds and one of those must not satisfy this check.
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
  // Several statuses are allowed where the web server may refuse the request before the handler
  // sees it. What counts is that the answer is one of these and that the server serves on
  // afterwards.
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
         // Builds 2,000 "/v1" segments, 6,000 characters. The first one is found, but v1 has no
         // child v1, so the search ends at the second with a 404.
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
  // What had arrived of a stalled body is never acted on.
  const std::pair<std::string, int> cases[] = {
      {"PUT /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\n" + std::string(kForm) + "\r\nContent-Length: 10\r\n\r\nq=1", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    Connection stalled(server.Port());
    // No ShutdownWrite here, unlike in Exchange: the connection stays open and silent, so the read
    // timeout is what ends the wait.
    stalled.Send(request);
    HttpResponse healthy = testsupport::Exchange(server.Port(), BuildRequest("GET", "/api"));
    EXPECT_EQ(healthy.status, 200);  // other workers serve meanwhile
    // Returns once the server has given up on the body, answered and closed, here after roughly
    // 300 ms.
    HttpResponse response = testsupport::Parse(stalled.ReceiveAll());
    EXPECT_EQ(response.status, status);
  }
  // StopServer would stop the fixture's server, not this local one.
  server.Stop();
  EXPECT_EQ(recorder_->Count(), 0u);
  // log_ listens to the handlers' common log category, so it has the files of this second server
  // too.
  ExpectTemporaryFilesRemoved();
}

}  // namespace
