// The texts of the tuning values and the dvb:// channel URL.
#include "core/log.h"
#include "kestrel/dvbmanager.h"

#include <QUrlQuery>

namespace Kestrel {

namespace {

// The index is the TunerType value, so the order must follow the enum. The empty first text makes
// channelParamsToUrl refuse an unknown type.
const char* const kTypes[] = {"", "dvb-c", "dvb-t", "dvb-s", "dvb-t2"};
// Also indexed by enum value. The URL reader searches from ModulationQpsk to Modulation32Apsk
// only, so "none" and "all" leave its default in place.
const char* const kModulations[] = {"none",     "modqpsk",  "mod8psk",   "modqam",    "mod4qam",
                                    "mod16qam", "mod32qam", "mod64qam",  "mod128qam", "mod256qam",
                                    "modbpsk",  "mod8vsb",  "mod16apsk", "mod32apsk", "all"};
const char* const kFecs[] = {"none", "all", "1/2", "2/3", "3/4", "4/5", "5/6", "6/7",
                             "7/8",  "8/9", "1/4", "1/3", "2/5", "3/5", "9/10"};
// Starts at Fec1_2, two entries behind kFecs: "fec_3_4" is at index 2 here, "3/4" at index 4
// there. A new rate must go into both tables at matching places.
const char* const kFecItems[] = {"fec_1_2", "fec_2_3", "fec_3_4", "fec_4_5", "fec_5_6", "fec_6_7", "fec_7_8",
                                 "fec_8_9", "fec_1_4", "fec_1_3", "fec_2_5", "fec_3_5", "fec_9_10"};

// A value outside the table, negative or too large, gives a null string, which callers test with
// isEmpty().
template <std::size_t N>
QString textOf(const char* const (&table)[N], int value) {
    return value >= 0 && std::size_t(value) < N ? QString::fromLatin1(table[value]) : QString();
}

// An unsigned decimal query value; anything else reads as 0.
int number(const QUrlQuery& query, const char* item) {
    bool ok = false;
    const uint value = query.queryItemValue(QLatin1String(item)).toUInt(&ok);
    return ok ? int(value) : 0;
}

} // namespace

QString DVBManager::typeToString(TunerType type) {
    return textOf(kTypes, type);
}

QString DVBManager::modulationToString(Modulation modulation) {
    return textOf(kModulations, modulation);
}

QString DVBManager::fecToString(Fec fec) {
    return textOf(kFecs, fec);
}

QString DVBManager::polarityToString(Polarity polarity) {
    switch (polarity) {
    case PolarityAll:
        return QStringLiteral("all");
    case PolarityHorizontal:
        return QStringLiteral("horizontal");
    case PolarityVertical:
        return QStringLiteral("vertical");
    default:
        return QStringLiteral("none");
    }
}

QString DVBManager::spectralInversionToString(SpectralInversion inversion) {
    switch (inversion) {
    case InversionNormal:
        return QStringLiteral("normal");
    case InversionInverted:
        return QStringLiteral("inverted");
    case InversionAll:
        return QStringLiteral("all");
    default:
        return QStringLiteral("unknown");
    }
}

// Returns an invalid URL when the type has no text or the frequency or program is 0; the scan
// tests isValid() and skips such a channel. Parameters are written only for the types they apply
// to.
QUrl DVBManager::channelParamsToUrl(const ChannelParams& channel) {
    const QString type = typeToString(channel.type);
    if (type.isEmpty() || channel.frequency == 0 || channel.program == 0)
        return QUrl();
    // Whole MHz, half rounding up; in 64 bits, so a frequency near the top of int cannot wrap.
    const qint64 mhz = (qint64(channel.frequency) + 500) / 1000;
    QString text = QStringLiteral("dvb://%1").arg(type);
    // 474499 kHz is written as 474000 and 474500 as 475000. A frequency read back can thus be off
    // by up to 500 kHz, just what sameReception in the manager tolerates.
    text += QStringLiteral("?frequency=%1").arg(mhz * 1000);
    // Stream 0 is a real value and is written; a negative one means none was given.
    if (channel.type == TypeDvbT2 && channel.plp >= 0)
        text += QStringLiteral("&plp=%1").arg(channel.plp);
    if ((channel.type == TypeDvbC || channel.type == TypeDvbS) && channel.symbolRate != 0)
        text += QStringLiteral("&symbolrate=%1").arg(channel.symbolRate);
    const QString modulation = modulationToString(channel.modulation);
    if (!modulation.isEmpty())
        text += QStringLiteral("&modulation=") + modulation;
    if (channel.type == TypeDvbS) {
        const QString fec = fecToString(channel.fec);
        if (!fec.isEmpty())
            text += QStringLiteral("&fec=") + fec;
        text += QStringLiteral("&polarity=") + polarityToString(channel.polarity);
    }
    if (channel.type == TypeDvbT)
        text += QStringLiteral("&spectrum=") + spectralInversionToString(channel.spectralInversion);
    text += QStringLiteral("&program=%1").arg(channel.program);
    return QUrl(text, QUrl::TolerantMode);
}

// Reads the tuning part of a channel URL; the program number is not taken over. There is no
// separate error result: an unknown host leaves TypeUnknown, and a missing frequency returns with
// only the type set, so callers must check these fields.
DVBManager::TunerParams DVBManager::tunerParams(const QUrl& url) {
    TunerParams params;
    const QString host = url.host().toLower();
    for (int type = TypeDvbC; type <= TypeDvbT2; ++type)
        if (host == QLatin1String(kTypes[type]))
            params.type = TunerType(type);
    if (params.type == TypeUnknown) {
        KLOG(Error, Dvb) << "Unknown tuner type" << url.host();
        return params;
    }
    const QUrlQuery query(url);
    if (query.queryItemValue(QStringLiteral("frequency")).isEmpty()) {
        KLOG(Error, Dvb) << "Unknown frequency!";
        return params;
    }
    // A frequency that is present but not a number passes the check above and becomes 0.
    params.frequency = number(query, "frequency");
    params.symbolRate = number(query, "symbolrate");
    // Only logged: the URL is still accepted, with a symbol rate of 0.
    if ((params.type == TypeDvbC || params.type == TypeDvbS) &&
        query.queryItemValue(QStringLiteral("symbolrate")).isEmpty())
        KLOG(Info, Dvb) << "Unknown symbol rate!";
    // Without the item, plp keeps its default, so that an absent stream is not mistaken for stream
    // 0.
    if (params.type == TypeDvbT2 && !query.queryItemValue(QStringLiteral("plp")).isEmpty())
        params.plp = number(query, "plp");

    const QString modulation = query.queryItemValue(QStringLiteral("modulation"));
    // The default comes first and the loop replaces it only on an exact match, so a missing or
    // unknown text means QPSK for DVB-S and "all" for the other types.
    params.modulation = params.type == TypeDvbS ? ModulationQpsk : ModulationAll;
    for (int m = ModulationQpsk; m <= Modulation32Apsk; ++m)
        if (modulation == QLatin1String(kModulations[m]))
            params.modulation = Modulation(m);

    // Both the "fec_1_2" form and the "1/2" form the writer uses, so a written DVB-S URL keeps its rate.
    const QString fec = query.queryItemValue(QStringLiteral("fec"));
    // The default for a missing or unknown rate. In the loop "fec_5_6" matches kFecItems[4] and
    // "5/6" matches kFecs[6], both at the same f.
    params.fec = params.type == TypeDvbC ? FecAll : Fec3_4;
    for (int f = Fec1_2; f <= Fec9_10; ++f)
        if (fec == QLatin1String(kFecItems[f - Fec1_2]) || fec == QLatin1String(kFecs[f]))
            params.fec = Fec(f);

    // Anything but the exact lower-case "vertical", a missing item included, reads as horizontal.
    params.polarity = query.queryItemValue(QStringLiteral("polarity")) == QLatin1String("vertical")
                          ? PolarityVertical
                          : PolarityHorizontal;
    const QString spectrum = query.queryItemValue(QStringLiteral("spectrum"));
    // A missing or unknown text, such as the "unknown" the writer can produce, reads as normal.
    params.spectralInversion = spectrum == QLatin1String("all")        ? InversionAll
                               : spectrum == QLatin1String("inverted") ? InversionInverted
                                                                       : InversionNormal;
    return params;
}

} // namespace Kestrel
