#pragma once
// A common-encryption DASH presentation made from a clear one of ffmpeg's DASH muxer: each sample of each fragment
// is encrypted with AES-128-CTR under its own IV ('cenc' scheme; video NAL units keep their length and header
// clear), each fragment gets its sample information ('senc', 'saiz', 'saio'), each sample entry its protection
// scheme ('encv'/'enca' with 'frma', 'schm' and 'tenc'), each initialisation segment the protection-system box, and
// the manifest the content-protection descriptors. ffmpeg cannot write encryption information into fragments; what
// this writes is checked against `ffmpeg -decryption_key`.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QtEndian>

#include <openssl/evp.h>

#include <functional>
#include <memory>

namespace CencDash {

inline QByteArray be32(quint32 v) {
    QByteArray b(4, 0);
    qToBigEndian(v, b.data());
    return b;
}
inline QByteArray be16(quint16 v) {
    QByteArray b(2, 0);
    qToBigEndian(v, b.data());
    return b;
}
inline quint32 read32(const QByteArray& b, int at) {
    return qFromBigEndian<quint32>(b.constData() + at);
}
inline QByteArray box(const char* type, const QByteArray& body) {
    return be32(quint32(8 + body.size())) + QByteArray(type, 4) + body;
}
inline QByteArray fullBox(const char* type, int version, quint32 flags, const QByteArray& body) {
    return box(type, be32((quint32(version) << 24) | flags) + body);
}

/// The boxes of `bytes` from `at` to `end`, each as its type and its whole bytes.
inline QList<QPair<QByteArray, QByteArray>> children(const QByteArray& bytes, int at, int end) {
    QList<QPair<QByteArray, QByteArray>> list;
    while (at + 8 <= end) {
        const int size = int(read32(bytes, at));
        if (size < 8 || at + size > end)
            break;
        list << qMakePair(bytes.mid(at + 4, 4), bytes.mid(at, size));
        at += size;
    }
    return list;
}

/// `container` with each child passed through `change` (which may return it changed, or more boxes) and `extra`
/// appended; the header (and `keep` bytes after it) as they were.
inline QByteArray rebuilt(const QByteArray& container, int keep,
                          const std::function<QByteArray(const QByteArray&, const QByteArray&)>& change,
                          const QByteArray& extra = {}) {
    QByteArray body = container.mid(8, keep);
    for (const auto& child : children(container, 8 + keep, container.size()))
        body += change(child.first, child.second);
    return box(container.mid(4, 4).constData(), body + extra);
}

struct Keys {
    QByteArray keyId;
    QByteArray key;
    QByteArray pssh; ///< a whole protection-system box
};

/// A sample entry made protected: its type becomes `protectedType`, and the scheme boxes follow its children.
inline QByteArray protectedEntry(const QByteArray& entry, const char* protectedType, int fixedBytes, const Keys& keys) {
    const QByteArray original = entry.mid(4, 4);
    const QByteArray tenc = fullBox("tenc", 0, 0, QByteArray(2, 0) + QByteArray(1, 1) + QByteArray(1, 8) + keys.keyId);
    const QByteArray sinf =
        box("sinf", box("frma", original) + fullBox("schm", 0, 0, "cenc" + be32(0x10000)) + box("schi", tenc));
    QByteArray made = box(protectedType, entry.mid(8) + sinf);
    Q_UNUSED(fixedBytes);
    return made;
}

/// The initialisation segment with protected sample entries and the protection-system box in its movie box.
inline QByteArray protectedInit(const QByteArray& init, const Keys& keys) {
    std::function<QByteArray(const QByteArray&, const QByteArray&)> walk = [&](const QByteArray& type,
                                                                               const QByteArray& b) -> QByteArray {
        if (type == "moov")
            return rebuilt(b, 0, walk, keys.pssh);
        if (type == "trak" || type == "mdia" || type == "minf" || type == "stbl")
            return rebuilt(b, 0, walk);
        if (type == "stsd") {
            return rebuilt(b, 8, [&](const QByteArray& entryType, const QByteArray& entry) {
                if (entryType == "avc1")
                    return protectedEntry(entry, "encv", 78, keys);
                if (entryType == "mp4a")
                    return protectedEntry(entry, "enca", 28, keys);
                return entry;
            });
        }
        return b;
    };
    QByteArray out;
    for (const auto& top : children(init, 0, init.size()))
        out += walk(top.first, top.second);
    return out;
}

/// AES-128-CTR of `bytes` in place from `at` for `size` bytes, continuing the key stream of `ctx`.
inline void encryptRun(EVP_CIPHER_CTX* ctx, QByteArray& bytes, int at, int size) {
    int written = 0;
    auto* p = reinterpret_cast<unsigned char*>(bytes.data()) + at;
    EVP_EncryptUpdate(ctx, p, &written, p, size);
}

/// A media segment of one track with each sample encrypted and its sample information added; `video` keeps each
/// NAL unit's 4-byte length and 1-byte header clear. `ivSeed` makes the IVs of each segment differ.
inline QByteArray protectedSegment(const QByteArray& segment, const Keys& keys, bool video, quint32 ivSeed) {
    QByteArray out = segment;
    int moofAt = -1;
    int mdatAt = -1;
    for (int at = 0; at + 8 <= out.size();) {
        const int size = int(read32(out, at));
        if (out.mid(at + 4, 4) == "moof")
            moofAt = at;
        if (out.mid(at + 4, 4) == "mdat")
            mdatAt = at;
        if (size < 8)
            return {};
        at += size;
    }
    if (moofAt < 0 || mdatAt < 0)
        return {};
    const QByteArray moof = out.mid(moofAt, int(read32(out, moofAt)));
    // The track fragment: sample sizes from 'trun', or the default of 'tfhd'; the data offset from the moof start.
    const auto trafs = children(moof, 8, moof.size());
    QByteArray traf;
    for (const auto& child : trafs) {
        if (child.first == "traf")
            traf = child.second;
    }
    quint32 defaultSize = 0;
    QList<quint32> sizes;
    int dataOffset = 0;
    for (const auto& child : children(traf, 8, traf.size())) {
        const QByteArray& b = child.second;
        const quint32 flags = read32(b, 8) & 0xFFFFFF;
        if (child.first == "tfhd") {
            int at = 16 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0) + ((flags & 0x8) ? 4 : 0);
            if (flags & 0x10)
                defaultSize = read32(b, at);
        } else if (child.first == "trun") {
            const quint32 count = read32(b, 12);
            int at = 16;
            if (flags & 0x1) {
                dataOffset = int(read32(b, at));
                at += 4;
            }
            if (flags & 0x4)
                at += 4;
            for (quint32 i = 0; i < count; ++i) {
                if (flags & 0x100)
                    at += 4;
                sizes << ((flags & 0x200) ? read32(b, at) : defaultSize);
                at += (flags & 0x200) ? 4 : 0;
                at += (flags & 0x400) ? 4 : 0;
                at += (flags & 0x800) ? 4 : 0;
            }
        }
    }
    // Encrypt each sample where it lies; gather its IV and subsamples.
    QByteArray records;
    int at = moofAt + dataOffset;
    for (int i = 0; i < sizes.size(); ++i) {
        const int size = int(sizes[i]);
        const QByteArray iv = be32(ivSeed) + be32(quint32(i));
        std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        const QByteArray counter = iv + QByteArray(8, 0);
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr,
                           reinterpret_cast<const unsigned char*>(keys.key.constData()),
                           reinterpret_cast<const unsigned char*>(counter.constData()));
        records += iv;
        if (!video) {
            encryptRun(ctx.get(), out, at, size);
        } else {
            QByteArray subsamples;
            int count = 0;
            for (int nal = 0; nal + 5 <= size; ++count) {
                const int length = int(read32(out, at + nal));
                const int whole = qMin(4 + length, size - nal);
                encryptRun(ctx.get(), out, at + nal + 5, whole - 5);
                subsamples += be16(5) + be32(quint32(whole - 5));
                nal += whole;
            }
            records += be16(quint16(count)) + subsamples;
        }
        at += size;
    }
    // 'saiz' with each sample's record size, 'saio' pointing at the records of 'senc', all at the end of the traf.
    QByteArray recordSizes;
    {
        int r = 0;
        for (int i = 0; i < sizes.size(); ++i) {
            int length = 8;
            if (video)
                length += 2 + 6 * int(qFromBigEndian<quint16>(records.constData() + r + 8));
            recordSizes += char(length);
            r += length;
        }
    }
    const QByteArray senc = fullBox("senc", 0, video ? 0x2 : 0, be32(quint32(sizes.size())) + records);
    const QByteArray saiz = fullBox("saiz", 0, 0, QByteArray(1, 0) + be32(quint32(sizes.size())) + recordSizes);
    const int saioSize = 8 + 4 + 4 + 4;
    const int grown = saiz.size() + saioSize + senc.size();
    // The records start after the moof's own header and boxes, the traf's boxes, 'saiz', 'saio' and the 'senc' header.
    const int recordsOffset = moof.size() + saiz.size() + saioSize + 16;
    const QByteArray saio = fullBox("saio", 0, 0, be32(1) + be32(quint32(recordsOffset)));
    const QByteArray newTraf = rebuilt(
        traf, 0,
        [&](const QByteArray& type, const QByteArray& b) {
            if (type != "trun" || !(read32(b, 8) & 0x1))
                return b;
            QByteArray changed = b;
            qToBigEndian(quint32(dataOffset + grown), changed.data() + 16);
            return changed;
        },
        saiz + saio + senc);
    const QByteArray newMoof =
        rebuilt(moof, 0, [&](const QByteArray& type, const QByteArray& b) { return type == "traf" ? newTraf : b; });
    out = out.left(moofAt) + newMoof + out.mid(moofAt + moof.size());
    // The segment index references moof and mdat together.
    for (int s = 0; s + 8 <= moofAt; s += int(read32(out, s))) {
        if (out.mid(s + 4, 4) != "sidx")
            continue;
        const int version = quint8(out[s + 8]);
        const int references = s + 12 + 8 + (version == 0 ? 8 : 16) + 2;
        const quint16 count = qFromBigEndian<quint16>(out.constData() + references);
        if (count >= 1) {
            const quint32 first = read32(out, references + 2);
            qToBigEndian((first & 0x80000000u) | ((first & 0x7FFFFFFFu) + quint32(grown)), out.data() + references + 2);
        }
    }
    return out;
}

