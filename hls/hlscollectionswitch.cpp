// Variant and i-frame switching: which files a switch moves between, and which files the refresh thread keeps.
#include "hls/hlscollection.h"

#include "hls/hlsplaylist.h"
#include "kestrel/settings.h"

namespace Kestrel {

// Outside i-frame mode the first playlist stands for its variant. The target is null only when a
// list is missing; otherwise it is returned whatever switchFromList reported, so callers must test
// the result first.
QPair<SwitchResult, HlsFile*> HlsCollection::switchList(int fromIndex, int toIndex, bool iframe) {
    const QPair<SwitchResult, HlsFile*> failed(SwitchFailed, nullptr);
    HlsFile* source = nullptr;
    HlsFile* target = nullptr;
    if (iframe) {
        source = getIFrameList(fromIndex);
        target = getIFrameList(toIndex);
    } else {
        const QList<HlsFile*> from = getPlaylists(fromIndex);
        if (from.isEmpty())
            return failed;
        const QList<HlsFile*> to = getPlaylists(toIndex);
        if (to.isEmpty())
            return failed;
        source = from.first();
        target = to.first();
    }
    if (!source || !target)
        return failed;
    return {target->switchFromList(source), target};
}

bool HlsCollection::setActivePlaylist(int index, bool iframe) {
    if (index < 0 || index >= m_variants.size())
        return false;
    const QList<HlsFile*> files = iframe ? QList<HlsFile*>{getIFrameList(index)} : getPlaylists(index);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared and refilled under one lock, so a thread holding m_mutex sees either the old set or
    // the complete new one.
    m_refreshSet.clear();
    for (HlsFile* file : files)
        insertRefresh(file);
    m_condition.notify_all();
    return true;
}

// Scans from the richest variant down, taking m_variants as sorted by rising bandwidth. With
// variants of 1, 2 and 4 Mbit/s, a current 2 and a rate of 4.5, the 4 fails against 4.5 * 0.8 =
// 3.6 and index 1 is returned.
int HlsCollection::testSwitchSource(int rate, int currentBandwidth, int maxBitrate, int minBitrate) const {
    Settings::instance()->setHlsBitrateForHost(m_url.host(QUrl::FullyDecoded), rate);
    const int n = m_variants.size();
    // A single variant gives 0, none gives -1.
    if (n < 2)
        return n - 1;
    if (maxBitrate < 0)
        maxBitrate = m_variants.last()->bandwidth;
    else if (rate > maxBitrate)
        rate = maxBitrate;
    if (minBitrate < 0)
        minBitrate = m_variants.first()->bandwidth;
    // When the limits contradict each other the floor is dropped and the ceiling kept.
    if (maxBitrate < minBitrate)
        minBitrate = 0;
    int remembered = 0;
    for (int i = n - 1; i >= 0; --i) {
        const int bandwidth = m_variants.at(i)->bandwidth;
        // Lighter variants lie below the floor too, so the one passed just before is returned
        // although it failed the tests.
        if (bandwidth < minBitrate)
            return remembered;
        const qint64 allowed = bandwidth > currentBandwidth ? qint64(double(float(rate)) * 0.8) : rate;
        if (bandwidth <= maxBitrate && bandwidth <= allowed)
            return i;
        remembered = i;
    }
    return 0;
}

// Moves by one list at most and stays put at either end.
int HlsCollection::testIframeSwitch(int index) {
    HlsFile* file = getIFrameList(index);
    if (!file)
        return index;
    const int step = file->estimateTrickSpeed();
    if (step > 0 && index < m_iframeLists.size() - 1)
        return index + 1;
    if (step < 0 && index > 0)
        return index - 1;
    return index;
}

} // namespace Kestrel
