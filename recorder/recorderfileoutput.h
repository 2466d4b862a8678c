#pragma once

#include "recorder/recorderoutput.h"

namespace Kestrel {

/// Writes a recording into one MPEG-TS file with its index beside it. The writing thread ends at a stop request
/// (dropping what is still buffered), at the source's end (after writing everything), on a write error, or stays
/// idle once a limit was passed until it is stopped.
class RecorderFileOutput : public RecorderAbstractFileOutput {
    Q_OBJECT
public:
    RecorderFileOutput(const QString& fileName, QObject* parent = nullptr);
    ~RecorderFileOutput() override;

    /// Opens the file and its index and starts writing; `started()` comes with the first byte on disk.
    bool start() override;
    /// Ends the writing thread; it closes the files and emits `stopped()`. Without a thread nothing happens.
    void stop() override;
    bool writesTo(const QString& path) const override;

    /// Removes the recording and its index.
    void removeFiles();

protected:
    void* threadBody() override;

private:
    void finish();

    int fd = -1;
    QString fileName;
};

} // namespace Kestrel
