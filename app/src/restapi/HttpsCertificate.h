#pragma once

#include <string>

namespace restapi {

// Whether civetweb can load a PEM file (private key, certificate, chain in one) for
// its HTTPS ports, and if not, why, in words an operator can act on. civetweb's own
// failure stops the whole web server, plain ports included, and blames the port.
//
// Needs the HTTPS libraries loaded (libostrel_civetweb_ssl, which carries the OpenSSL
// part of the check, see openssl3/PemCheck.cpp); without them every file is refused.
//
// Threads: any thread; OpenSSL's error queue is per thread.
class HttpsCertificate {
 public:
  // Empty when the file at path loads; else what is wrong with it ("the file is
  // empty", "it holds no readable private key (OpenSSL: no start line)").
  static std::string Problem(const std::string& path);
};

}  // namespace restapi
