// Files as answers: the range a Range header asks for, and the answers of the API's
// file nodes and of the document root around a file's end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "HttpTestSupport.h"
#include "TestResources.h"
#include "restapi/AccessPolicy.h"
#include "restapi/ByteRange.h"

namespace {

using restapi::ByteRange;
using testsupport::BuildRequest;
using testsupport::HttpResponse;

TEST(ByteRange, RangesAreClippedRefusedOrIgnoredAsTheStandardSays) {
  using Kind = ByteRange::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {nullptr, 10, Kind::kWhole, 0, 0},
      {"bytes=0-4", 10, Kind::kPart, 0, 4},
      {"bytes=2-100", 10, Kind::kPart, 2, 9},  // a last byte past the end is the last byte
      {"bytes=9-9", 10, Kind::kPart, 9, 9},
      {"bytes=3-", 10, Kind::kPart, 3, 9},
      {"bytes=-4", 10, Kind::kPart, 6, 9},
      {"bytes=-40", 10, Kind::kPart, 0, 9},
      {"Bytes= 1-2 ", 10, Kind::kPart, 1, 2},
      {"bytes=0-5", 0, Kind::kUnsatisfiable, 0, 0},  // nothing of an empty file
      {"bytes=3-", 1, Kind::kUnsatisfiable, 0, 0},
      {"bytes=40-", 10, Kind::kUnsatisfiable, 0, 0},
      {"bytes=10-20", 10, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 10, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-5", 0, Kind::kUnsatisfiable, 0, 0},
      // Ignored: the whole file.
      {"bytes=0-1,3-4", 10, Kind::kWhole, 0, 0},
      {"bytes=5-2", 10, Kind::kWhole, 0, 0},
      {"bytes=a-", 10, Kind::kWhole, 0, 0},
      {"bytes=-", 10, Kind::kWhole, 0, 0},
      {"bytes=1-2x", 10, Kind::kWhole, 0, 0},
      {"bytes=99999999999999999999-", 10, Kind::kWhole, 0, 0},
      {"items=0-1", 10, Kind::kWhole, 0, 0},
      {"", 10, Kind::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header ? c.header : "(none)") + " of " + std::to_string(c.size));
    const ByteRange range = ByteRange::Of(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind);
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

// The API's file node and the document root answer alike; every answer announces
// exactly the bytes it carries.
class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ostrel-fileanswer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    restapi::AccessPolicy::Site site;
    site.document_root = root_;
    server_ = std::make_unique<testsupport::ApiServer>(
        testsupport::BuildTestTree(std::make_shared<testsupport::Recorder>(), root_ + "/api.bin"),
        std::vector<std::string>{"document_root", root_},
        std::make_shared<restapi::AccessPolicy>("/api", restapi::AccessPolicy::Login(), site));
  }
  void TearDown() override {
    server_.reset();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  // The same content as the API's file and as a file of the document root.
  void Write(const std::string& content) {
    for (const char* name : {"/api.bin", "/app.bin"}) std::ofstream(root_ + name) << content;
  }
  HttpResponse Get(const std::string& target, std::vector<std::string> headers, const std::string& method = "GET") {
    return testsupport::Exchange(server_->Port(), BuildRequest(method, target, headers));
  }

  std::string root_;
  std::unique_ptr<testsupport::ApiServer> server_;
};

TEST_F(FileAnswers, RangesAroundTheEndOfAFile) {
  struct Case {
    std::string content;
    std::vector<std::string> headers;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::string ten = "0123456789";
  const Case cases[] = {
      {ten, {}, 200, "", ten},
      {ten, {"Range: bytes=2-4"}, 206, "bytes 2-4/10", "234"},
      {ten, {"Range: bytes=7-100"}, 206, "bytes 7-9/10", "789"},
      {ten, {"Range: bytes=-3"}, 206, "bytes 7-9/10", "789"},
      {ten, {"Range: bytes=4-"}, 206, "bytes 4-9/10", "456789"},
      {"", {"Range: bytes=0-5"}, 416, "bytes */0", ""},
      {"x", {"Range: bytes=3-"}, 416, "bytes */1", ""},
      {ten, {"Range: bytes=40-"}, 416, "bytes */10", ""},
      {ten, {"Range: bytes=0-1,4-5"}, 200, "", ten},  // several ranges: the whole file
      {ten, {"Range: bytes=5-2"}, 200, "", ten},
      {ten, {"Range: bytes=2-4", "If-Range: \"other\""}, 200, "", ten},  // changed since: the whole file
  };
  for (const auto& c : cases) {
    Write(c.content);
    for (const char* target : {"/api/result/file", "/app.bin"}) {
      SCOPED_TRACE(std::string(target) + " of " + std::to_string(c.content.size()) + " bytes, " +
                   (c.headers.empty() ? "no Range" : c.headers[0]));
      const HttpResponse answer = Get(target, c.headers);
      EXPECT_EQ(answer.status, c.status) << answer.raw;
      EXPECT_EQ(answer.Header("Content-Range"), c.content_range);
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST_F(FileAnswers, TagsAndHeadAnswersMatchTheFilesBytes) {
  Write("0123456789");
  for (const char* target : {"/api/result/file", "/app.bin"}) {
    SCOPED_TRACE(target);
    const HttpResponse whole = Get(target, {});
    const std::string etag = whole.Header("Etag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(Get(target, {"Range: bytes=2-4", "If-Range: " + etag}).status, 206);
    EXPECT_EQ(Get(target, {"If-None-Match: " + etag}).status, 304);
  }
  // HEAD: the document root's (the API answers no HEAD).
  const HttpResponse head = Get("/app.bin", {"Range: bytes=2-"}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("Content-Length"), "8");
  EXPECT_EQ(head.body, "");
  // A path the document root does not hold stays civetweb's answer.
  EXPECT_EQ(Get("/missing.bin", {"Range: bytes=0-1"}).status, 404);
}

}  // namespace
