/*
 * Builds the decoding chain and passes calls into it. The extractor takes the PES packets, gathers
 * pages with the byte decoder and the cache, and hands them to the presentation manager, which is
 * given the line decoder and the device. Page choice and cache calls go to the extractor, the
 * language goes to the two drawing parts. The parts are joined by raw pointers, so the order of
 * creation and deletion matters.
 */
#include "teletext/decoder.h"

#include "teletext/bytedecoder.h"
#include "teletext/linedecoder.h"
#include "teletext/pagecache.h"
#include "teletext/pageextractor.h"
#include "teletext/presentationmanager.h"

#include <cstring>

namespace {

struct Language {
    const char* code;
    EG0set g0;
    ELatinG0NationalSet subset;
};

// Some languages stand under two codes, such as fra and fre. The subset in the rus row counts once
// an Escape code switches a row to Latin.
const Language kLanguages[] = {
    {"eng", EG0set_Latin, ELatinG0NationalSet_English},
    {"fra", EG0set_Latin, ELatinG0NationalSet_French},
    {"fre", EG0set_Latin, ELatinG0NationalSet_French},
    {"swe", EG0set_Latin, ELatinG0NationalSet_SwedishFinnishHungarian},
    {"nor", EG0set_Latin, ELatinG0NationalSet_SwedishFinnishHungarian},
    {"fin", EG0set_Latin, ELatinG0NationalSet_SwedishFinnishHungarian},
    {"hun", EG0set_Latin, ELatinG0NationalSet_SwedishFinnishHungarian},
    {"ces", EG0set_Latin, ELatinG0NationalSet_CzechSlovak},
    {"cze", EG0set_Latin, ELatinG0NationalSet_CzechSlovak},
    {"slk", EG0set_Latin, ELatinG0NationalSet_CzechSlovak},
    {"slo", EG0set_Latin, ELatinG0NationalSet_CzechSlovak},
    {"ger", EG0set_Latin, ELatinG0NationalSet_German},
    {"deu", EG0set_Latin, ELatinG0NationalSet_German},
    {"por", EG0set_Latin, ELatinG0NationalSet_PortugueseSpanish},
    {"spa", EG0set_Latin, ELatinG0NationalSet_PortugueseSpanish},
    {"ita", EG0set_Latin, ELatinG0NationalSet_Italian},
    {"ron", EG0set_Latin, ELatinG0NationalSet_Rumanian},
    {"rum", EG0set_Latin, ELatinG0NationalSet_Rumanian},
    {"lit", EG0set_Latin, ELatinG0NationalSet_LettishLithuanian},
    {"pol", EG0set_Latin, ELatinG0NationalSet_Polish},
    {"srp", EG0set_Latin, ELatinG0NationalSet_SerbianCroatianSlovenian},
    {"hrv", EG0set_Latin, ELatinG0NationalSet_SerbianCroatianSlovenian},
    {"slv", EG0set_Latin, ELatinG0NationalSet_SerbianCroatianSlovenian},
    {"est", EG0set_Latin, ELatinG0NationalSet_Estonian},
    {"trk", EG0set_Latin, ELatinG0NationalSet_Turkish},
    {"tur", EG0set_Latin, ELatinG0NationalSet_Turkish},
    {"rus", EG0set_Cyrillic, ELatinG0NationalSet_English},
};

} // namespace

// Members are initialised in the order the class declares them, which must keep each part ahead of
// those that take its pointer.
Decoder::Decoder(IPresentationDevice* device)
    : m_cache(new PageCache)
    , m_bytes(new ByteDecoder)
    , m_lineDecoder(new LineDecoder(device))
    , m_presentation(new PresentationManager(m_bytes, device, m_lineDecoder))
    , m_extractor(new PageExtractor(m_bytes, m_cache, m_presentation)) {}

Decoder::~Decoder() {
    // The extractor goes first because it holds pointers to the cache, the byte decoder and the
    // presentation manager.
    delete m_extractor;
    delete m_cache;
    delete m_presentation;
    delete m_lineDecoder;
    delete m_bytes;
}

bool Decoder::setPageNumber(unsigned char magazine, unsigned char page) {
    return m_extractor->setPageNumber(magazine, page);
}

bool Decoder::enableSearchPage(bool enable) {
    return m_extractor->enableSearchPage(enable);
}

bool Decoder::addPESPacket(const unsigned char* pes, std::size_t size) {
    return m_extractor->parsePesPacket(pes, size);
}

unsigned int Decoder::getCacheSize() const {
    return m_extractor->getCacheSize();
}

void Decoder::clearCache() {
    m_extractor->clearCache();
}

bool Decoder::setLanguage(const char* code) {
    EG0set g0 = EG0set_Latin;
    ELatinG0NationalSet subset = ELatinG0NationalSet_English;
    bool known = false;
    if (code && std::strlen(code) >= 3) {
        for (const Language& language : kLanguages) {
            // Only the first three characters count, so "german" matches "ger".
            if (std::strncmp(code, language.code, 3) == 0) {
                g0 = language.g0;
                subset = language.subset;
                known = true;
                break;
            }
        }
    }
    // Both parts are set even for an unknown code, so no earlier language stays in force.
    m_presentation->setLanguage(g0, subset);
    m_lineDecoder->setLanguage(g0, subset);
    return known;
}
