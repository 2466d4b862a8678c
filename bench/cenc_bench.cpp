// Common-encryption samples decrypted through the clear-key module, as the DASH demultiplexer has them decrypted
// (table, sample decrypter, manager, module), against `openssl speed -evp aes-128-ctr` on the same machine.
//   build/bin/kestrel_cenc_bench [seconds per round, default 1]
// The clear-key module stands in for a real one: this measures our side of the path and the module's cipher.
#include "cas/widevine.h"
#include "cas/widevinesampledecrypter.h"
#include "cdmtesting.h"
#include "mp4/cencsampleinfotable.h"
#include "support/board.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace CdmTesting;

constexpr int kSampleBytes = 16 * 1024;
constexpr int kSamples = 64;
/// As in video: each sample's first bytes (its NAL header) stay clear.
constexpr int kClearBytes = 5;
constexpr int kRounds = 3;

/// AES-128-CTR of `sample` past its clear bytes under `iv` (8 bytes, the rest 0).
QByteArray encrypted(const QByteArray& sample, const QByteArray& iv) {
    QByteArray out = sample;
    const QByteArray counter = iv + QByteArray(8, 0);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(kKey.constData()),
                       reinterpret_cast<const unsigned char*>(counter.constData()));
    int n = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(out.data()) + kClearBytes;
    EVP_EncryptUpdate(ctx.get(), bytes, &n, bytes, out.size() - kClearBytes);
    return out;
}

/// The serialised sample information of `kSamples` samples, each with its IV and one subsample.
AP4_CencSampleInfoTable* sampleTable(QList<QByteArray>* ivs) {
    auto* table = new AP4_CencSampleInfoTable(kSamples, 8);
    table->SetKId(reinterpret_cast<const AP4_UI08*>(kKeyId.constData()), 16);
    for (int i = 0; i < kSamples; ++i) {
        QByteArray iv(8, 0);
        iv[7] = char(i);
        iv[0] = char(0x5a);
        *ivs << iv;
        table->SetIv(AP4_Ordinal(i), reinterpret_cast<const AP4_UI08*>(iv.constData()));
    }
    // One record each: 16-bit clear and 32-bit encrypted size, big-endian.
    const quint32 encryptedBytes = kSampleBytes - kClearBytes;
    const AP4_UI08 record[6] = {0,
                                kClearBytes,
                                AP4_UI08(encryptedBytes >> 24),
                                AP4_UI08(encryptedBytes >> 16),
                                AP4_UI08(encryptedBytes >> 8),
                                AP4_UI08(encryptedBytes)};
    for (int i = 0; i < kSamples; ++i)
        table->AddSubSampleData(1, record);
    return table;
}

/// The rate that `openssl speed` gives for AES-128-CTR on blocks of the sample's size, in bytes a second; 0 when
/// it did not run.
double opensslRate(int seconds) {
    QProcess speed;
    speed.start("openssl", {"speed", "-evp", "aes-128-ctr", "-seconds", QString::number(seconds), "-bytes",
                            QString::number(kSampleBytes)});
    if (!speed.waitForFinished(60000 + seconds * 1000))
        return 0;
    // The summary line: "AES-128-CTR   123456.78k" (thousands of bytes a second).
    const QString out = QString::fromLatin1(speed.readAllStandardOutput());
    const QRegularExpressionMatch m =
        QRegularExpression("aes-128-ctr\\s+([0-9.]+)k", QRegularExpression::CaseInsensitiveOption).match(out);
    return m.hasMatch() ? m.captured(1).toDouble() * 1000.0 : 0.0;
}

} // namespace

int main(int argc, char** argv) {
    Kestrel::TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    useClearKeyModule();
    Kestrel::Widevine* manager = Kestrel::Widevine::instance();
    manager->setDelegate(new LicenceDelegate);
    if (!manager->init({})) {
        std::fprintf(stderr, "the clear-key module did not load\n");
        return 1;
    }
    const QByteArray box = psshFor({kKeyId});
    AP4_DataBuffer pssh(reinterpret_cast<const AP4_UI08*>(box.constData()), AP4_Size(box.size()));

    QList<QByteArray> ivs;
    AP4_CencSampleInfoTable* table = sampleTable(&ivs);
    // The decrypter requests the keys when it is made.
    AP4_WidevineSampleDecrypter decrypter(QUrl("file:///bench.mp4"), "video/mp4", table, &pssh);
    QList<AP4_DataBuffer> samples;
    QByteArray clearSample(kSampleBytes, 0);
    for (int i = 0; i < kSampleBytes; ++i)
        clearSample[i] = char(i * 31);
    for (const QByteArray& iv : ivs) {
        const QByteArray bytes = encrypted(clearSample, iv);
        samples << AP4_DataBuffer(reinterpret_cast<const AP4_UI08*>(bytes.constData()), AP4_Size(bytes.size()));
    }
    AP4_DataBuffer out;
    decrypter.SetSampleIndex(0);
    if (decrypter.DecryptSampleData(samples[0], out, nullptr) != AP4_SUCCESS ||
        QByteArray(reinterpret_cast<const char*>(out.GetData()), int(out.GetDataSize())) != clearSample) {
        std::fprintf(stderr, "a sample did not decrypt to its clear bytes\n");
        return 1;
    }

    // Other work on the machine moves both rates: the two take turns, and the best round of each counts.
    auto decryptFor = [&](int ms) {
        qint64 bytes = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            for (int i = 0; i < kSamples; ++i) {
                decrypter.SetSampleIndex(AP4_Ordinal(i));
                decrypter.DecryptSampleData(samples[i], out, nullptr);
                bytes += kSampleBytes;
            }
        }
        return double(bytes) / (clock.nsecsElapsed() / 1e9);
    };
    double ours = 0;
    double openssl = 0;
    for (int round = 0; round < kRounds; ++round) {
        ours = std::max(ours, decryptFor(seconds * 1000));
        openssl = std::max(openssl, opensslRate(seconds));
    }
    std::printf("CENC samples of %d KiB through the clear-key module: %.1f MB/s\n", kSampleBytes / 1024, ours / 1e6);
    if (openssl <= 0) {
        std::printf("openssl speed -evp aes-128-ctr did not run\n");
        return 1;
    }
    std::printf("openssl speed -evp aes-128-ctr, %d-byte blocks:      %.1f MB/s\n", kSampleBytes, openssl / 1e6);
    std::printf("ratio: %.2f (target at least 0.50)\n", ours / openssl);
    return 0;
}
