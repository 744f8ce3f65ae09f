// The soname "libcrypto.so" over the real libcrypto.so.3, for civetweb's
// dlopen("libcrypto.so") (see SslCompat.cpp): without it that name exists only
// where the OpenSSL development package is installed.
