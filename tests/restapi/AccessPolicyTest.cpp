// Who may do what over HTTP: the cross-origin and read-only rules, and the
// refusal of cross-origin requests in front of the resource tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "HttpTestSupport.h"
#include "TestResources.h"
#include "restapi/AccessPolicy.h"

namespace {

using restapi::AccessPolicy;
using testsupport::BuildRequest;
using testsupport::HttpResponse;

TEST(AccessPolicy, BrowserRequestsFromOtherOriginsAreRefused) {
  struct Case {
    const char* name;
    const char* fetch_site;
    const char* origin;
    const char* host;
    bool tls;
    bool refused;
  } cases[] = {
      {"a program: neither header", nullptr, nullptr, "box:8080", false, false},
      {"same origin", "same-origin", "http://box:8080", "box:8080", false, false},
      {"typed into the address bar", "none", nullptr, "box:8080", false, false},
      {"fetch metadata in upper case", "Same-Origin", nullptr, "box:8080", false, false},
      {"same site, other port", "same-site", "http://box:9000", "box:8080", false, true},
      {"cross site", "cross-site", nullptr, "box:8080", false, true},
      {"fetch metadata wins over a matching origin", "cross-site", "http://box:8080", "box:8080", false, true},
      {"unknown fetch metadata", "sideways", nullptr, "box:8080", false, true},
      {"origin of the box", nullptr, "http://box:8080", "box:8080", false, false},
      {"origin of the box over TLS", nullptr, "https://box:8443", "box:8443", true, false},
      {"origin differs only in case", nullptr, "http://BOX:8080", "box:8080", false, false},
      {"other port", nullptr, "http://box:9000", "box:8080", false, true},
      {"other host", nullptr, "http://evil.example", "box:8080", false, true},
      {"plain origin on the TLS port", nullptr, "http://box:8443", "box:8443", true, true},
      {"opaque origin", nullptr, "null", "box:8080", false, true},
      {"origin without a Host header", nullptr, "http://box:8080", nullptr, false, true},
      {"origin with a longer host", nullptr, "http://box:8080.evil", "box:8080", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result doubles as verdict and log text: an empty string admits the request, any other
    // says why it is refused.
    const std::string reason = AccessPolicy::CrossOriginReason(c.fetch_site, c.origin, c.host, c.tls);
    EXPECT_EQ(!reason.empty(), c.refused) << reason;
  }
}

// A page of another site whose name resolves to the box (DNS rebinding) sends that name.
TEST(AccessPolicy, OnlyHostsThatNameTheBoxAreAdmitted) {
  // Configured names match without regard to case or a final dot: "Gateway.Local." here admits the
  // header "gateway.local" in the table below.
  const restapi::OwnHosts hosts({"box.example", "Gateway.Local."});
  struct Case {
    const char* host;
    // HostOf cuts off the port but keeps case, final dot and the brackets of an IPv6 literal. It
    // judges only the shape, so "evil.example:8080" still yields "evil.example".
    const char* host_part;  // "" when malformed
    // Being well formed is not enough: "192.168.1" and "0x7f.0.0.1" yield a host part, yet are
    // neither four decimal numbers nor configured names. A name must match as a whole, so neither
    // a longer ending nor a prefix such as "evil.box.example" gets in.
    bool admitted;
  } cases[] = {
      {"192.168.1.50", "192.168.1.50", true},
      {"192.168.1.50:8080", "192.168.1.50", true},
      {"127.0.0.1:8443", "127.0.0.1", true},
      {"[::1]:8080", "[::1]", true},
      {"[fe80::1]", "[fe80::1]", true},
      {"localhost:8080", "localhost", true},
      {"LocalHost.", "LocalHost.", true},
      {"box.example:8080", "box.example", true},
      {"BOX.EXAMPLE.", "BOX.EXAMPLE.", true},
      {"gateway.local", "gateway.local", true},
      {"box.example:", "box.example", true},
      {"evil.example:8080", "evil.example", false},
      {"box.example.evil", "box.example.evil", false},
      {"evil.box.example", "evil.box.example", false},
      {"localhost.evil.example", "localhost.evil.example", false},
      {"192.168.1", "192.168.1", false},
      {"192.168.1.50.evil", "192.168.1.50.evil", false},
      {"0x7f.0.0.1", "0x7f.0.0.1", false},
      {"[::1", "", false},
      {"[::1]x", "", false},
      {"[box.example]", "[box.example]", false},
      {"::1", "", false},
      {"box.example:80:80", "", false},
      {"box.example:http", "", false},
      {"box.example:123456", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Both functions run on the same header, so a row with an empty host part also shows that a
    // malformed Host is not admitted.
    EXPECT_EQ(restapi::OwnHosts::HostOf(c.host), c.host_part);
    EXPECT_EQ(hosts.Admits(c.host), c.admitted);
  }
  // Without configured names: IP literals and localhost.
  EXPECT_TRUE(restapi::OwnHosts().Admits("10.0.0.2:8080"));
  EXPECT_TRUE(restapi::OwnHosts().Admits("localhost"));
  // The name admitted above is refused here, so it was the configured list that let it in.
  EXPECT_FALSE(restapi::OwnHosts().Admits("box.example"));
}

// HttpsLocation has to encode the path again because it arrives decoded, while the query arrives
// encoded and must not be encoded twice: "%" in the path becomes "%25", but "a%20b.txt" in the
// query stays as it is. Only bytes that may not stand in a query are replaced there, as in "z #",
// which becomes "z%20%23". CR and LF become "%0D%0A" in both, so the Location header cannot be
// broken into a second header line.
TEST(AccessPolicy, HttpsLocationNamesTheRequestsHostAndPath) {
  struct Case {
    const char* host;
    // The port is left out when it is 443, the default of https, and written otherwise.
    int port;
    const char* path;   // as civetweb has decoded it
    // nullptr means the request had no "?", and the location gets none; an empty string means a
    // bare "?", which is kept.
    const char* query;  // as sent
    const char* location;
  } cases[] = {
      {"box.example", 8443, "/api/v1", nullptr, "https://box.example:8443/api/v1"},
      {"192.168.1.50", 443, "/", nullptr, "https://192.168.1.50/"},
      {"[::1]", 8443, "/index.html", "", "https://[::1]:8443/index.html?"},
      {"localhost", 8443, "/api/v1/files/config/user", "item=a%20b.txt&x=1",
       "https://localhost:8443/api/v1/files/config/user?item=a%20b.txt&x=1"},
      {"box", 8443, "/a b/100%/q?/h#/\xC3\xA4", nullptr, "https://box:8443/a%20b/100%25/q%3F/h%23/%C3%A4"},
      {"box", 8443, "/x\r\nSet-Cookie: a=b", "y\r\nz #", "https://box:8443/x%0D%0ASet-Cookie:%20a=b?y%0D%0Az%20%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(AccessPolicy::HttpsLocation(c.host, c.port, c.path, c.query), c.location);
  }
}

// ChangesSomething looks at more than the method, since some GET requests act on the box. A GET
// counts as a change when it names an operation below "ops" or brings a query to "props"; listing
// "ops" itself or reading "props" does not. A query elsewhere, such as item= on files, changes
// nothing. Doubled and trailing slashes must not hide an operation: "/api//v1/system/ops//reboot/"
// is judged like the plain path.
TEST(AccessPolicy, ReadsWithEffectsCountAsChanges) {
  struct Case {
    const char* method;
    const char* path;
    // For "props" nullptr and an empty string are both a plain read; only a query with content
    // turns the GET into a change.
    const char* query;
    bool changes;
  } cases[] = {
      {"GET", "/api/v1/devicemanager/devices", nullptr, false},
      {"GET", "/api/v1/files/applog", "item=ostrelserver.log", false},
      {"HEAD", "/api/v1/files/applog", "item=ostrelserver.log", false},
      {"GET", "/api/v1/devicemanager/props", nullptr, false},
      {"GET", "/api/v1/devicemanager/props", "", false},
      {"GET", "/api/v1/devicemanager/ops", nullptr, false},
      {"GET", "/api/v1/devicemanager/props", "device_connection_timeout_in_seconds=5", true},
      {"GET", "/api/v1/system/network/eth0/props/", "type=dhcp", true},
      {"GET", "/api/v1/system/ops/reboot", nullptr, true},
      {"GET", "/api/v1/devicemanager/devices/5/ops/errlist_clear", nullptr, true},
      {"GET", "/api//v1/system/ops//reboot/", nullptr, true},
      {"POST", "/api/v1/devicemanager/props", nullptr, true},
      {"PUT", "/api/v1/files/config/user", "item=a.txt", true},
      {"DELETE", "/api/v1/files/config/user", "item=a.txt", true},
      {"OPTIONS", "/api", nullptr, true},
  };
  for (const auto& c : cases) {
    // The null test is needed because appending a null char pointer to a std::string is undefined.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + (c.query ? c.query : "(none)"));
    EXPECT_EQ(AccessPolicy::ChangesSomething(c.method, c.path, c.query), c.changes);
  }
}

// RoleOf looks the name up in both lists. A user in both gets kFull, and names are compared with
// case, so "Admin" is not "admin". A null name, as for a request without a login, yields kNone.
TEST(AccessPolicy, FullRoleWinsOverReadAndUnnamedUsersHaveNone) {
  AccessPolicy::Login login;
  // Roles come from the two lists alone, so building the policy and asking for a role must work
  // without a readable credentials file.
  login.credentials_file = "/nonexistent";
  login.full_users = {"admin", "both"};
  login.read_users = {"guest", "both"};
  const AccessPolicy policy("/api", login);
  EXPECT_EQ(policy.RoleOf("admin"), AccessPolicy::Role::kFull);
  EXPECT_EQ(policy.RoleOf("both"), AccessPolicy::Role::kFull);
  EXPECT_EQ(policy.RoleOf("guest"), AccessPolicy::Role::kRead);
  EXPECT_EQ(policy.RoleOf("Admin"), AccessPolicy::Role::kNone);
  EXPECT_EQ(policy.RoleOf(nullptr), AccessPolicy::Role::kNone);
}

// The handler's default policy in front of a real server.
TEST(AccessPolicy, CrossOriginRequestsNeverReachAResource) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/ostrel-accesstest-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string served_file = std::string(dir) + "/hello.txt";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the server starts.
  std::ofstream(served_file) << "hello file";
  // The resource tree reports its calls to this recorder, which lets the test tell a refusal in
  // front of the tree from an error made by a resource.
  auto recorder = std::make_shared<testsupport::Recorder>();
  // Declared before the server and therefore destroyed after it, so the capture is still there
  // while the server shuts down.
  testsupport::LogCapture log;
  testsupport::ApiServer server(testsupport::BuildTestTree(recorder, served_file));

  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"program GET", "GET", {}, 200},
      {"same-origin POST", "POST", {"Sec-Fetch-Site: same-origin", "Origin: http://127.0.0.1", form}, 200},
      {"cross-site image GET", "GET", {"Sec-Fetch-Site: cross-site"}, 403},
      {"cross-site form POST", "POST", {"Sec-Fetch-Site: cross-site", "Origin: http://evil", form}, 403},
      {"same-site PUT", "PUT", {"Sec-Fetch-Site: same-site"}, 403},
      {"foreign Origin DELETE", "DELETE", {"Origin: http://127.0.0.1:1"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder counts over all cases, so each case compares with the count before its own
    // request.
    const size_t calls_before = recorder->Count();
    const HttpResponse response =
        testsupport::Exchange(server.Port(), BuildRequest(c.method, "/api/echo?a=1", c.headers, "a=1"));
    EXPECT_EQ(response.status, c.status);
    // Exactly one call for an admitted request and none for a refused one: the 403 has to be given
    // before the tree is entered.
    EXPECT_EQ(recorder->Count() - calls_before, c.status == 403 ? 0u : 1u);
    // Checked for the admitted requests as well: no answer may invite a browser to share it with a
    // page of another origin.
    EXPECT_FALSE(response.HasHeader("Access-Control-Allow-Origin"));
  }
  // The log names the header that decided and its value. The first text comes from the cross-site
  // rows, the second from the DELETE row, which sends an Origin but no Sec-Fetch-Site.
  EXPECT_TRUE(log.Contains("with 403: cross-origin request (Sec-Fetch-Site: cross-site)"));
  EXPECT_TRUE(log.Contains("with 403: cross-origin request (Origin: http://127.0.0.1:1)"));
  // The server is stopped before the directory with its served file is removed.
  server.Stop();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// Before anything reads a body, for the API and the document root alike: the client
// gets its answer without sending the body or closing first.
TEST(AccessPolicy, BodiesWhoseEndIsInDoubtAreRefusedBeforeTheyAreRead) {
  char dir[] = "/tmp/ostrel-accesstest-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // Gives the document root a file, so that the rows for /index.html are requests civetweb could
  // answer without the API handler.
  std::ofstream(std::string(dir) + "/index.html") << "<p>app</p>";
  auto recorder = std::make_shared<testsupport::Recorder>();
  testsupport::LogCapture log;
  testsupport::ApiServer server(testsupport::BuildTestTree(recorder, "/nonexistent"), {"document_root", dir},
                                std::make_shared<AccessPolicy>("/api"));
  struct Case {
    const char* name;
    std::string head;  // up to the blank line; the body follows only when the answer allows it
    // 201 needs a single clear length, and repeating the same value is still clear. 400 is for a
    // request with two readings: differing lengths, also when the header names differ in case, or
    // a length next to chunked encoding. 413 is for a length above the limit, including twenty
    // digits, which no 64-bit integer can hold.
    int status;
  } cases[] = {
      {"one length", "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5", 201},
      {"the same length twice", "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 5", 201},
      {"two lengths", "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 3", 400},
      {"two lengths, other case", "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\ncontent-length: 50",
       400},
      {"two lengths on a file", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 5",
       400},
      {"length and chunks",
       "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked", 400},
      {"twenty digits", "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999", 413},
      {"beyond the largest body", "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741825", 413},
      {"twenty digits on a file", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = recorder->Count();
    // A connection driven by hand lets the test send the head alone and hold the body back.
    testsupport::Connection connection(server.Port());
    connection.Send(c.head + "\r\n\r\n");
    // Only the accepted rows send a body. Its five bytes match the Content-Length of 5; for the
    // refused rows the server must answer without waiting for more.
    if (c.status == 201) {
      connection.Send("hello");
    }
    // Reads up to the end of the answer's head instead of waiting for the connection to close,
    // since the client has not closed its side either.
    const HttpResponse answer = testsupport::Parse(connection.ReceiveUntil("\r\n\r\n"));
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    // A refused body must not have led to a call of a resource, while an accepted upload makes
    // exactly one.
    EXPECT_EQ(recorder->Count() - calls_before, c.status == 201 ? 1u : 0u);
  }
  EXPECT_TRUE(log.Contains("with 400: differing Content-Length headers"));
  // The limit is 1073741824 bytes; the row with 1073741825 is one byte above it and already
  // refused.
  EXPECT_TRUE(log.Contains("with 413: Content-Length beyond 1073741824 bytes"));
  server.Stop();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
