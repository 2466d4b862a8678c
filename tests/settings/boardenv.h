#pragma once

#include "settings.h"
#include "settings/persistentsettings.h"
#include "support/board.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <sys/vfs.h>

#include <ctime>

#include <ostream>

// Readable test failures for strings.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace Kestrel {
namespace TestSupport {

/// The board's boot-loader environment, as the board's tools keep it.
inline QString bootEnvFile() {
    return BoardRoot::current()->file(QStringLiteral("var/uboot-env.txt"));
}

inline void writeBootEnv(const QStringList& lines) {
    QFile file(bootEnvFile());
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    for (const QString& line : lines)
        file.write(line.toUtf8() + '\n');
}

inline QStringList bootEnv() {
    QFile file(bootEnvFile());
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

/// The calls of one tool logged so far ("fw_setenv tz UTC0").
inline QStringList callsOf(const QString& tool) {
    return BoardRoot::current()->toolCalls().filter(QRegularExpression(QStringLiteral("^%1( |$)").arg(tool)));
}

/// A persistent partition on a flash file system, so that the settings file lives there.
inline int statfsExt4(const char*, struct statfs* result) {
    *result = {};
    result->f_type = 0xEF53;
    return 0;
}

/// Writes a file below the board root, making its folders.
inline void plant(const QString& relative, const QByteArray& content) {
    const QString path = BoardRoot::current()->file(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

/// An early-July instant as this process shows it ("HH:MM +zzzz"), to check that the process follows its zone.
constexpr time_t kSummerInstant = 1782900000;
inline QString localTime() {
    struct tm parts;
    localtime_r(&kSummerInstant, &parts);
    char text[64];
    strftime(text, sizeof text, "%H:%M %z", &parts);
    return QString::fromLatin1(text);
}

/// The same instant as date(1) shows it in `zone`.
inline QString dateIn(const QByteArray& zone) {
    QProcess date;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QString::fromLatin1(zone));
    date.setProcessEnvironment(env);
    date.start(QStringLiteral("date"),
               {QStringLiteral("-d"), QStringLiteral("@%1").arg(kSummerInstant), QStringLiteral("+%H:%M %z")});
    date.waitForFinished();
    return QString::fromLatin1(date.readAllStandardOutput()).trimmed();
}

/// Tests of the persistent store and the services on it: the store keeps its file on the persistent partition, each
/// test starts on the board as it was made (its variables, files and tool log), and both services go after each test.
class StoreOnFlash : public ::testing::Test {
protected:
    void SetUp() override {
        BoardRoot::current()->restore();
        PersistentSettings::setStatfsFunction(&statfsExt4);
    }
    void TearDown() override {
        Settings::destroyInstance();
        PersistentSettings::destroyInstance();
    }
};

} // namespace TestSupport
} // namespace Kestrel
