#include "cas/widevinesampledecrypter.h"

#include "cas/widevine.h"
#include "core/log.h"

#include <QList>
#include <QPair>

#include <cstring>

using Kestrel::Widevine;

namespace {

constexpr int kKeyIdSize = 16;
constexpr int kIvSize = 16;

} // namespace

AP4_WidevineSampleDecrypter::AP4_WidevineSampleDecrypter(const QUrl& url, const QString& mime,
                                                         AP4_CencSampleInfoTable* table, const AP4_DataBuffer* pssh)
    : m_table(table) {
    if (!table || !pssh) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "sample table is empty:" << (table ? "false" : "true")
                          << "or pssh is empty:" << (pssh ? "false" : "true");
        return;
    }
    const QByteArray server = qgetenv("WIDEVINE_SERVER_URL");
    QMap<QString, QVariant> params;
    if (!server.isEmpty())
        params.insert(QStringLiteral("-url"), QString::fromUtf8(server));
    Widevine* manager = Widevine::instance();
    manager->init(params);
    manager->setContentUrl(url);
    m_pssh = *pssh;
    m_mime = mime;
    requestKeys();
}

AP4_WidevineSampleDecrypter::~AP4_WidevineSampleDecrypter() = default;

void AP4_WidevineSampleDecrypter::requestKeys() {
    Widevine::instance()->requestKeys(m_mime, m_pssh.GetData(), int(m_pssh.GetDataSize()));
}

void AP4_WidevineSampleDecrypter::resetSampleInfoTable(const QString& mime, AP4_CencSampleInfoTable* table,
                                                       const AP4_DataBuffer* pssh) {
    m_sampleIndex = 0;
    m_table.reset(table);
    if (pssh) {
        m_pssh = *pssh;
        m_mime = mime;
        requestKeys();
    }
}

AP4_Result AP4_WidevineSampleDecrypter::DecryptSampleData(const AP4_DataBuffer& in, AP4_DataBuffer& out,
                                                          const AP4_UI08* iv) {
    const AP4_Ordinal i = m_sampleIndex++;
    if (!m_table || m_table->GetKid().GetDataSize() != kKeyIdSize || m_table->GetIvSize() > kIvSize)
        return AP4_ERROR_INVALID_FORMAT;
    AP4_UI08 wideIv[kIvSize] = {};
    if (iv) {
        std::memcpy(wideIv, iv, kIvSize);
    } else if (const AP4_UI08* own = m_table->GetIv(i)) {
        std::memcpy(wideIv, own, m_table->GetIvSize());
    } else {
        return AP4_ERROR_INVALID_FORMAT;
    }

    AP4_Cardinal count = 0;
    const AP4_UI16* clear = nullptr;
    const AP4_UI32* encrypted = nullptr;
    const AP4_Result info = m_table->GetSampleInfo(i, count, clear, encrypted);
    if (AP4_FAILED(info)) {
        KLOG(Error, Dash) << Q_FUNC_INFO << "failed to get sample info for sample" << i << "with error" << info;
        return info;
    }
    if (count && (!clear || !encrypted))
        return AP4_ERROR_INVALID_PARAMETERS;

    const AP4_UI64 size = in.GetDataSize();
    QList<QPair<int, int>> pairs;
    if (count == 0)
        pairs.append({0, int(size)});
    AP4_UI64 left = size;
    for (AP4_Cardinal j = 0; j < count; ++j) {
        AP4_UI64 clearBytes = clear[j];
        AP4_UI64 encryptedBytes = encrypted[j];
        if (clearBytes + encryptedBytes > left) {
            KLOG(Error, Dash) << Q_FUNC_INFO << "clear" << clearBytes << "+ encrypted" << encryptedBytes
                              << "is more than bytes left" << left << "of" << size << "sample" << i << "subsample" << j
                              << "of" << count;
            dumpTable(AP4_Size(size));
            clearBytes = qMin(clearBytes, left);
            encryptedBytes = left - clearBytes;
        }
        pairs.append({int(clearBytes), int(encryptedBytes)});
        left -= clearBytes + encryptedBytes;
    }

    Widevine::SampleBuffer sample;
    sample.setSubsamples(pairs);
    sample.setData(in.GetData(), 0, int(size));
    sample.setTimestamp(qint64(m_timestamp));
    sample.setIV(wideIv, kIvSize);
    sample.setKeyId(m_table->GetKid().GetData(), kKeyIdSize);

    Widevine* manager = Widevine::instance();
    QByteArray result;
    if (!manager->decrypt(sample, &result)) {
        manager->invalidatePssh(QByteArray(reinterpret_cast<const char*>(m_pssh.GetData()), int(m_pssh.GetDataSize())));
        requestKeys();
        result.clear();
        if (!manager->decrypt(sample, &result)) {
            KLOG(Info, Dash) << Q_FUNC_INFO << "Decrypt(subsample_count = " << count << ") failed with error";
            return AP4_ERROR_INTERNAL;
        }
    }
    out.SetData(reinterpret_cast<const AP4_UI08*>(result.constData()), AP4_Size(result.size()));
    return AP4_SUCCESS;
}

void AP4_WidevineSampleDecrypter::dumpTable(AP4_Size sampleSize) const {
    for (AP4_Ordinal n = 0;; ++n) {
        AP4_Cardinal count = 0;
        const AP4_UI16* clear = nullptr;
        const AP4_UI32* encrypted = nullptr;
        const AP4_Result result = m_table->GetSampleInfo(n, count, clear, encrypted);
        AP4_UI64 clearSum = 0;
        AP4_UI64 encryptedSum = 0;
        for (AP4_Cardinal j = 0; result == AP4_SUCCESS && j < count; ++j) {
            clearSum += clear[j];
            encryptedSum += encrypted[j];
        }
        const bool whole = count == 0 || clearSum + encryptedSum == sampleSize;
        KLOG(Info, Dash) << Q_FUNC_INFO << "sample" << n + 1 << "subsamples" << count << "clear" << clearSum
                         << "encrypted" << encryptedSum << "data in size" << sampleSize << (whole ? " (!) " : " ");
        if (result == AP4_ERROR_OUT_OF_RANGE || result != AP4_SUCCESS)
            return;
    }
}
