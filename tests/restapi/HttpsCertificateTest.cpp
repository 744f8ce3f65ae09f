/*
 * Writes PEM files in different states of damage and compares what HttpsCertificate::Problem says
 * about them with the expected text. The suite first loads the two OpenSSL libraries, then a fresh
 * directory is made for the test and removed after it. Damaged files are put together from the key
 * and certificate blocks of two stored pairs, so a mismatched pair needs no stored file of its
 * own. An empty problem means that the file loads.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "restapi/HttpsCertificate.h"

namespace {

namespace fs = boost::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The block of a PEM file that starts with "-----BEGIN kind-----".
std::string Block(const std::string& pem, const std::string& kind) {
  const std::string begin = "-----BEGIN " + kind + "-----";
  const std::string end = "-----END " + kind + "-----\n";
  const std::size_t from = pem.find(begin);
  // The length runs from the BEGIN line through the newline after END, so blocks can be joined in
  // either order. A kind that is missing makes from npos, and substr throws.
  return pem.substr(from, pem.find(end, from) + end.size() - from);
}

class HttpsCertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the web server loads them, by path: the test's own search path may not lead there.
    for (const char* library : {OSTREL_CIVETWEB_CRYPTO, OSTREL_CIVETWEB_SSL}) {
      ASSERT_NE(::dlopen(library, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    }
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("ostrel-https-%%%%%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(HttpsCertificateTest, SaysWhatIsWrongWithTheFile) {
  const std::string box = ReadFile(OSTREL_CERTIFICATES "/box.pem");
  const std::string other = ReadFile(OSTREL_CERTIFICATES "/other.pem");
  const std::string key = Block(box, "PRIVATE KEY");
  const std::string certificate = Block(box, "CERTIFICATE");
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(certificate.empty());
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string text;
    std::string problem;  // empty: loads
  };
  const Case cases[] = {
      {"missing", nullptr, "", "No such file or directory"},
      {"empty", "", "", "the file is empty"},
      {"garbage", "x", "not a PEM file\n\x01\x02\n", "it holds no readable certificate (OpenSSL: "},
      {"key only", "x", key, "it holds no readable certificate (OpenSSL: "},
      {"certificate only", "x", certificate, "it holds no readable private key (OpenSSL: "},
      {"another pair's key", "x", Block(other, "PRIVATE KEY") + certificate,
       "its private key does not belong to its certificate (OpenSSL: "},
      {"a truncated certificate", "x", key + certificate.substr(0, certificate.size() / 2),
       "it holds no readable certificate (OpenSSL: "},
      {"good", "x", box, ""},
      {"good, certificate first", "x", certificate + key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / "https.pem").string();
    // The path is shared by the cases, so the file of the one before must go, or a case without a
    // file would find it.
    fs::remove(path);
    if (c.content != nullptr) {
      std::ofstream(path) << c.text;
    }
    const std::string problem = restapi::HttpsCertificate::Problem(path);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // Only the start is compared, because OpenSSL's own message follows the bracket.
      EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << problem;
    }
  }
  EXPECT_EQ(restapi::HttpsCertificate::Problem(dir_.string()), "it is not a regular file");
}

}  // namespace