/// `mpd` (or a piece of one) with the content-protection descriptors of `keys` in each of its adaptation sets.
inline QByteArray withProtection(QByteArray mpd, const Keys& keys) {
    const QByteArray keyId = keys.keyId.toHex();
    const QByteArray uuid =
        keyId.left(8) + '-' + keyId.mid(8, 4) + '-' + keyId.mid(12, 4) + '-' + keyId.mid(16, 4) + '-' + keyId.mid(20);
    const QByteArray descriptors =
        "\n<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\" "
        "xmlns:cenc=\"urn:mpeg:cenc:2013\" cenc:default_KID=\"" +
        uuid + "\"/>\n<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>\n";
    int at = 0;
    while ((at = mpd.indexOf("<AdaptationSet", at)) >= 0) {
        const int end = mpd.indexOf('>', at);
        mpd.insert(end + 1, descriptors);
        at = end;
    }
    return mpd;
}

/// Protects ffmpeg's presentation in `dir` (m.mpd, init-stream<N>.m4s, chunk-stream<N>-<number>.m4s; stream 0
/// video, 1 audio) in place. False when a file is not as expected.
inline bool protectPresentation(const QString& dir, const Keys& keys) {
    QDir folder(dir);
    auto rewrite = [&](const QString& name, const std::function<QByteArray(const QByteArray&)>& change) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadWrite))
            return false;
        const QByteArray changed = change(file.readAll());
        if (changed.isEmpty())
            return false;
        file.resize(0);
        file.seek(0);
        return file.write(changed) == changed.size();
    };
    for (int stream = 0; stream < 2; ++stream) {
        if (!rewrite(QStringLiteral("init-stream%1.m4s").arg(stream),
                     [&](const QByteArray& b) { return protectedInit(b, keys); }))
            return false;
        const QStringList chunks =
            folder.entryList({QStringLiteral("chunk-stream%1-*.m4s").arg(stream)}, QDir::Files, QDir::Name);
        if (chunks.isEmpty())
            return false;
        quint32 seed = quint32(stream + 1) << 16;
        for (const QString& chunk : chunks) {
            if (!rewrite(chunk, [&](const QByteArray& b) { return protectedSegment(b, keys, stream == 0, ++seed); }))
                return false;
        }
    }
    return rewrite(QStringLiteral("m.mpd"), [&](QByteArray mpd) { return withProtection(mpd, keys); });
}

} // namespace CencDash
