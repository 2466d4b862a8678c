#pragma once

#include <QString>
#include <QStringList>

namespace Kestrel {

/// The names of a looped recording's segment files, the contract between the looped output and the indexed-file
/// injector. For the recording /rec/show.ts, segment N is written as /rec/~show.N.ts and finished as /rec/show.N.ts,
/// each with its index beside it (".idx" appended). N is decimal without leading zeros, from 1. A name without
/// suffix gives /rec/show.N. (ending in a dot).
class SegmentNames {
public:
    /// What a file name of the directory is to the recording.
    struct Match {
        int number = 0;          ///< the segment number; 0 when the name is not one of the recording's
        bool inProgress = false; ///< "~" in front
        bool isIndex = false;    ///< ".idx" behind
    };

    SegmentNames() = default;
    /// Splits `recordingPath` into its absolute directory, complete base name and last suffix.
    explicit SegmentNames(const QString& recordingPath);

    const QString& directory() const { return m_directory; }
    const QString& baseName() const { return m_baseName; }
    const QString& suffix() const { return m_suffix; }

    /// The full path of segment `number`'s media file.
    QString path(int number, bool inProgress) const;
    /// Exactly the names this recording writes: compared as text, case included, never as a wildcard.
    Match match(const QString& fileName) const;
    /// The names (without directory) of the recording's files now in its directory: media files, and index files
    /// too when `withIndexes` is set.
    QStringList list(bool withIndexes) const;

private:
    QString m_directory;
    QString m_baseName;
    QString m_suffix;
};

} // namespace Kestrel
