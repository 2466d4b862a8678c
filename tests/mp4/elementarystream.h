#pragma once

// What the PES packets of the demuxer carry, in a form that can be set against ffmpeg's own elementary streams.

#include <QByteArray>
#include <QList>

namespace Mp4Testing {

/// The payload of one PES packet; empty when `pes` is not one.
inline QByteArray pesPayload(const QByteArray& pes) {
    if (pes.size() < 9 || !pes.startsWith(QByteArray::fromHex("000001"))) {
        return {};
    }
    return pes.mid(9 + quint8(pes[8]));
}

/// The NAL units of an Annex B stream, start codes taken off.
inline QList<QByteArray> nalUnits(const QByteArray& annexB) {
    QList<QByteArray> units;
    const QByteArray startCode = QByteArray::fromHex("000001");
    int at = annexB.indexOf(startCode);
    while (at >= 0) {
        const int begin = at + 3;
        int next = annexB.indexOf(startCode, begin);
        int end = next < 0 ? annexB.size() : next;
        // A four-byte start code leaves its first zero on the unit before.
        if (next >= 0 && end > begin && annexB[end - 1] == '\0') {
            --end;
        }
        units.append(annexB.mid(begin, end - begin));
        at = next;
    }
    return units;
}

/// The units that carry pictures and their side information: delimiters and parameter sets, which each writer
/// places its own way, are left out, and for H.265 the prefix SEI, which ffmpeg also copies from the configuration.
inline QList<QByteArray> pictureUnits(const QByteArray& annexB, bool hevc) {
    QList<QByteArray> kept;
    for (const QByteArray& unit : nalUnits(annexB)) {
        if (unit.isEmpty()) {
            continue;
        }
        const int type = hevc ? (quint8(unit[0]) >> 1) & 0x3F : quint8(unit[0]) & 0x1F;
        const bool structural =
            hevc ? ((type >= 32 && type <= 35) || type == 39) : (type == 7 || type == 8 || type == 9);
        if (!structural) {
            kept.append(unit);
        }
    }
    return kept;
}

} // namespace Mp4Testing
