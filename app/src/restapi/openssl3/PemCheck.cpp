// The check of the HTTPS PEM file that the web server runs before civetweb sees it.
// civetweb loads the file into its TLS context at start and, when that fails, fails
// to start altogether, the plain ports with it, and logs only that the port could
// not be set up. This check takes the same steps in the same order (see
// ssl_use_pem_file in civetweb 1.15: certificate, private key, their match, the
// chain from the same file), so a file that passes here loads there, and says which
// step failed with OpenSSL's reason.
//
// Part of libostrel_civetweb_ssl (see SslCompat.cpp), so that the server itself never
// links OpenSSL: the application finds the function with dlsym once it has loaded
// the library for civetweb. The few declarations are written out, as in
// SslCompat.cpp, because the box's build has no OpenSSL headers for armhf.

#include <cstddef>
#include <cstdio>

extern "C" {

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;

const SSL_METHOD* TLS_server_method(void);
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method);
void SSL_CTX_free(SSL_CTX* context);
int SSL_CTX_use_certificate_file(SSL_CTX* context, const char* file, int type);
int SSL_CTX_use_PrivateKey_file(SSL_CTX* context, const char* file, int type);
int SSL_CTX_check_private_key(const SSL_CTX* context);
int SSL_CTX_use_certificate_chain_file(SSL_CTX* context, const char* file);
unsigned long ERR_peek_error(void);
const char* ERR_reason_error_string(unsigned long error);
void ERR_clear_error(void);

int ostrel_check_pem_file(const char* path, char* reason, std::size_t reason_size);

}  // extern "C"

namespace {

const int kFileTypePem = 1;  // SSL_FILETYPE_PEM
// OpenSSL 3 packs an error's library into bits 23..30 and its reason into the bits
// below (ERR_GET_LIB, ERR_GET_REASON are inline functions of its headers).
const unsigned long kLibraryShift = 23;
const unsigned long kLibraryMask = 0xFF;
const unsigned long kReasonMask = 0x7FFFFF;
const unsigned long kLibraryX509 = 11;        // ERR_LIB_X509
const unsigned long kKeyValuesMismatch = 116;  // X509_R_KEY_VALUES_MISMATCH

// Loading the key checks it against the certificate already: a key that loads but
// belongs to another certificate fails there, not in SSL_CTX_check_private_key.
bool KeyOfAnotherCertificate() {
  const unsigned long error = ERR_peek_error();
  return ((error >> kLibraryShift) & kLibraryMask) == kLibraryX509 && (error & kReasonMask) == kKeyValuesMismatch;
}

// "what (OpenSSL: why)" into reason; always false.
bool Fail(const char* what, char* reason, std::size_t reason_size) {
  const char* why = ERR_reason_error_string(ERR_peek_error());
  std::snprintf(reason, reason_size, "%s (OpenSSL: %s)", what, why != nullptr ? why : "no reason given");
  ERR_clear_error();
  return false;
}

}  // namespace

// 1 when civetweb can load the file at path as its certificate, key and chain; else
// 0 with the failed step and OpenSSL's reason in reason (cut to reason_size).
int ostrel_check_pem_file(const char* path, char* reason, std::size_t reason_size) {
  ERR_clear_error();  // the queue is per thread and may hold an older error
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    return Fail("no TLS context could be made", reason, reason_size);
  }
  bool ok = false;
  if (SSL_CTX_use_certificate_file(context, path, kFileTypePem) != 1) {
    Fail("it holds no readable certificate", reason, reason_size);
  } else if (SSL_CTX_use_PrivateKey_file(context, path, kFileTypePem) != 1) {
    Fail(KeyOfAnotherCertificate() ? "its private key does not belong to its certificate"
                                   : "it holds no readable private key",
         reason, reason_size);
  } else if (SSL_CTX_check_private_key(context) != 1) {
    Fail("its private key does not belong to its certificate", reason, reason_size);
  } else if (SSL_CTX_use_certificate_chain_file(context, path) != 1) {
    Fail("its certificate chain cannot be read", reason, reason_size);
  } else {
    ok = true;
  }
  SSL_CTX_free(context);
  return ok ? 1 : 0;
}
