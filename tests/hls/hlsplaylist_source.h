#pragma once

#include "sources/abstractsource.h"

#include <QByteArray>

namespace Kestrel {
namespace TestSupport {

/// A source that hands out a fixed text in pieces of `piece` bytes, one piece per read, as a transfer in progress
/// does. After `cutAt` bytes it either stalls (waits fail, no end) or fails (reads return -1).
class PieceSource : public AbstractSource {
public:
    enum class Cut { None, Stall, Fail };

    explicit PieceSource(QByteArray text, int piece = 1 << 20, Cut cut = Cut::None, int cutAt = -1)
        : m_text(std::move(text))
        , m_piece(piece)
        , m_cut(cut)
        , m_cutAt(cut == Cut::None ? int(m_text.size()) : cutAt) {
        open();
    }

    bool atEnd() const override { return m_cut == Cut::None && m_pos >= m_text.size(); }
    qint64 bytesAvailable() const override { return qMax(0, m_cutAt - m_pos); }
    qint64 size() const override { return 0; }
    bool isSequential() const override { return true; }
    bool seek(qint64) override { return false; }
    qint64 pos() const override { return m_pos; }
    bool waitForReadyRead(int) override {
        ++m_waits;
        return m_pos < m_cutAt || atEnd();
    }
    qint64 readData(char* data, qint64 maxSize) override {
        if (m_pos >= m_cutAt)
            return m_cut == Cut::Fail ? -1 : 0;
        const int n = int(qMin<qint64>(qMin(m_piece, m_cutAt - m_pos), maxSize));
        memcpy(data, m_text.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    int waits() const { return m_waits; }

private:
    QByteArray m_text;
    int m_piece;
    Cut m_cut;
    int m_cutAt;
    int m_pos = 0;
    int m_waits = 0;
};

} // namespace TestSupport
} // namespace Kestrel
