#pragma once

#include "settings.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <mutex>
#include <shared_mutex>

class QTextCodec;

namespace Kestrel {

class SettingsPrivate {
public:
    /// Fills the key table with its defaults; called once, before the settings are published.
    void setDefaultValues();

    // `lock` guards every field below but the two CAS fields, which only the application's thread touches.
    mutable std::shared_mutex lock;
    QMap<QString, QVariant> values;
    QString audioLanguage;
    QStringList audioLanguages;
    QString subtitlesLanguage;
    QStringList subtitlesLanguages;
    Settings::DemuxMode demuxMode = Settings::SoftwareDemux;
    QTextCodec* subtitlesCodec = nullptr;
    QFont subtitlesFont;
    bool raptorFecEnabled = false;
    QString httpUserAgent;
    QString defaultUserAgent;
    QMap<QString, int> hlsBitrates;

    int activeCas = Settings::CasNone;
    int activeOttCas = Settings::CasOttPlain;
};

/// Composes the library's User-Agent; initialises libcurl for the process on the way.
QString composeDefaultUserAgent();

} // namespace Kestrel
