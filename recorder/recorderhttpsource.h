#pragma once

#include "core/terminationpipe.h"
#include "recorder/recordersource.h"
#include "sources/transferpolicy.h"

#include <QFile>

#include <memory>

namespace Kestrel {

class HttpSource;

/// Records an "http" URL through the library's HTTP byte source. The end of the body ends the recording once
/// everything is written; a failed open, a failed transfer or a body cut short is a source failure.
class RecorderHttpSource : public RecorderThreadSource {
    Q_OBJECT
public:
    static constexpr int kRequestBytes = 65536;
    static constexpr int kReadyWaitMs = 500;

    RecorderHttpSource(const QUrl& url, QObject* parent = nullptr);
    ~RecorderHttpSource() override;

    bool prepare() override;
    /// Starts the receiving thread, which opens the URL and then emits `started()`.
    bool start() override;
    void stop() override;

protected:
    void* threadBody() override;

private:
    /// The source brought nothing: takes it up again or gives it up as the stall rule says; true once given up
    /// (the failure is reported).
    bool stalledForGood(TransferPolicy::StallWatch& stall);

    std::unique_ptr<HttpSource> source;
};

/// Records a local file ("file" URL), following it while it grows; it never ends by itself.
class RecorderFileSource : public RecorderThreadSource {
    Q_OBJECT
public:
    static constexpr int kRequestBytes = 4096;
    static constexpr int kEndOfFilePollMs = 100;

    RecorderFileSource(const QUrl& url, QObject* parent = nullptr);
    ~RecorderFileSource() override;

    /// Opens the file named by the URL's decoded path.
    bool prepare() override;
    bool start() override;
    void stop() override;

    /// The file read.
    QString filePath() const { return file.fileName(); }

protected:
    void* threadBody() override;

private:
    QFile file;
    TerminationPipe wakeUp; ///< ends the rest at the end of the file at once on a stop
};

} // namespace Kestrel
