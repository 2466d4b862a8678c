// A common-encryption program played by the transport-stream file injector: the PMT names the video stream's CA
// descriptor, the protection-system box on its PID brings the keys (through the application's delegate), and the
// video decoder receives the clear PES stream, less the last access unit, which no later offset completes.
#include "cas/widevine.h"
#include "cdmtesting.h"
#include "cencstream.h"
#include "injectors/injectortsfile.h"
#include "injectors/ts/crc32.h"
#include "support/capturingpipeline.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace CdmTesting;
using namespace CencTesting;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr int kPmtPid = 0x1000;

/// One table section in a packet of its own, with its pointer field and CRC.
QByteArray sectionPacket(int pid, const QByteArray& sectionWithoutCrc, int& counter) {
    QByteArray section = sectionWithoutCrc;
    const std::uint32_t crc = Kestrel::Ts::crc32Mpeg2(reinterpret_cast<const std::uint8_t*>(section.constData()),
                                                      std::size_t(section.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        section.append(char(crc >> shift));
    QByteArray p(4, 0);
    p[0] = 0x47;
    p[1] = char(0x40 | (pid >> 8));
    p[2] = char(pid & 0xFF);
    p[3] = char(0x10 | (counter++ & 0x0F));
    p += QByteArray(1, 0) + section;
    return p + QByteArray(188 - p.size(), char(0xFF));
}

QByteArray tableHeader(int tableId, int extension, int sectionLength) {
    QByteArray h;
    h.append(char(tableId));
    h.append(char(0xB0 | ((sectionLength >> 8) & 0x0F)));
    h.append(char(sectionLength & 0xFF));
    h.append(char(extension >> 8));
    h.append(char(extension & 0xFF));
    h.append(char(0xC1));
    h.append(char(0));
    h.append(char(0));
    return h;
}

QByteArray pat(int& counter) {
    const QByteArray programs =
        QByteArray::fromHex("0001") + QByteArray(1, char(0xE0 | (kPmtPid >> 8))) + QByteArray(1, char(kPmtPid & 0xFF));
    return sectionPacket(0, tableHeader(0, 1, 5 + programs.size() + 4) + programs, counter);
}

QByteArray pmt(int& counter) {
    const QByteArray ca = QByteArray(1, 0x09) + QByteArray(1, char(descriptorBody().size())) + descriptorBody();
    QByteArray body;
    body.append(char(0xE0 | (kPid >> 8)));
    body.append(char(kPid & 0xFF));
    body.append(char(0xF0));
    body.append(char(0));
    body.append(char(0x02)); // MPEG-2 video
    body.append(char(0xE0 | (kPid >> 8)));
    body.append(char(kPid & 0xFF));
    body.append(char(0xF0 | (ca.size() >> 8)));
    body.append(char(ca.size() & 0xFF));
    body += ca;
    return sectionPacket(kPmtPid, tableHeader(2, 1, 5 + body.size() + 4) + body, counter);
}

/// A payload of its own in one packet (no pointer field), stuffed by the adaptation field.
QByteArray payloadPacket(int pid, const QByteArray& payload, int& counter) {
    int c = counter;
    const QList<QByteArray> packets = packetise(payload, {false}, c, pid);
    counter = c;
    return packets.first();
}

} // namespace

TEST(CencInjector, ProtectedVideoReachesTheDecoderClear) {
    useClearKeyModule();
    auto* licences = new LicenceDelegate;
    Kestrel::Widevine::instance()->setDelegate(licences);
    ASSERT_TRUE(Kestrel::Widevine::instance()->init({}));

    QList<Pes> list;
    for (int p = 0; p < 8; ++p) {
        Pes pes{{}, p < 4 ? kKeyId : kOtherKeyId, p < 4 ? kKey : kOtherKey};
        pes.units << Unit{bytesOf(600 + p, p), QByteArray(7, char(0x10 + p)) + QByteArray(1, 1)};
        for (int u = 0; u < 3; ++u)
            pes.units << Unit{bytesOf(25 + u, p * 5 + u), QByteArray(7, char(0x60 + u)) + QByteArray(1, char(p))};
        list << pes;
    }
    const Stream s = makeStream(list);
    int patCounter = 0, pmtCounter = 0, ecmCounter = 0, psshCounter = 0;
    const QByteArray box = psshFor({kKeyId, kOtherKeyId});
    QByteArray file = pat(patCounter) + pmt(pmtCounter) + payloadPacket(0x102, box, psshCounter);
    for (int i = 0; i < s.packets.size(); ++i) {
        file += payloadPacket(0x101, s.ecms[i], ecmCounter);
        for (const QByteArray& packet : s.packets[i])
            file += packet;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath("cenc.ts");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    CapturingPipeline::install();
    // Twice, the keys forgotten in between: the first stop withdraws its flag from the key manager, so the second
    // play's key request is not refused.
    for (int round = 0; round < 2; ++round) {
        Kestrel::Widevine::instance()->invalidatePssh(box);
        Kestrel::InjectorTsFile injector;
        bool ended = false;
        int aboutToStart = 0;
        QObject::connect(&injector, &Kestrel::InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
        QObject::connect(&injector, &Kestrel::InjectorAbstract::endOfMediaReached, &injector, [&] { ended = true; });
        ASSERT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
        ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; })) << round;
        auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        ASSERT_NE(video, nullptr);
        video->attach();
        if (auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline()))
            audio->attach();
        injector.decodersReady();
        ASSERT_TRUE(waitFor([&] { return ended; }));
        const QByteArray expected = s.clear.left(s.clear.size() - list.last().units.last().bytes.size());
        const QByteArray got = video->data();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(got, expected) << round;
        injector.stop();
        EXPECT_EQ(licences->count(0), round + 1);
    }
}
