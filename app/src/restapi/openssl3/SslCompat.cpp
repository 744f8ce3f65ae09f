// Debian 12's civetweb loads OpenSSL at run time under the names "libssl.so"
// and "libcrypto.so" and expects the OpenSSL 1.1 interface. Debian 12 has
// OpenSSL 3 only, where SSL_get_peer_certificate is a macro instead of a
// function: civetweb finds no such symbol and calls a null pointer on the first
// HTTPS connection. This library carries the soname "libssl.so"; once it is
// loaded, civetweb's dlopen("libssl.so") gets it, finds every other function in
// the real libssl.so.3 it depends on, and this one here.

extern "C" {

typedef struct ssl_st SSL;
typedef struct x509_st X509;

X509* SSL_get1_peer_certificate(const SSL* ssl);

// Both return a reference that the caller frees; OpenSSL 3 only renamed it.
X509* SSL_get_peer_certificate(const SSL* ssl) { return SSL_get1_peer_certificate(ssl); }

}  // extern "C"
