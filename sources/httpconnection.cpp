/*
 * Moves bytes over one socket, plain or through TLS, and translates the results of OpenSSL and of
 * the socket calls into one IoResult, so that the caller can wait in the right direction and try
 * again. For TLS, startTls() prepares the session and handshakeStep() is repeated until it gives
 * IoData; read() and write() then go through m_ssl. While m_ssl is null they use the socket
 * directly.
 */
#include "core/log.h"
#include "sources/httpengine_p.h"

#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <sys/socket.h>

namespace Kestrel {

namespace {

QString firstSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

void HttpConnection::close() {
    // The session goes first, since it still refers to the descriptor that m_socket holds.
    freeSSL();
    m_socket.reset();
}

void HttpConnection::freeSSL() {
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_context) {
        SSL_CTX_free(m_context);
        m_context = nullptr;
    }
}

bool HttpConnection::startTls(const QString& host) {
    m_context = SSL_CTX_new(TLS_client_method());
    if (!m_context) {
        KLOG(Error, Core) << "failed to create SSL context";
        return false;
    }
    // Certification authorities: the system's store, or the file and directory that SSL_CERT_FILE and SSL_CERT_DIR
    // name.
    SSL_CTX_set_default_verify_paths(m_context);
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    // A lengthless body ends when the peer closes, often without a close-notify.
    SSL_CTX_set_options(m_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    m_ssl = SSL_new(m_context);
    if (!m_ssl) {
        KLOG(Error, Core) << "SSL_new() failed";
        return false;
    }
    const QByteArray name = host.toUtf8();
    // An address is compared with the certificate's IP entries and not sent as the server name,
    // which TLS reserves for host names. For a name, the extension lets the server choose its
    // certificate, and SSL_set1_host makes verification compare the name; the chain check alone
    // would accept another site's valid certificate.
    const bool literal = !QHostAddress(host).isNull();
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.constData());
    } else {
        SSL_set_tlsext_host_name(m_ssl, name.constData());
        SSL_set1_host(m_ssl, name.constData());
    }
    if (!SSL_set_fd(m_ssl, m_socket.get())) {
        KLOG(Error, Core) << "BIO_new_socket() failed";
        return false;
    }
    SSL_set_connect_state(m_ssl);
    return true;
}

HttpConnection::IoResult HttpConnection::handshakeStep(QString* error) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry would turn a mere
    // wait into a failure.
    ERR_clear_error();
    const int r = SSL_connect(m_ssl);
    if (r == 1)
        return IoData;
    switch (SSL_get_error(m_ssl, r)) {
    case SSL_ERROR_WANT_READ:
        return IoWouldBlockRead;
    case SSL_ERROR_WANT_WRITE:
        return IoWouldBlockWrite;
    default:
        *error = firstSslError();
        const long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK)
            *error +=
                QLatin1String(" (") + QString::fromLatin1(X509_verify_cert_error_string(verify)) + QLatin1Char(')');
        return IoError;
    }
}

// Ask before close(): freeSSL() discards the session with its verdict, and the answer is then
// false.
bool HttpConnection::certificateRejected() const {
    return m_ssl && SSL_get_verify_result(m_ssl) != X509_V_OK;
}

// What an SSL_read or SSL_write result `r` means, `*n` bytes when it moved some.
HttpConnection::IoResult HttpConnection::tlsResult(int r, int* n) const {
    if (r > 0) {
        *n = r;
        return IoData;
    }
    switch (SSL_get_error(m_ssl, r)) {
    case SSL_ERROR_WANT_READ:
        return IoWouldBlockRead;
    case SSL_ERROR_WANT_WRITE:
        return IoWouldBlockWrite;
    case SSL_ERROR_ZERO_RETURN:
        return IoEof;
    default:
        errno = EIO;
        return IoError;
    }
}

// What a recv or send result `r` means.
HttpConnection::IoResult HttpConnection::socketResult(ssize_t r, int* n, IoResult wouldBlock) {
    if (r > 0) {
        *n = int(r);
        return IoData;
    }
    if (r == 0)
        return IoEof;
    // An interrupted call has moved nothing and counts as a wait, so the caller simply tries
    // again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return wouldBlock;
    return IoError;
}

HttpConnection::IoResult HttpConnection::read(unsigned char* data, int size, int* n) {
    if (m_ssl) {
        ERR_clear_error();
        return tlsResult(SSL_read(m_ssl, data, size), n);
    }
    return socketResult(::recv(m_socket.get(), data, size_t(size), 0), n, IoWouldBlockRead);
}

// On IoData, `*n` may be less than `size`. Over TLS, a write that would block must be repeated
// with the same data, as OpenSSL may have begun its record. MSG_NOSIGNAL makes a closed peer an
// error instead of a SIGPIPE.
HttpConnection::IoResult HttpConnection::write(const char* data, int size, int* n) {
    if (m_ssl) {
        ERR_clear_error();
        return tlsResult(SSL_write(m_ssl, data, size), n);
    }
    return socketResult(::send(m_socket.get(), data, size_t(size), MSG_NOSIGNAL), n, IoWouldBlockWrite);
}

// Decrypted bytes can wait inside OpenSSL while the socket has none, so polling the descriptor
// alone could sleep on data already here.
bool HttpConnection::hasPending() const {
    return m_ssl && SSL_pending(m_ssl) > 0;
}

} // namespace Kestrel
