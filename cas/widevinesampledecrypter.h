#pragma once
// Decrypts the common-encryption samples of one protected track of a fragmented MP4 stream through the Widevine
// manager, with the IVs, subsample maps and key id of the fragment's sample table. Thread: the DASH injecting thread.

#include "mp4/cencsampleinfotable.h"
#include "mp4/databuffer.h"
#include "mp4/sampledecrypter.h"

#include <QString>
#include <QUrl>

#include <memory>

class AP4_WidevineSampleDecrypter : public AP4_SampleDecrypter {
public:
    /// Takes `table`; with a table and a box, initialises the manager (licence server from "WIDEVINE_SERVER_URL"
    /// when set), tells it the content URL and requests the keys of `pssh` (a whole serialised box).
    AP4_WidevineSampleDecrypter(const QUrl& url, const QString& mime, AP4_CencSampleInfoTable* table,
                                const AP4_DataBuffer* pssh);
    ~AP4_WidevineSampleDecrypter() override;

    /// The next fragment's table, from its first sample; a non-null `pssh` replaces the box and requests its keys.
    void resetSampleInfoTable(const QString& mime, AP4_CencSampleInfoTable* table, const AP4_DataBuffer* pssh);
    void SetTimestamp(AP4_UI64 timestamp) { m_timestamp = timestamp; }
    /// AP4_ERROR_INVALID_FORMAT without a table, a usable IV or a 16-byte key id; AP4_ERROR_INTERNAL when the
    /// manager cannot decrypt even after one fresh key request.
    AP4_Result DecryptSampleData(const AP4_DataBuffer& in, AP4_DataBuffer& out, const AP4_UI08* iv) override;

private:
    void requestKeys();
    void dumpTable(AP4_Size sampleSize) const;

    std::unique_ptr<AP4_CencSampleInfoTable> m_table;
    AP4_UI64 m_timestamp = 0;
    AP4_DataBuffer m_pssh;
    QString m_mime;
};
