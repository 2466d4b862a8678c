/*
 * Builds the value of an Authorization header from the server's challenge, the credentials and the
 * request. The challenge is searched for a Digest scheme first; its parameters are parsed into a
 * map and hashed with the credentials, method and target into the response. Without a Digest
 * scheme, Basic is tried. No state is kept between calls, so the caller has to count the uses of a
 * nonce.
 */
#include "sources/httpauth.h"

#include <QCryptographicHash>
#include <QMap>
#include <QRandomGenerator>

namespace Kestrel {

namespace {

QByteArray md5Hex(const QByteArray& text) {
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// The parameters of the challenge of `scheme` in `challenge`: name=value or name="value" items separated by commas,
// up to the next scheme. Names are lower-cased.
QMap<QByteArray, QByteArray> challengeParameters(const QByteArray& challenge, int from) {
    QMap<QByteArray, QByteArray> parameters;
    int at = from;
    while (at < challenge.size()) {
        while (at < challenge.size() && (challenge[at] == ' ' || challenge[at] == ','))
            ++at;
        const int equals = challenge.indexOf('=', at);
        if (equals < 0)
            break;
        const QByteArray name = challenge.mid(at, equals - at).trimmed().toLower();
        // In realm="a", Basic realm="b" the second name reads "basic realm"; its space ends the
        // list before the other scheme's realm can replace the first.
        if (name.contains(' '))
            break; // the next scheme begins
        at = equals + 1;
        QByteArray value;
        // Commas inside quotes belong to the value, as in qop="auth,auth-int", and a backslash
        // makes the next character literal.
        if (at < challenge.size() && challenge[at] == '"') {
            ++at;
            while (at < challenge.size() && challenge[at] != '"') {
                if (challenge[at] == '\\' && at + 1 < challenge.size())
                    ++at;
                value += challenge[at++];
            }
            ++at;
        } else {
            const int end = challenge.indexOf(',', at);
            value = challenge.mid(at, end < 0 ? -1 : end - at).trimmed();
            at = end < 0 ? int(challenge.size()) : end;
        }
        parameters.insert(name, value);
    }
    return parameters;
}

// Gives the index just after the scheme's name, or -1: "digest" in a text that begins "Digest
// realm" gives 6. The scheme must be passed in lower case, because the text is lowered before the
// search. A hit inside a longer word is passed over.
int schemeAt(const QByteArray& challenge, const QByteArray& scheme) {
    const QByteArray lower = challenge.toLower();
    for (int at = lower.indexOf(scheme); at >= 0; at = lower.indexOf(scheme, at + 1)) {
        const bool starts = at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ',';
        const int after = at + scheme.size();
        if (starts && (after == lower.size() || lower[after] == ' '))
            return after;
    }
    return -1;
}

QByteArray quoted(const QByteArray& value) {
    QByteArray escaped = value;
    // Backslashes go first: in the other order, the ones put before quotes would be doubled.
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + escaped + '"';
}

} // namespace

QByteArray httpAuthorization(const QString& challenge, const QString& user, const QString& password,
                             const QByteArray& method, const QByteArray& uri, int nonceCount) {
    const QByteArray text = challenge.toLatin1();
    const QByteArray name = user.toUtf8();
    const QByteArray secret = password.toUtf8();
    const int digest = schemeAt(text, "digest");
    if (digest >= 0) {
        const QMap<QByteArray, QByteArray> p = challengeParameters(text, digest);
        // A challenge that names no algorithm means MD5.
        const QByteArray algorithm = p.value("algorithm", "MD5");
        if (algorithm.compare("MD5", Qt::CaseInsensitive) != 0 || !p.contains("nonce"))
            return {};
        const QByteArray realm = p.value("realm");
        const QByteArray nonce = p.value("nonce");
        const QByteArray ha1 = md5Hex(name + ':' + realm + ':' + secret);
        const QByteArray ha2 = md5Hex(method + ':' + uri);
        QByteArray answer = "Digest username=" + quoted(name) + ", realm=" + quoted(realm) +
                            ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri) + ", algorithm=MD5";
        const bool qopAuth = p.contains("qop") && p.value("qop").split(',').contains("auth");
        if (qopAuth) {
            // Eight hexadecimal digits, 0000000a for the tenth request. The count and the client
            // nonce must be the same in the header as in the hash, because the server recomputes
            // the hash from what it receives.
            const QByteArray nc = QByteArray::number(nonceCount, 16).rightJustified(8, '0');
            const QByteArray cnonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
            answer += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce) +
                      ", response=" + quoted(md5Hex(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2));
        } else {
            answer += ", response=" + quoted(md5Hex(ha1 + ':' + nonce + ':' + ha2));
        }
        if (p.contains("opaque"))
            answer += ", opaque=" + quoted(p.value("opaque"));
        return answer;
    }
    if (schemeAt(text, "basic") >= 0)
        return "Basic " + (name + ':' + secret).toBase64();
    return {};
}

} // namespace Kestrel
