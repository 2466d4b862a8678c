// The DASH demuxer's decrypters of protected tracks come from the Widevine manager.
#include "dash/widevinedecrypters.h"

#include "cas/widevinesampledecrypter.h"
#include "dash/mp4pesdemuxer.h"

namespace Kestrel {

namespace {

class WidevineDecrypterFactory : public SampleDecrypterFactory {
public:
    AP4_SampleDecrypter* createDecrypter(const QUrl& contentUrl, const QString& mimeType,
                                         AP4_CencSampleInfoTable* table, const AP4_DataBuffer* pssh) override {
        return new AP4_WidevineSampleDecrypter(contentUrl, mimeType, table, pssh);
    }
    void resetSampleInfoTable(AP4_SampleDecrypter* decrypter, const QString& mimeType, AP4_CencSampleInfoTable* table,
                              const AP4_DataBuffer* pssh) override {
        if (auto* widevine = dynamic_cast<AP4_WidevineSampleDecrypter*>(decrypter))
            widevine->resetSampleInfoTable(mimeType, table, pssh);
        else
            delete table;
    }
};

} // namespace

void installWidevineSampleDecrypters() {
    static WidevineDecrypterFactory factory;
    Mp4PESDemuxer::setSampleDecrypterFactory(&factory);
}

} // namespace Kestrel

namespace {
// The demuxer finds the decrypters from the start, whether or not the application has started the manager.
const bool g_decryptersInstalled = (Kestrel::installWidevineSampleDecrypters(), true);
} // namespace
